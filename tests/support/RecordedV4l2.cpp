/*
 * Turns a camera's text listing into nodes, formats, sizes and intervals, then plays a V4L2 driver
 * that answers from them. The parser builds a tree in which each line adds to the last node,
 * format or size read before it, so the order of the lines matters. The driver keeps one format,
 * one interval and one set of buffers, shared by all its nodes and guarded by one lock. A caller
 * opens a node, sets the format, requests buffers (which makes its handle the owner), maps and
 * queues them, and starts the stream. PollReadable and DQBUF then pace the frames by the same due
 * time, and each frame is drawn into its buffer as it is dequeued.
 */
#include "tests/support/RecordedV4l2.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "platform/capture/SimPattern.h"

namespace orvel::test {

namespace {

// Carriage returns go too, so a listing saved with CRLF line ends parses the same. Text of nothing
// but blanks gives an empty string.
std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// 0 means the code is not four characters long; the parser takes it as a failed read.
uint32_t FourCC(const std::string& code)
{
    if (code.size() != 4)
        return 0;
    return v4l2_fourcc(code[0], code[1], code[2], code[3]);
}

// Reads "640x480" and ignores what follows the second number. A zero side is refused, and w and h
// stay untouched on failure.
bool ParseSize(const std::string& s, uint32_t& w, uint32_t& h)
{
    unsigned a = 0, b = 0;
    char x = 0;
    std::istringstream in(s);
    if (!(in >> a >> x >> b) || x != 'x' || a == 0 || b == 0)
        return false;
    w = a;
    h = b;
    return true;
}

// "30.000" or "7.5" frames per second as an interval in lowest terms.
v4l2_fract IntervalOfFps(double fps)
{
    // Working in thousandths keeps fractional rates: 30.000 gives 1000/30000, so 1/30; 7.5 gives
    // 1000/7500, so 2/15; 29.97 gives 100/2997.
    const uint32_t num = 1000, den = static_cast<uint32_t>(fps * 1000 + 0.5);
    const uint32_t g = std::gcd(num, den);
    return {num / g, den / g};
}

} // namespace

bool ParseV4l2Listing(const std::string& text, std::vector<TRecordedNode>& nodes, std::string& error)
{
    nodes.clear();
    std::istringstream in(text);
    std::string raw, card;
    int lineNo = 0;
    // Returns false so that a caller can report and leave in one statement. The nodes read up to
    // then stay in the output.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why + ": " + Trim(raw);
        return false;
    };
    // The node that new entries belong to. It is made on demand for a listing that has formats but
    // no ioctl heading.
    auto node = [&]() -> TRecordedNode& {
        if (nodes.empty())
            nodes.push_back({card, {}});
        return nodes.back();
    };
    // Lines that match none of the branches below are skipped without an error; only a recognised
    // line that cannot be read stops the parse.
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string t = Trim(raw);
        if (t.empty() || t[0] == '#')
            continue;
        if (StartsWith(t, "Card type")) {
            // The name comes before the heading of its node, so it is kept here until a node is
            // made.
            card = Trim(t.substr(t.find(':') + 1));
        } else if (StartsWith(t, "ioctl: VIDIOC_ENUM_FMT")) {
            nodes.push_back({card, {}});
            // The name is used up, so a later heading without its own "Card type" line gets an
            // empty name and the driver's default one.
            card.clear();
        } else if (StartsWith(t, "Pixel Format:") || (t[0] == '[' && t.find("]: '") != std::string::npos)) {
            // "Pixel Format: 'YUYV'" (older layout) or "[0]: 'MJPG' (Motion-JPEG, compressed)".
            const size_t q = t.find('\'');
            const uint32_t pf = q == std::string::npos ? 0 : FourCC(t.substr(q + 1, 4));
            if (!pf)
                return fail("pixel format");
            node().Formats.push_back({pf, {}});
        } else if (StartsWith(t, "Pixel format:")) {
            // uvcdynctrl: "Pixel format: YUYV (YUV 4:2:2 (YUYV); MIME type: video/x-raw-yuv)"
            const uint32_t pf = FourCC(Trim(t.substr(13)).substr(0, 4));
            if (!pf)
                return fail("pixel format");
            node().Formats.push_back({pf, {}});
        } else if (StartsWith(t, "Size: Discrete") || StartsWith(t, "Frame size:")) {
            TRecordedSize s;
            // 14 and 11 are the lengths of "Size: Discrete" and "Frame size:". A size needs a
            // format before it, as it is attached to the last one.
            if (node().Formats.empty() || !ParseSize(Trim(t.substr(t[0] == 'S' ? 14 : 11)), s.Width, s.Height))
                return fail("frame size");
            node().Formats.back().Sizes.push_back(s);
        } else if (StartsWith(t, "Size: Stepwise")) {
            // "Size: Stepwise 32x32 - 2592x1944 with step 2/2"
            TRecordedSize s;
            s.Stepwise = true;
            const std::string r = t.substr(14);
            const size_t dash = r.find(" - "), with = r.find(" with step ");
            unsigned sw = 0, sh = 0;
            char slash = 0;
            // The guard is needed because this runs before the check below: npos + 11 would wrap
            // round to 10 and cut the text at a meaningless place.
            std::istringstream step(with == std::string::npos ? std::string() : r.substr(with + 11));
            // Zero steps are refused here because findSize later takes remainders by them.
            if (node().Formats.empty() || dash == std::string::npos || with == std::string::npos ||
                !ParseSize(Trim(r.substr(0, dash)), s.MinWidth, s.MinHeight) ||
                !ParseSize(Trim(r.substr(dash + 3, with - dash - 3)), s.Width, s.Height) ||
                !(step >> sw >> slash >> sh) || slash != '/' || !sw || !sh)
                return fail("stepwise size");
            s.StepWidth = sw;
            s.StepHeight = sh;
            node().Formats.back().Sizes.push_back(s);
        } else if (StartsWith(t, "Interval: Discrete")) {
            // "Interval: Discrete 0.033s (30.000 fps)": the rate is the exact one.
            const size_t open = t.find('(');
            double fps = 0;
            if (node().Formats.empty() || node().Formats.back().Sizes.empty() || open == std::string::npos ||
                !(std::istringstream(t.substr(open + 1)) >> fps) || fps <= 0)
                return fail("interval");
            node().Formats.back().Sizes.back().Intervals.push_back(IntervalOfFps(fps));
        } else if (StartsWith(t, "Frame rates:") || StartsWith(t, "Frame intervals:")) {
            // uvcdynctrl: "Frame rates: 30, 15" or "Frame intervals: 2/15"
            if (node().Formats.empty() || node().Formats.back().Sizes.empty())
                return fail("rate");
            // The seventh letter tells the two headings apart: 'r' of "rates", 'i' of "intervals".
            const bool rates = t[6] == 'r';
            std::istringstream list(t.substr(t.find(':') + 1));
            for (std::string item; std::getline(list, item, ',');) {
                item = Trim(item);
                unsigned a = 0, b = 1;
                char slash = '/';
                std::istringstream one(item);
                // A rate is one number, an interval needs both parts. Neither a zero rate nor a
                // zero denominator passes, as each would end up as the denominator of a stored
                // interval.
                if (!(one >> a) || a == 0 || (!rates && (!(one >> slash >> b) || slash != '/' || b == 0)))
                    return fail("rate");
                // A rate is turned over into an interval, so "30, 15" becomes 1/30 and 1/15, while
                // "2/15" is stored as it stands.
                node().Formats.back().Sizes.back().Intervals.push_back(rates ? v4l2_fract{1, a} : v4l2_fract{a, b});
            }
        }
    }
    // A heading with no formats under it leaves no node. The driver numbers its devices by what
    // remains, so /dev/video1 is the second node that has formats, not always the second heading.
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const TRecordedNode& n) { return n.Formats.empty(); }),
                nodes.end());
    if (nodes.empty()) {
        error = "no formats in the listing";
        return false;
    }
    return true;
}

std::vector<TRecordedNode> LoadRecordedListing(const std::string& fileName)
{
    const std::string path = std::string(ORVEL_SOURCE_DIR) + "/tests/camera/data/webcams/" + fileName;
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<TRecordedNode> nodes;
    std::string error;
    // The file is read through its buffer, so f still tells only whether it opened. The
    // expectation does not end the test: the caller goes on with whatever nodes were read, perhaps
    // none.
    EXPECT_TRUE(f && ParseV4l2Listing(ss.str(), nodes, error)) << path << ": " << error;
    return nodes;
}

// --- the driver ---------------------------------------------------------------------

TRecordedV4l2::TRecordedV4l2(std::vector<TRecordedNode> nodes, const std::string& card, TV4l2Quirks quirks)
    : FNodes([&] {
          // The names are filled in here, inside the initialiser, because FNodes is const once
          // built.
          for (auto& n : nodes)
              if (n.Card.empty())
                  n.Card = card;
          return std::move(nodes);
      }()),
      FQuirks(quirks)
{
}

// Reports failure as a system call does, -1 with errno set. It takes no lock, so it may be called
// with FLock held.
int TRecordedV4l2::Fail(int e)
{
    errno = e;
    return -1;
}

std::vector<std::string> TRecordedV4l2::ListNodes()
{
    std::vector<std::string> out;
    for (size_t i = 0; i < FNodes.size(); ++i)
        out.push_back("/dev/video" + std::to_string(i));
    return out;
}

int TRecordedV4l2::Open(const std::string& path, int)
{
    for (size_t i = 0; i < FNodes.size(); ++i)
        if (path == "/dev/video" + std::to_string(i)) {
            std::lock_guard<std::mutex> g(FLock);
            // The handle is 1000 x serial + 100 + node: the first open of /dev/video0 gives 1100,
            // a second open, of /dev/video1, gives 2101. NodeOf undoes this, so the two must
            // change together, and the node part has room for 900 nodes.
            ++FOpen;
            // Every open its own handle, so the driver can tell who holds the buffers.
            return int(1000 * ++FOpenSerial + 100 + i);
        }
    return Fail(ENOENT);
}

int TRecordedV4l2::Close(int fd)
{
    if (!NodeOf(fd))
        return Fail(EBADF);
    std::lock_guard<std::mutex> g(FLock);
    --FOpen;
    if (fd == FOwner) { // closing a handle frees what it held, as the kernel does
        FOwner = -1;
        FStreaming = false;
    }
    return 0;
}

const TRecordedNode* TRecordedV4l2::NodeOf(int fd) const
{
    // 2101 % 1000 - 100 gives node 1. A remainder under 100 wraps to a huge index here, but the
    // test below turns it away before it is used. Only the const FNodes is read, so no lock is
    // needed.
    const size_t i = size_t(fd % 1000 - 100);
    return fd >= 100 && fd % 1000 >= 100 && i < FNodes.size() ? &FNodes[i] : nullptr;
}

v4l2_pix_format TRecordedV4l2::Format()
{
    std::lock_guard<std::mutex> g(FLock);
    return FFormat;
}

v4l2_fract TRecordedV4l2::Interval()
{
    std::lock_guard<std::mutex> g(FLock);
    return FInterval;
}

int TRecordedV4l2::Streaming()
{
    std::lock_guard<std::mutex> g(FLock);
    return FStreaming;
}

int TRecordedV4l2::OpenHandles()
{
    std::lock_guard<std::mutex> g(FLock);
    return FOpen;
}

int TRecordedV4l2::MappedBuffers()
{
    std::lock_guard<std::mutex> g(FLock);
    return FMapped;
}

void TRecordedV4l2::Unplug()
{
    std::lock_guard<std::mutex> g(FLock);
    FUnplugged = true;
}

void* TRecordedV4l2::Mmap(size_t length, int, int64_t offset)
{
    std::lock_guard<std::mutex> g(FLock);
    // The offset is only a token made by QUERYBUF, index x 0x1000000, so 0x2000000 means buffer 2.
    // The length must be exactly the one QUERYBUF gave.
    const size_t i = size_t(offset / 0x1000000);
    if (i >= FBuffers.size() || length != FBuffers[i].size())
        return MAP_FAILED;
    ++FMapped;
    // The caller writes and reads the vector's own memory, so the pointer is good only until the
    // next REQBUFS replaces the buffers.
    return FBuffers[i].data();
}

int TRecordedV4l2::Munmap(void*, size_t)
{
    std::lock_guard<std::mutex> g(FLock);
    // Only the count changes; the memory stays with FBuffers. Tests can compare the count with
    // zero to find a mapping left behind.
    --FMapped;
    return 0;
}

int TRecordedV4l2::PollReadable(int, int timeoutMs)
{
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard<std::mutex> g(FLock);
        // With no frame to come, the wait is cut to 10 ms at most and may return 0 well before the
        // timeout, so callers must be ready to poll again.
        if (!FStreaming || FQueued.empty() || FHeld) {
            due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMs, 10));
        } else {
            due = FNextFrame;
        }
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The sleep is made without the lock, so that another thread can queue buffers, hold frames or
    // unplug the device meanwhile. For the same reason the state is looked at afresh afterwards.
    std::this_thread::sleep_until(std::min(due, limit));
    std::lock_guard<std::mutex> g(FLock);
    if (FUnplugged)
        return Fail(ENODEV);
    return FStreaming && !FHeld && !FQueued.empty() && std::chrono::steady_clock::now() >= FNextFrame ? 1 : 0;
}

int TRecordedV4l2::Ioctl(int fd, unsigned long request, void* arg)
{
    const TRecordedNode* node = NodeOf(fd);
    if (!node)
        return Fail(EBADF);
    // Held for the whole request. The mutex is not recursive, so nothing below may call Format,
    // Interval or the other methods that lock it.
    std::lock_guard<std::mutex> g(FLock);
    auto findFormat = [&](uint32_t pf) -> const TRecordedFormat* {
        for (auto& f : node->Formats)
            if (f.PixelFormat == pf)
                return &f;
        return nullptr;
    };
    // A stepwise entry matches when the size is in range and a whole number of steps from the
    // minimum: with 32x32 to 2592x1944 in steps of 2, 640x480 fits and 641x480 does not.
    auto findSize = [&](uint32_t pf, uint32_t w, uint32_t h) -> const TRecordedSize* {
        const TRecordedFormat* f = findFormat(pf);
        if (!f)
            return nullptr;
        for (auto& s : f->Sizes) {
            if (!s.Stepwise && s.Width == w && s.Height == h)
                return &s;
            if (s.Stepwise && w >= s.MinWidth && w <= s.Width && h >= s.MinHeight && h <= s.Height &&
                (w - s.MinWidth) % s.StepWidth == 0 && (h - s.MinHeight) % s.StepHeight == 0)
                return &s;
        }
        return nullptr;
    };
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::memset(c, 0, sizeof *c);
        // One byte less than the field is copied, so after the memset a long name is cut but still
        // ends in a zero.
        std::strncpy(reinterpret_cast<char*>(c->card), node->Card.c_str(), sizeof c->card - 1);
        c->device_caps = node->DeviceCaps;
        c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last entry is how a V4L2 enumeration ends; the size and interval
        // requests below do likewise.
        if (f->index >= node->Formats.size())
            return Fail(EINVAL);
        f->pixelformat = node->Formats[f->index].PixelFormat;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        const TRecordedFormat* f = findFormat(s->pixel_format);
        if (!f || s->index >= f->Sizes.size())
            return Fail(EINVAL);
        const TRecordedSize& r = f->Sizes[s->index];
        if (r.Stepwise) {
            // A driver reports a stepwise range as its only entry.
            if (s->index != 0)
                return Fail(EINVAL);
            s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            s->stepwise = {r.MinWidth, r.Width, r.StepWidth, r.MinHeight, r.Height, r.StepHeight};
        } else {
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete = {r.Width, r.Height};
        }
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* i = static_cast<v4l2_frmivalenum*>(arg);
        const TRecordedSize* s = findSize(i->pixel_format, i->width, i->height);
        if (!s || i->index >= s->Intervals.size())
            return Fail(EINVAL);
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        i->discrete = s->Intervals[i->index];
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (FOwner >= 0 && FOwner != fd) {
            ++FBusyRefusals;
            return Fail(EBUSY);
        }
        // A size outside the listing is refused rather than changed to a near one, so the caller
        // must ask for something the enumeration offered.
        if (!findSize(f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height))
            return Fail(EINVAL);
        FFormat = f->fmt.pix;
        const bool bgr = FFormat.pixelformat == V4L2_PIX_FMT_BGR24;
        const bool packed = bgr || FFormat.pixelformat == V4L2_PIX_FMT_YUYV || FFormat.pixelformat == V4L2_PIX_FMT_UYVY;
        // BGR24 rows are 3 x width bytes, unpadded, as V4L2 defines the layout.
        const uint32_t row = FFormat.width * (bgr ? 3 : 2);
        // A padded BGR24 row of 322 pixels has 966 bytes, is rounded up to 1024 and gets 64 more,
        // 1088. Formats other than the three packed ones report 0 bytes per line and get two bytes
        // a pixel as buffer size.
        FFormat.bytesperline = !packed ? 0 : FQuirks.PaddedRows ? ((row + 63) & ~63u) + 64 : row;
        FFormat.sizeimage = packed ? FFormat.bytesperline * FFormat.height : FFormat.width * FFormat.height * 2;
        f->fmt.pix = FFormat;
        // The kept JPEG has the size of the former format, so it must be drawn again.
        FJpeg.clear();
        return 0;
    }
    case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        // The driver paces at the nearest listed interval at the current size.
        const TRecordedSize* s = findSize(FFormat.pixelformat, FFormat.width, FFormat.height);
        v4l2_fract want = p->parm.capture.timeperframe, best = want;
        if (s && !s->Intervals.empty()) {
            best = s->Intervals.front();
            auto diff = [&](v4l2_fract f) {
                return std::abs(double(f.numerator) / f.denominator - double(want.numerator) / want.denominator);
            };
            // Asked for 1/25 with 1/30 and 1/15 listed, the distances are about 0.007 s and 0.027
            // s, so 1/30 wins. On a tie the earlier entry stays. With no intervals listed, the
            // request is taken as it is.
            for (auto& f : s->Intervals)
                if (diff(f) < diff(best))
                    best = f;
        }
        FInterval = best;
        p->parm.capture.timeperframe = best;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // UVC: the buffers belong to one handle until it frees them (count 0) or closes.
        if (FOwner >= 0 && FOwner != fd) {
            ++FBusyRefusals;
            return Fail(EBUSY);
        }
        // Asking for buffers takes ownership and asking for 0 gives it up, which lets another
        // handle set its format.
        FOwner = r->count > 0 ? fd : -1;
        r->count = std::min(r->count, 4u);
        // The size comes from the last S_FMT, so the format must be set first; before that
        // sizeimage is 0 and the buffers are empty.
        FBuffers.assign(r->count, std::vector<uint8_t>(FFormat.sizeimage, 0));
        FQueued.clear();
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= FBuffers.size())
            return Fail(EINVAL);
        b->length = uint32_t(FBuffers[b->index].size());
        b->m.offset = b->index * 0x1000000u;
        return 0;
    }
    case VIDIOC_QBUF:
        FQueued.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
    case VIDIOC_DQBUF: {
        // The same due time as in PollReadable, so a caller that dequeues without waiting gets
        // EAGAIN until the frame is due.
        if (FQueued.empty() || std::chrono::steady_clock::now() < FNextFrame)
            return Fail(EAGAIN);
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = FQueued.front();
        FQueued.pop_front();
        auto& buf = FBuffers[b->index];
        if (FFormat.pixelformat == V4L2_PIX_FMT_MJPEG) {
            // The picture is made once per format and every later MJPG frame repeats it.
            if (FJpeg.empty()) {
                TSimPattern pattern(PixelMJPG, int32_t(FFormat.width), int32_t(FFormat.height), false);
                size_t len = 0;
                const uint8_t* p = pattern.Next(len);
                FJpeg.assign(p, p + len);
            }
            // A picture larger than the buffer is cut to fit, and bytesused gives the length
            // really copied.
            const size_t n = std::min(FJpeg.size(), buf.size());
            std::memcpy(buf.data(), FJpeg.data(), n);
            b->bytesused = uint32_t(n);
        } else if (FFormat.pixelformat == V4L2_PIX_FMT_BGR24) {
            // The pattern of Bgr24Pixel, junk in a row's padding.
            std::fill(buf.begin(), buf.end(), uint8_t(0xEE));
            for (uint32_t y = 0; y < FFormat.height; ++y)
                for (uint32_t x = 0; x < FFormat.width; ++x) {
                    const auto p = Bgr24Pixel(x, y);
                    std::memcpy(buf.data() + size_t(y) * FFormat.bytesperline + size_t(x) * 3, p.data(), 3);
                }
            // With OverstatedFrames the count goes past the end of the buffer, so a reader has to
            // limit it to the mapped length.
            b->bytesused = uint32_t(buf.size()) + (FQuirks.OverstatedFrames ? 4096u : 0u);
        } else {
            // Y 200 and neutral chroma in the picture, junk in a row's padding.
            const size_t row = FFormat.bytesperline ? FFormat.bytesperline : buf.size();
            const size_t picture = FFormat.bytesperline ? size_t(FFormat.width) * 2 : buf.size();
            for (size_t i = 0; i < buf.size(); ++i) {
                const size_t x = i % row;
                // For a padded YUYV row 640 pixels wide, bytes 0 to 1279 alternate 200 and 128,
                // and bytes 1280 to 1343 are 0.
                buf[i] = x >= picture ? 0 : (x % 2 == 0 ? 200 : 128);
            }
            b->bytesused = uint32_t(buf.size()) + (FQuirks.OverstatedFrames ? 4096u : 0u);
        }
        // Counted from the last due time, not from now, so a late reader catches up and the
        // average rate holds: 1/30 adds 33333 microseconds. The max avoids a division by zero when
        // a zero denominator was set.
        FNextFrame += std::chrono::microseconds(int64_t(1e6) * FInterval.numerator / std::max(1u, FInterval.denominator));
        return 0;
    }
    case VIDIOC_STREAMON:
        // The handle must already own buffers; with no owner at all this is EBUSY too.
        if (FOwner != fd) {
            ++FBusyRefusals;
            return Fail(EBUSY);
        }
        FStreaming = true;
        ++FStreamStarts;
        // The first frame is due at once, so a stream with a buffer queued delivers without
        // waiting an interval.
        FNextFrame = std::chrono::steady_clock::now();
        return 0;
    case VIDIOC_STREAMOFF:
        FStreaming = false;
        return 0;
    default:
        // ENOTTY is what Linux answers for a request a device does not know.
        return Fail(ENOTTY);
    }
}

} // namespace orvel::test

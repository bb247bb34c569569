// The same pushes through our encoder component and through the ffmpeg program, side by
// side: CPU time (user + sys) of the sending process, frames that reached the receiver
// and, for the X screen, capture-to-receiver latency and the received picture's PSNR
// against the desktop picture painted on the screen (luma and chroma).
//
// Run on demand on an X display (Xvfb 1920x1080 is what the figures assume):
//   xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" build/bin/push_bench [options]
// Interleaved pairs, the figure to quote: --pairs=N --kind=camera|screen runs one
// unmeasured push of each sender, then N pairs (the ffmpeg program and ours one after the
// other, the order alternating) and prints each pair's ratios and their min/median/max.
//   --against=record      the pairs are ours without and with the local recording instead
//                         (with --link: the CPU of both through the slow link)
//   --sender-cpus=LIST    both senders held to these cores (taskset), e.g. 1
//   --receiver-cpus=LIST  the receiver and the marker threads held to these, e.g. 0
//   --seconds=N           each push's length (10)
// A slow link: --link=0.7 [--seconds=60] measures both screen pushes without a limit, then
// pushes each through a relay that lets 0.7 of our stream's rate through and prints the
// receiver's delay (marker painted to marker decoded) per 10 s: median, 95th percentile.
// Without these options the cases below run as benchmarks (--benchmark_repetitions=3
// --benchmark_enable_random_interleaving=true; the summary compares medians).
// The screen push on a Wayland desktop ("wayland_ours": the screen-cast portal and PipeWire
// on the headless desktop of the tests, 1920x1080, started once by this program; needs
// root and the desktop's packages) runs in the same run as the X11 one, and the summary
// compares the two.
// Each sender runs in its own process (ours: this program started again with --child),
// one after the other, so they never compete for the cores. The receiver runs here: it
// listens for the RTSP push, decodes the pictures and notes when a marker painted on
// the screen shows up.
#include "core/push/PushJob.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFCaptureDevices.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/push/TcpProxy.h"

#ifdef ORVEL_PUSH_BENCH_WEBCAM
#include "core/push/CameraShare.h"
#include "platform/capture/V4l2Capture.h"
#include "tests/support/RecordedV4l2.h"
#endif

#include <benchmark/benchmark.h>

#ifdef ORVEL_PUSH_BENCH_WAYLAND
#include "tests/support/TestSupport.h"
#include "tests/wayland/WaylandDesktop.h"
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace orvel;

// How long each push runs, and the cores the senders and the receiver are held to (empty:
// any); set from the command line.
int GSeconds = 10;
std::string GSenderCpus, GReceiverCpus;
// Only these simulated devices: with the system's own listed first, a sound server that
// happens to run would give the push its microphone instead of the generated tone.
const char* KDevices = "system-devices = off\n[camera]\nname = Bench Camera\nformat = YUY2 1280x720 30\n"
                       "[microphone]\nname = Bench Microphone\nformat = 48000 1 16\n";

int64_t NowUs() { return av_gettime_relative(); }

int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// ---------------------------------------------------------------------------------------
// The sending side of our component, in a child process.

// record: the push also keeps its local recording (a file in a folder of its own, removed
// at the end), as with the push window's switch on.
int RunChild(const std::string& kind, const std::string& url, bool preview, bool record, int seconds)
{
    // The session decides how the screen is captured: X11 for "screen", the portal for
    // "wayland" (whose desktop the parent started and pointed the variables at).
    ::setenv("XDG_SESSION_TYPE", kind == "wayland" ? "wayland" : "x11", 1);
    TManualDispatcher ui;
    TScopedUiDispatcher guard(ui);
    std::string error;
    TScopedCaptureBackend useDevices(TSimCaptureBackend::FromText(KDevices, error));
    TFFEncoder encoder;
    encoder.Settings.PreviewBitmap = preview;
    // As the push window asks on a 1920-wide screen: its preview box, 1380 x 855.
    encoder.Settings.PreviewMaxWidth = 1380;
    encoder.Settings.PreviewMaxHeight = 920 - 65;
    std::atomic<bool> failed{false};
    encoder.OnPreviewBitmap = [](const TPreviewInfo&) {};
    encoder.OnTerminate = [&](const TTerminateInfo& t) {
        if (t.Exception) {
            std::fprintf(stderr, "push failed: %s\n", t.ExceptionMsg.c_str());
            failed = true;
        }
    };
    TFFPushEncoder adapter(encoder);
    TFixedDisplayControllers noGpu;
    TPushJob job(adapter, noGpu, "");
    const TPushDevices devices = job.InitDevicesAndEncoder({}, {});
    TPushRequest request;
    request.Cameras = devices.Cameras;
    if (const TCaptureDeviceInfo* microphone = devices.Microphones.SelectedDevice())
        request.Microphone = *microphone;
    request.Kind = kind == "camera" ? TPushKind::Camera : TPushKind::Screen;
    request.Address = url;
    char folder[] = "/tmp/orvel-bench-record-XXXXXX";
    if (record) {
        if (!::mkdtemp(folder))
            return 2;
        request.Record = TRecordPlan{};
        request.Record->Path = std::string(folder) + "/lesson.mkv";
    }
    if (!job.StartEncoder(request)) {
        std::fprintf(stderr, "push did not start: %s\n", encoder.LastError().c_str());
        return 2;
    }
    bool recorded = !record;
    encoder.OnProgress = [&](const TProgressInfo& p) { recorded = recorded || p.Record.State == TRecordState::Recording; };
    ui.PumpUntil([&] { return failed.load(); }, seconds * 1000);
    encoder.Stop(true);
    if (record) {
        ::unlink(request.Record->Path.c_str());
        ::rmdir(folder);
        if (!recorded) {
            std::fprintf(stderr, "the push was not recorded\n");
            return 3;
        }
    }
    return failed ? 3 : 0;
}

#ifdef ORVEL_PUSH_BENCH_WEBCAM
// A camera push of a webcam (the recorded C615 behind the fake V4L2 driver, 1280x720 YUYV
// at 10 fps, what the overlay's open chooses on it): the push opens the camera itself
// ("own", through the camera component, no preview), or joins the overlay's running camera
// ("joined"; the overlay paints its preview into its 385x216 box). The child prints the CPU
// time of its push phase and, for "joined", what the overlay alone took over as long.
const char* KWebcam = "HD Webcam C615";

double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

int RunWebcamChild(const std::string& url, bool joined)
{
    TManualDispatcher ui;
    TScopedUiDispatcher guard(ui);
    auto driver = std::make_shared<test::TRecordedV4l2>(test::LoadRecordedListing("logitech-c615.txt"), KWebcam);
    TScopedCaptureBackend useDevices(std::make_shared<TV4l2CaptureBackend>(driver));
    SetRunningCameraOpener(&TCameraShare::OpenForPush);
    auto pump = [&](int ms) { ui.PumpUntil([] { return false; }, ms); };
    std::shared_ptr<TCamera> camera;
    std::shared_ptr<TCameraShare> overlay;
    double overlayCpu = 0;
    if (joined) {
        camera = TCameraShare::MakeCamera();
        camera->SetYUVOutputEnabled(false);
        camera->SetMirrorPreview(true);
        camera->SetPreviewSize(385, 216);
        camera->SetOnFrame([](TCamera* s, TBitmap* b) { s->ReleaseFrame(b); });
        int opened = -1;
        camera->SetOnOpened([&](TCamera*, const std::string&, const TCameraOpenResult& r) { opened = r.Ok(); });
        overlay = std::make_shared<TCameraShare>(camera);
        TCaptureDeviceInfo webcam;
        FindPushDevice(TCaptureKind::Video, "", KWebcam, webcam);
        TCameraShare::Publish(overlay, webcam);
        camera->Start(KWebcam, 1280, 720, 15);
        ui.PumpUntil([&] { return opened >= 0; }, 20000);
        if (opened != 1)
            return 2;
        const double c0 = CpuSeconds();
        pump(GSeconds * 1000 / 2);
        overlayCpu = 2 * (CpuSeconds() - c0);
    }
    TFFEncoder encoder;
    TCaptureDeviceInfo device;
    TPushPlan plan;
    plan.Video = TPushVideoSource{};
    std::string why;
    if (!FindPushDevice(TCaptureKind::Video, "", KWebcam, device) ||
        !CameraSource(device, 1280, 720, {10, 1}, *plan.Video, why)) {
        std::fprintf(stderr, "no webcam: %s\n", why.c_str());
        return 2;
    }
    plan.Video->ThreadQueueSize = 256;
    TFFOutputPlan& out = plan.Output;
    out.VideoCodec = "libx264";
    out.PixelFormat = "yuv420p";
    out.FrameRate = {10, 1};
    out.VideoOptions = {{"profile", "high"}, {"preset", "ultrafast"}, {"tune", "zerolatency"},
                        {"crf", "30"},       {"bf", "0"},            {"g", "10"}};
    out.FormatOptions = {{"fflags", "nobuffer"}, {"max_delay", "1"}};
    out.Format = "rtsp";
    out.MuxerOptions = {{"rtsp_transport", "tcp"}};
    out.Overwrite = true;
    out.Url = url;
    if (encoder.AddTask(plan) != 0) {
        std::fprintf(stderr, "push did not start: %s\n", encoder.LastError().c_str());
        return 2;
    }
    const double c0 = CpuSeconds();
    encoder.Start(1);
    pump(GSeconds * 1000);
    const auto running = FindRunningCamera(device.Path);
    const TCaptureFormat f = running ? running->Format() : TCaptureFormat{};
    encoder.Stop(true);
    const double pushCpu = CpuSeconds() - c0;
    std::fprintf(stderr, "webcam %s: %s; push phase %.2f s CPU; overlay alone %.2f s per %d s\n", joined ? "joined" : "own",
                 f.Description().c_str(), pushCpu, overlayCpu, GSeconds);
    if (overlay)
        overlay->Release();
    overlay.reset();
    camera.reset();
    ui.Pump();
    return 0;
}
#endif

// ---------------------------------------------------------------------------------------
// The X screen's picture: a desktop-like test card (smooth gradients, and "windows" of
// dark text-like detail on white) painted as the root window's background, with the
// latency marker as a square in the top left corner. The receiver compares what arrives
// with this picture's exact BT.601 colours, so both senders are judged against the same
// ideal, not against each other's conversion.

constexpr int KMarkerX = 32, KMarkerY = 32, KMarkerSize = 128;

std::array<int, 3> DesktopRgb(int x, int y)
{
    const bool inWindow = (x >= 240 && x < 1000 && y >= 180 && y < 900) || (x >= 1060 && x < 1780 && y >= 300 && y < 980);
    if (inWindow) {
        // Lines of 16-pixel text with 4-pixel gaps; "glyphs" from a fixed hash, strokes one
        // pixel wide as on a screen.
        const bool gap = (y % 20) >= 16 || (x % 80) >= 76;
        uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        if (!gap && (h & 3) == 0)
            return {30, 30, 40};
        return {250, 250, 250};
    }
    return {x * 255 / 1919, y * 255 / 1079, 255 - (x + y) * 255 / 2998};
}

// The exact BT.601 (limited range) planes of the desktop picture, unrounded, and where a
// comparison counts: away from the marker and the pointer in the middle.
struct TIdealPicture {
    int W = 1920, H = 1080;
    std::vector<float> Y, U, V; // U and V per 2x2 block, from the block's mean colour
    TIdealPicture()
    {
        Y.resize(size_t(W) * H);
        U.resize(size_t(W / 2) * (H / 2));
        V.resize(U.size());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const auto c = DesktopRgb(x, y);
                Y[size_t(y) * W + x] = float(16 + (65.481 * c[0] + 128.553 * c[1] + 24.966 * c[2]) / 255);
            }
        for (int by = 0; by < H / 2; ++by)
            for (int bx = 0; bx < W / 2; ++bx) {
                double r = 0, g = 0, b = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const auto c = DesktopRgb(2 * bx + dx, 2 * by + dy);
                        r += c[0] / 4.0;
                        g += c[1] / 4.0;
                        b += c[2] / 4.0;
                    }
                U[size_t(by) * (W / 2) + bx] = float(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
                V[size_t(by) * (W / 2) + bx] = float(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
            }
    }
    bool Counts(int x, int y) const
    {
        const bool marker = x < KMarkerX + KMarkerSize + 32 && y < KMarkerY + KMarkerSize + 32;
        const bool pointer = std::abs(x - W / 2) < 48 && std::abs(y - H / 2) < 48;
        return !marker && !pointer;
    }
};

const TIdealPicture& IdealPicture()
{
    static const TIdealPicture ideal;
    return ideal;
}

// Squared errors of received pictures against the ideal, summed per plane kind.
struct TQuality {
    double LumaSse = 0, ChromaSse = 0;
    int64_t LumaN = 0, ChromaN = 0;
    void Add(const AVFrame* f)
    {
        const TIdealPicture& p = IdealPicture();
        if (f->width != p.W || f->height != p.H || f->format != AV_PIX_FMT_YUV420P)
            return;
        for (int y = 0; y < p.H; ++y)
            for (int x = 0; x < p.W; ++x)
                if (p.Counts(x, y)) {
                    const double d = f->data[0][y * f->linesize[0] + x] - p.Y[size_t(y) * p.W + x];
                    LumaSse += d * d;
                    ++LumaN;
                }
        for (int by = 0; by < p.H / 2; ++by)
            for (int bx = 0; bx < p.W / 2; ++bx)
                if (p.Counts(2 * bx, 2 * by)) {
                    const size_t i = size_t(by) * (p.W / 2) + bx;
                    const double du = f->data[1][by * f->linesize[1] + bx] - p.U[i];
                    const double dv = f->data[2][by * f->linesize[2] + bx] - p.V[i];
                    ChromaSse += du * du + dv * dv;
                    ChromaN += 2;
                }
    }
    static double Psnr(double sse, int64_t n) { return n > 0 && sse > 0 ? 10 * std::log10(255.0 * 255.0 * n / sse) : -1; }
    double LumaPsnr() const { return Psnr(LumaSse, LumaN); }
    double ChromaPsnr() const { return Psnr(ChromaSse, ChromaN); }
};

// The marker square is a 4 x 4 grid of 32-pixel cells, each black or white: a 16-bit
// counter the marker thread steps every 730 ms, so a change seen seconds late (a slow
// link) is still matched with the paint it shows. A marker that is one colour reads as
// 0 or 0xffff (the Wayland desktop's two pictures).
constexpr int KCell = KMarkerSize / 4;

int MarkerCode(const AVFrame* f)
{
    if (f->width < KMarkerX + KMarkerSize || f->height < KMarkerY + KMarkerSize)
        return -1;
    int code = 0;
    for (int bit = 0; bit < 16; ++bit) {
        // The middle of the cell: its edges blur into the neighbours.
        const int x0 = KMarkerX + (bit % 4) * KCell + KCell / 4, y0 = KMarkerY + (bit / 4) * KCell + KCell / 4;
        int sum = 0;
        for (int y = y0; y < y0 + KCell / 2; ++y)
            for (int x = x0; x < x0 + KCell / 2; ++x)
                sum += f->data[0][y * f->linesize[0] + x];
        if (sum / (KCell * KCell / 4) > 128)
            code |= 1 << bit;
    }
    return code;
}

// Holds the calling thread to the cores of a list such as "0" or "0-1" (empty: any).
void PinThisThread(const std::string& cpus)
{
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t at = 0;
    while (at < cpus.size()) {
        const size_t comma = cpus.find(',', at);
        const std::string part = cpus.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const size_t dash = part.find('-');
        const int first = std::atoi(part.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
        for (int c = first; c <= last; ++c)
            CPU_SET(c, &set);
        at = comma == std::string::npos ? cpus.size() : comma + 1;
    }
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// ---------------------------------------------------------------------------------------
// Receiver: listens, decodes, counts pictures and notes marker changes.

class TReceiver {
public:
    // `quality`: compare pictures with the desktop picture.
    TReceiver(int port, bool quality) : FUrl("rtsp://127.0.0.1:" + std::to_string(port) + "/live"), FMeasure(quality)
    {
        FThread = std::thread([this] { Run(); });
    }
    ~TReceiver()
    {
        if (FThread.joinable())
            FThread.join();
    }
    void Join()
    {
        if (FThread.joinable())
            FThread.join();
    }
    bool Listening() const { return FListening.load(); }
    int Frames() const { return FFrames; }
    // After Join.
    const TQuality& Quality() const { return FQuality; }
    // How long each picture took to decode once its last packet was read. After Join.
    const std::vector<double>& DecodeMs() const { return FDecodeMs; }
    // The stream's bytes (audio and video packets) received so far.
    int64_t Bytes() const { return FBytes.load(); }
    std::vector<std::pair<int64_t, int>> Changes()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FChanges;
    }

private:
    void Run()
    {
        PinThisThread(GReceiverCpus);
        AVFormatContext* ctx = nullptr;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "rtsp_flags", "listen", 0);
        av_dict_set(&opts, "listen_timeout", "20", 0);
        FListening = true;
        if (avformat_open_input(&ctx, FUrl.c_str(), nullptr, &opts) < 0) {
            av_dict_free(&opts);
            return;
        }
        av_dict_free(&opts);
        int vs = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVCodecContext* dec = nullptr;
        if (vs >= 0) {
            const AVCodec* c = avcodec_find_decoder(ctx->streams[vs]->codecpar->codec_id);
            dec = avcodec_alloc_context3(c);
            avcodec_parameters_to_context(dec, ctx->streams[vs]->codecpar);
            dec->thread_count = 1; // frame threads would add their own delay
            dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
            avcodec_open2(dec, c, nullptr);
        }
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        int shown = -1;
        while (av_read_frame(ctx, pkt) >= 0) {
            FBytes += pkt->size;
            const int64_t readUs = NowUs();
            if (pkt->stream_index == vs && dec && avcodec_send_packet(dec, pkt) >= 0) {
                while (avcodec_receive_frame(dec, frame) >= 0) {
                    FDecodeMs.push_back((NowUs() - readUs) / 1000.0);
                    // The first second is left out: the sender's first pictures may still show
                    // the screen from before the picture was painted.
                    // Every third: pictures at every place in the encoder's group of 10.
                    if (FMeasure && FFrames >= 20 && FFrames % 3 == 0)
                        FQuality.Add(frame);
                    ++FFrames;
                    const int code = MarkerCode(frame);
                    if (code != shown) {
                        shown = code;
                        std::lock_guard<std::mutex> g(FLock);
                        FChanges.emplace_back(NowUs(), code);
                    }
                    av_frame_unref(frame);
                }
            }
            av_packet_unref(pkt);
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&ctx);
    }

    std::string FUrl;
    std::thread FThread;
    std::atomic<bool> FListening{false};
    bool FMeasure;
    TQuality FQuality;
    std::atomic<int> FFrames{0};
    std::atomic<int64_t> FBytes{0};
    std::vector<double> FDecodeMs;
    std::mutex FLock;
    std::vector<std::pair<int64_t, int>> FChanges;
};

// Steps the marker at known times: on the X root window, or through `paint` (the Wayland
// desktop's background, black or white).
class TMarker {
public:
    explicit TMarker(std::function<void(bool)> paint = {}) : FPaint(std::move(paint))
    {
        if (!FPaint) {
            FConn = xcb_connect(nullptr, nullptr);
            if (xcb_connection_has_error(FConn))
                return;
            FScreen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
            PaintDesktop();
        }
        FThread = std::thread([this] { Run(); });
    }
    ~TMarker()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        if (FConn) {
            // The plain black screen again.
            uint32_t pixel = FScreen->black_pixel;
            xcb_change_window_attributes(FConn, FScreen->root, XCB_CW_BACK_PIXEL, &pixel);
            xcb_clear_area(FConn, 0, FScreen->root, 0, 0, 0, 0);
            if (FPixmap)
                xcb_free_pixmap(FConn, FPixmap);
            if (FGc)
                xcb_free_gc(FConn, FGc);
            xcb_aux_sync();
            xcb_disconnect(FConn);
        }
    }
    // When each code was painted.
    std::vector<std::pair<int64_t, int>> Paints()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FPaints;
    }

private:
    // The code the receiver reads for step n.
    int Code(uint32_t n) const { return FPaint ? ((n & 1) ? 0xffff : 0) : int(n & 0xffff); }
    void Paint(uint32_t n)
    {
        if (FPaint) {
            FPaint((n & 1) != 0);
            return;
        }
        if (!FGc)
            return;
        std::vector<xcb_rectangle_t> cells[2];
        for (int bit = 0; bit < 16; ++bit)
            cells[(n >> bit) & 1].push_back({int16_t(KMarkerX + (bit % 4) * KCell), int16_t(KMarkerY + (bit / 4) * KCell),
                                             uint16_t(KCell), uint16_t(KCell)});
        for (int white = 0; white < 2; ++white) {
            if (cells[white].empty())
                continue;
            uint32_t pixel = white ? FScreen->white_pixel : FScreen->black_pixel;
            xcb_change_gc(FConn, FGc, XCB_GC_FOREGROUND, &pixel);
            xcb_poly_fill_rectangle(FConn, FScreen->root, FGc, uint32_t(cells[white].size()), cells[white].data());
        }
        xcb_aux_sync();
    }
    // The desktop picture as the root window's background (a 24-bit screen keeps 32-bit
    // pixels, blue first), sent in strips that fit a request.
    void PaintDesktop()
    {
        const int w = FScreen->width_in_pixels, h = FScreen->height_in_pixels;
        if (FScreen->root_depth != 24)
            return;
        FPixmap = xcb_generate_id(FConn);
        xcb_create_pixmap(FConn, FScreen->root_depth, FPixmap, FScreen->root, uint16_t(w), uint16_t(h));
        FGc = xcb_generate_id(FConn);
        xcb_create_gc(FConn, FGc, FScreen->root, 0, nullptr);
        constexpr int KRows = 16;
        std::vector<uint8_t> strip(size_t(w) * KRows * 4);
        for (int y0 = 0; y0 < h; y0 += KRows) {
            const int rows = std::min(KRows, h - y0);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < w; ++x) {
                    const auto c = DesktopRgb(x, y0 + y);
                    uint8_t* px = &strip[(size_t(y) * w + x) * 4];
                    px[0] = uint8_t(c[2]);
                    px[1] = uint8_t(c[1]);
                    px[2] = uint8_t(c[0]);
                    px[3] = 0;
                }
            xcb_put_image(FConn, XCB_IMAGE_FORMAT_Z_PIXMAP, FPixmap, FGc, uint16_t(w), uint16_t(rows), 0,
                          int16_t(y0), 0, FScreen->root_depth, uint32_t(size_t(w) * rows * 4), strip.data());
        }
        xcb_change_window_attributes(FConn, FScreen->root, XCB_CW_BACK_PIXMAP, &FPixmap);
        xcb_clear_area(FConn, 0, FScreen->root, 0, 0, 0, 0);
        xcb_aux_sync();
    }
    void xcb_aux_sync()
    {
        // A round trip: the server has painted when the reply comes.
        free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr));
    }
    void Run()
    {
        PinThisThread(GReceiverCpus);
        uint32_t n = 0;
        Paint(n);
        while (!FStop) {
            // 730 ms: not a multiple of the frame interval, so the marker lands at every
            // phase of the capture clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(730));
            if (FStop)
                break;
            Paint(++n);
            std::lock_guard<std::mutex> g(FLock);
            FPaints.emplace_back(NowUs(), Code(n));
        }
        Paint(0);
    }

    std::function<void(bool)> FPaint;
    xcb_connection_t* FConn = nullptr;
    xcb_screen_t* FScreen = nullptr;
    xcb_pixmap_t FPixmap = 0;
    xcb_gcontext_t FGc = 0;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::vector<std::pair<int64_t, int>> FPaints;
};

// When each marker step was painted (relative to the sender's start) and how long it took
// to show at the receiver; -1: it never showed (left out on a slow link, or still on its
// way when the push ended).
struct TDelay {
    double AtS = 0;
    double Ms = -1;
};

std::vector<TDelay> Delays(const std::vector<std::pair<int64_t, int>>& paints,
                           const std::vector<std::pair<int64_t, int>>& seen, int64_t startUs)
{
    std::vector<TDelay> out;
    for (const auto& [t, code] : paints) {
        TDelay d;
        d.AtS = (t - startUs) / 1e6;
        for (const auto& [ts, c] : seen)
            if (ts >= t && c == code) {
                d.Ms = (ts - t) / 1000.0;
                break;
            }
        out.push_back(d);
    }
    return out;
}

double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))];
}

double MedianLatencyMs(const std::vector<TDelay>& delays)
{
    std::vector<double> ms;
    for (const auto& d : delays)
        if (d.Ms >= 0)
            ms.push_back(d.Ms);
    return Quantile(ms, 0.5);
}

struct TRunResult {
    double CpuSeconds = 0;
    double WallSeconds = 0;
    int Frames = 0;
    int64_t Bytes = 0;
    double LatencyMs = -1;
    double DecodeMs = -1; // the receiver's, median
    std::vector<TDelay> Delays;
    double LumaPsnr = -1, ChromaPsnr = -1; // dB against the desktop picture (X screen only)
    int ExitCode = -1;
};

// `linkKbps` > 0: the push goes through a relay that lets this many kbit/s through.
TRunResult RunSender(const std::vector<std::string>& args, bool marker, std::function<void(bool)> paint = {},
                     int linkKbps = 0)
{
    TRunResult r;
    const int port = FreePort();
    // The picture is judged only where this program painted it: on the X screen.
    const bool quality = marker && !paint;
    TReceiver receiver(port, quality);
    while (!receiver.Listening())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::unique_ptr<orvel::test::TTcpProxy> link;
    int sendPort = port;
    if (linkKbps > 0) {
        link = std::make_unique<orvel::test::TTcpProxy>(port);
        link->SetRateLimit(linkKbps);
        sendPort = link->Port();
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(sendPort) + "/live";
    std::unique_ptr<TMarker> paintMarker;
    if (marker)
        paintMarker = std::make_unique<TMarker>(std::move(paint));

    // Both senders on the same cores (taskset keeps the process id: the CPU time below is
    // the sender's own).
    std::vector<std::string> full;
    if (!GSenderCpus.empty())
        full = {"taskset", "-c", GSenderCpus};
    full.insert(full.end(), args.begin(), args.end());
    for (auto& a : full)
        if (a == "URL")
            a = url;
    std::vector<char*> argv;
    for (auto& a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int64_t startUs = NowUs();
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return r;
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.WallSeconds = (NowUs() - startUs) / 1e6;
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.CpuSeconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    receiver.Join();
    link.reset();
    r.Frames = receiver.Frames();
    r.Bytes = receiver.Bytes();
    r.DecodeMs = Quantile(receiver.DecodeMs(), 0.5);
    if (quality) {
        r.LumaPsnr = receiver.Quality().LumaPsnr();
        r.ChromaPsnr = receiver.Quality().ChromaPsnr();
    }
    if (paintMarker) {
        auto paints = paintMarker->Paints();
        paintMarker.reset();
        r.Delays = Delays(paints, receiver.Changes(), startUs);
        r.LatencyMs = MedianLatencyMs(r.Delays);
    }
    return r;
}

std::string Self()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> OurArgs(const std::string& kind, bool preview, bool record = false)
{
    return {Self(), "--child", kind, "URL", record ? "record" : preview ? "preview" : "nopreview",
            std::to_string(GSeconds)};
}

// --against=record: the pairs compare our push with and without its local recording
// instead of ours and the ffmpeg program's.
bool GAgainstRecord = false;

std::vector<std::string> FfmpegArgs(const std::string& kind)
{
    const std::string sine = "sine=frequency=440:sample_rate=48000:samples_per_frame=960";
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    if (kind == "screen") {
        const char* display = std::getenv("DISPLAY");
        a.insert(a.end(), {"-f", "x11grab", "-framerate", "20", "-i", display ? display : ":0", "-thread_queue_size",
                           "1024", "-re", "-f", "lavfi", "-i", sine, "-c:v", "libx264", "-pix_fmt", "yuv420p",
                           "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "25", "-bf", "0", "-g", "10",
                           "-fflags", "nobuffer"});
    } else {
        a.insert(a.end(), {"-thread_queue_size", "256", "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                           "-re", "-f", "lavfi", "-i", sine, "-pix_fmt", "yuv420p", "-fflags", "nobuffer",
                           "-max_delay", "1", "-profile:v", "high", "-preset", "ultrafast", "-tune", "zerolatency",
                           "-c:v", "libx264", "-crf", "30", "-r", "30", "-bf", "0", "-g", "10"});
    }
    a.insert(a.end(), {"-c:a", "libopus", "-b:a", "64k", "-t", std::to_string(GSeconds), "-f", "rtsp",
                       "-rtsp_transport", "tcp", "URL"});
    return a;
}

// Every run of every sender; the summary compares medians.
std::map<std::string, std::vector<TRunResult>> GResults;

TRunResult Median(std::vector<TRunResult> runs)
{
    TRunResult m;
    auto mid = [&](auto key) {
        std::vector<double> v;
        for (const auto& r : runs)
            v.push_back(key(r));
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    m.CpuSeconds = mid([](const TRunResult& r) { return r.CpuSeconds; });
    m.Frames = static_cast<int>(mid([](const TRunResult& r) { return double(r.Frames); }));
    m.LatencyMs = mid([](const TRunResult& r) { return r.LatencyMs; });
    m.LumaPsnr = mid([](const TRunResult& r) { return r.LumaPsnr; });
    m.ChromaPsnr = mid([](const TRunResult& r) { return r.ChromaPsnr; });
    return m;
}

void Report(benchmark::State& state, const TRunResult& r)
{
    state.counters["cpu_s"] = r.CpuSeconds;
    state.counters["frames"] = r.Frames;
    if (r.LatencyMs >= 0)
        state.counters["latency_ms"] = r.LatencyMs;
    if (r.LumaPsnr >= 0) {
        state.counters["psnr_y_db"] = r.LumaPsnr;
        state.counters["psnr_uv_db"] = r.ChromaPsnr;
    }
    if (r.ExitCode != 0)
        state.SkipWithError(("sender exited with " + std::to_string(r.ExitCode)).c_str());
}

#ifdef ORVEL_PUSH_BENCH_WAYLAND
// The headless Wayland desktop, started at its first use and stopped at exit.
struct TBenchDesktop {
    orvel::test::TTempDir Dir{"orvel-bench-wayland"};
    orvel::test::TWaylandDesktop Desktop{Dir.Path().string()};
    std::string Error;
    bool Up = false;
    std::string Card[2]; // the desktop picture as the background, marker black / white
};

// The desktop picture with its marker square, as a PNG the compositor's background client
// reads (it runs as another user: the file is world-readable in a folder it can pass).
bool WriteCard(const std::string& png, bool white)
{
    const int w = 1920, h = 1080;
    const std::string ppm = png + ".ppm";
    FILE* f = std::fopen(ppm.c_str(), "wb");
    if (!f)
        return false;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool marker = x >= KMarkerX && x < KMarkerX + KMarkerSize && y >= KMarkerY && y < KMarkerY + KMarkerSize;
            const auto c = marker ? std::array<int, 3>{white ? 255 : 0, white ? 255 : 0, white ? 255 : 0} : DesktopRgb(x, y);
            for (int i = 0; i < 3; ++i)
                row[size_t(x) * 3 + i] = uint8_t(c[i]);
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
    const bool ok = orvel::test::RunProgram({"convert", ppm, png}) == 0;
    ::unlink(ppm.c_str());
    ::chmod(png.c_str(), 0644);
    return ok;
}
TBenchDesktop* WaylandDesktop()
{
    static std::unique_ptr<TBenchDesktop> d;
    if (!d) {
        d = std::make_unique<TBenchDesktop>();
        std::string missing;
        if (!orvel::test::TWaylandDesktop::Available(missing))
            d->Error = "not installed: " + missing;
        else if (::geteuid() != 0)
            d->Error = "the headless desktop needs root";
        else
            d->Up = d->Desktop.Start("#336699", d->Error, "1920x1080");
        for (int white = 0; d->Up && white < 2; ++white) {
            d->Card[white] = d->Dir.File(white ? "card-white.png" : "card-black.png");
            if (!WriteCard(d->Card[white], white == 1)) {
                d->Error = "cannot make the desktop picture (ImageMagick's convert)";
                d->Up = false;
            }
        }
    }
    return d.get();
}
#endif

void BM_Push(benchmark::State& state, const std::string& kind, const std::string& sender)
{
    if (kind == "screen" && !std::getenv("DISPLAY")) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    if (kind == "wayland") {
#ifdef ORVEL_PUSH_BENCH_WAYLAND
        TBenchDesktop* d = WaylandDesktop();
        if (!d->Up) {
            state.SkipWithError(("no headless Wayland desktop: " + d->Error).c_str());
            return;
        }
#else
        state.SkipWithError("built without the headless Wayland desktop of the tests");
        return;
#endif
    }
    for (auto _ : state) {
        const auto args = sender == "ffmpeg"  ? FfmpegArgs(kind)
                          : kind == "webcam" ? std::vector<std::string>{Self(), "--child", kind, "URL", sender}
                                             : OurArgs(kind, sender == "ours");
        std::function<void(bool)> paint;
#ifdef ORVEL_PUSH_BENCH_WAYLAND
        // On Wayland the desktop picture is the output's background, one with a black and
        // one with a white marker (the compositor starts a new background client for each
        // change, which the latency includes).
        if (kind == "wayland")
            paint = [](bool white) {
                WaylandDesktop()->Desktop.Command("output HEADLESS-1 bg " + WaylandDesktop()->Card[white ? 1 : 0] +
                                                  " stretch");
            };
#endif
        const TRunResult r = RunSender(args, kind == "screen" || kind == "wayland", paint);
        state.SetIterationTime(GSeconds);
        if (r.ExitCode == 0)
            GResults[kind + "/" + sender].push_back(r);
        Report(state, r);
    }
}

// ---------------------------------------------------------------------------------------
// Interleaved pairs: the ffmpeg program and our component one after the other, the order
// alternating, after one unmeasured run of each (libraries read, the X server's pictures
// made); the spread of the per-pair ratio says how far one figure can be trusted.

double Ratio(double a, double b) { return a > 0 && b > 0 ? a / b : -1; }

void PrintSpread(const char* what, std::vector<double> v, const char* unit = "", const char* of = "pairs")
{
    std::erase_if(v, [](double x) { return x < 0; });
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    std::printf("  %-22s min %.2f%s  median %.2f%s  max %.2f%s  (%zu %s)\n", what, v.front(), unit,
                v[v.size() / 2], unit, v.back(), unit, v.size(), of);
}

int RunPairs(const std::string& kind, int pairs)
{
    const bool marker = kind == "screen";
    // The other side of each pair: the ffmpeg program, or our push recording as well.
    const auto other = [&] { return GAgainstRecord ? OurArgs(kind, true, true) : FfmpegArgs(kind); };
    const char* otherName = GAgainstRecord ? "recording" : "ffmpeg";
    {
        const int seconds = GSeconds;
        GSeconds = 3;
        RunSender(other(), marker);
        RunSender(OurArgs(kind, true), marker);
        GSeconds = seconds;
    }
    std::vector<double> cpu, latency, oursCpu, ffCpu, oursLat, ffLat, psnrY, decode;
    for (int i = 0; i < pairs; ++i) {
        TRunResult o, f;
        if (i % 2 == 0) {
            f = RunSender(other(), marker);
            o = RunSender(OurArgs(kind, true), marker);
        } else {
            o = RunSender(OurArgs(kind, true), marker);
            f = RunSender(other(), marker);
        }
        if (o.ExitCode != 0 || f.ExitCode != 0) {
            std::printf("pair %d: a sender failed (ours %d, %s %d)\n", i + 1, o.ExitCode, otherName, f.ExitCode);
            continue;
        }
        std::printf("pair %d (%s first): CPU %.2f s / %.2f s = %.2f  frames %d / %d", i + 1, i % 2 ? "ours" : otherName,
                    o.CpuSeconds, f.CpuSeconds, Ratio(o.CpuSeconds, f.CpuSeconds), o.Frames, f.Frames);
        if (marker)
            std::printf("  latency %.0f / %.0f ms = %.2f  PSNR Y %.2f / %.2f dB  UV %.2f / %.2f dB", o.LatencyMs,
                        f.LatencyMs, Ratio(o.LatencyMs, f.LatencyMs), o.LumaPsnr, f.LumaPsnr, o.ChromaPsnr,
                        f.ChromaPsnr);
        std::printf("\n");
        std::fflush(stdout);
        cpu.push_back(Ratio(o.CpuSeconds, f.CpuSeconds));
        oursCpu.push_back(o.CpuSeconds);
        ffCpu.push_back(f.CpuSeconds);
        if (marker) {
            latency.push_back(Ratio(o.LatencyMs, f.LatencyMs));
            oursLat.push_back(o.LatencyMs);
            ffLat.push_back(f.LatencyMs);
            psnrY.push_back(o.LumaPsnr - f.LumaPsnr);
            decode.push_back(o.DecodeMs);
            decode.push_back(f.DecodeMs);
        }
    }
    std::printf("\n%s push, %d s per run, senders on cores [%s], receiver on [%s]; ours / %s:\n", kind.c_str(),
                GSeconds, GSenderCpus.empty() ? "any" : GSenderCpus.c_str(),
                GReceiverCpus.empty() ? "any" : GReceiverCpus.c_str(), otherName);
    PrintSpread("CPU ratio", cpu);
    PrintSpread("CPU ours", oursCpu, " s");
    PrintSpread(GAgainstRecord ? "CPU recording" : "CPU ffmpeg", ffCpu, " s");
    if (marker) {
        PrintSpread("latency ratio", latency);
        PrintSpread("latency ours", oursLat, " ms");
        PrintSpread(GAgainstRecord ? "latency recording" : "latency ffmpeg", ffLat, " ms");
        PrintSpread("receiver decode", decode, " ms", "runs");
        std::sort(psnrY.begin(), psnrY.end());
        if (!psnrY.empty())
            std::printf("  %-22s min %+.2f  median %+.2f  max %+.2f dB\n", "PSNR Y ours - ffmpeg", psnrY.front(),
                        psnrY[psnrY.size() / 2], psnrY.back());
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// A slow link: the screen push through a relay that lets `share` of our stream's own rate
// through, `seconds` long, ours and then the ffmpeg program; the receiver's delay (marker
// painted to marker decoded) per 10 s of the push.

void PrintWindows(const char* who, const std::vector<TDelay>& delays, int seconds)
{
    std::printf("  %-7s", who);
    for (int w = 0; w * 10 < seconds; ++w) {
        std::vector<double> ms;
        int lost = 0;
        for (const auto& d : delays)
            if (d.AtS >= w * 10 && d.AtS < (w + 1) * 10) {
                if (d.Ms >= 0)
                    ms.push_back(d.Ms);
                else
                    ++lost;
            }
        if (ms.empty())
            std::printf(" | %8s", "none");
        else
            std::printf(" | %4.0f/%4.0f", Quantile(ms, 0.5), Quantile(ms, 0.95));
        if (lost)
            std::printf(" (%d unseen)", lost);
    }
    std::printf("\n");
}

int RunLink(double share, int seconds)
{
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X display: run under xvfb-run\n");
        return 2;
    }
    // The streams' own rates, unlimited.
    GSeconds = 10;
    const TRunResult freeOurs = RunSender(OurArgs("screen", true), true);
    const TRunResult freeFf = RunSender(FfmpegArgs("screen"), true);
    const double oursKbps = freeOurs.Bytes * 8 / 1000.0 / GSeconds, ffKbps = freeFf.Bytes * 8 / 1000.0 / GSeconds;
    const int limit = std::max(1, static_cast<int>(share * oursKbps));
    std::printf("stream rates without a limit: ours %.0f kbit/s, ffmpeg %.0f kbit/s (latency %.0f / %.0f ms); "
                "link limit %d kbit/s\n",
                oursKbps, ffKbps, freeOurs.LatencyMs, freeFf.LatencyMs, limit);
    std::fflush(stdout);
    GSeconds = seconds;
    if (GAgainstRecord) {
        // What a recording costs on a slow link: every picture is encoded (the file gets
        // them all), where the push alone leaves the late ones out before encoding.
        const TRunResult plain = RunSender(OurArgs("screen", true), true, {}, limit);
        const TRunResult recorded = RunSender(OurArgs("screen", true, true), true, {}, limit);
        std::printf("through the link: CPU ours %.2f s, recording %.2f s (%+.0f %%); frames received %d / %d; "
                    "exit %d / %d\n",
                    plain.CpuSeconds, recorded.CpuSeconds, (recorded.CpuSeconds / plain.CpuSeconds - 1) * 100,
                    plain.Frames, recorded.Frames, plain.ExitCode, recorded.ExitCode);
        std::printf("receiver's delay per 10 s, median/95th percentile in ms:\n");
        PrintWindows("ours", plain.Delays, seconds);
        PrintWindows("rec", recorded.Delays, seconds);
        return 0;
    }
    const TRunResult ours = RunSender(OurArgs("screen", true), true, {}, limit);
    const TRunResult ff = RunSender(FfmpegArgs("screen"), true, {}, limit);
    std::printf("\nreceiver's delay per 10 s of the push, median/95th percentile in ms (unseen: marker steps that\n"
                "never showed: pictures left out, or still on their way at the end):\n  %-7s", "");
    for (int w = 0; w * 10 < seconds; ++w)
        std::printf(" | %3d-%3d s", w * 10, (w + 1) * 10);
    std::printf("\n");
    PrintWindows("ours", ours.Delays, seconds);
    PrintWindows("ffmpeg", ff.Delays, seconds);
    std::printf("frames received: ours %d, ffmpeg %d; run time %.1f s / %.1f s; exit %d / %d\n", ours.Frames,
                ff.Frames, ours.WallSeconds, ff.WallSeconds, ours.ExitCode, ff.ExitCode);
    return 0;
}

} // namespace

BENCHMARK_CAPTURE(BM_Push, screen_ffmpeg, std::string("screen"), std::string("ffmpeg"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Push, screen_ours, std::string("screen"), std::string("ours"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Push, screen_ours_nopreview, std::string("screen"), std::string("ours_nopreview"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Push, wayland_ours, std::string("wayland"), std::string("ours"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Push, camera_ffmpeg, std::string("camera"), std::string("ffmpeg"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Push, camera_ours, std::string("camera"), std::string("ours"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Push, camera_ours_nopreview, std::string("camera"), std::string("ours_nopreview"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#ifdef ORVEL_PUSH_BENCH_WEBCAM
BENCHMARK_CAPTURE(BM_Push, webcam_own, std::string("webcam"), std::string("own"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Push, webcam_joined, std::string("webcam"), std::string("joined"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

int main(int argc, char** argv)
{
#ifdef ORVEL_PUSH_BENCH_WEBCAM
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "webcam") == 0)
        return RunWebcamChild(argv[3], std::strcmp(argv[4], "joined") == 0);
#endif
    if (argc >= 6 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(argv[2], argv[3], std::strcmp(argv[4], "nopreview") != 0, std::strcmp(argv[4], "record") == 0,
                        std::atoi(argv[5]));
    // Our own options; the rest go to the benchmark library.
    int pairs = 0;
    double link = 0;
    std::string kind = "camera";
    int seconds = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* key) -> const char* {
            const std::string k = std::string("--") + key + "=";
            return a.rfind(k, 0) == 0 ? argv[i] + k.size() : nullptr;
        };
        if (const char* v = value("pairs"))
            pairs = std::atoi(v);
        else if (const char* v = value("kind"))
            kind = v;
        else if (const char* v = value("seconds"))
            seconds = std::atoi(v);
        else if (const char* v = value("link"))
            link = std::atof(v);
        else if (const char* v = value("against"))
            GAgainstRecord = std::strcmp(v, "record") == 0;
        else if (const char* v = value("sender-cpus"))
            GSenderCpus = v;
        else if (const char* v = value("receiver-cpus"))
            GReceiverCpus = v;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (seconds > 0)
        GSeconds = seconds;
    if (link > 0)
        return RunLink(link, seconds > 0 ? seconds : 60);
    if (pairs > 0)
        return RunPairs(kind, pairs);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nRatios of medians, our component / ffmpeg program:\n");
    for (const char* kind : {"screen", "camera"}) {
        for (const char* ours : {"ours", "ours_nopreview"}) {
            auto o = GResults.find(std::string(kind) + "/" + ours);
            auto f = GResults.find(std::string(kind) + "/ffmpeg");
            if (o == GResults.end() || f == GResults.end())
                continue;
            const TRunResult a = Median(o->second), b = Median(f->second);
            if (b.CpuSeconds <= 0 || b.Frames <= 0)
                continue;
            std::printf("  %-6s %-15s runs %zu/%zu  CPU %.2f (%.2f s / %.2f s)  frames %.2f (%d / %d)", kind, ours,
                        o->second.size(), f->second.size(), a.CpuSeconds / b.CpuSeconds, a.CpuSeconds, b.CpuSeconds,
                        double(a.Frames) / b.Frames, a.Frames, b.Frames);
            if (a.LatencyMs > 0 && b.LatencyMs > 0)
                std::printf("  latency %.2f (%.0f ms / %.0f ms)", a.LatencyMs / b.LatencyMs, a.LatencyMs, b.LatencyMs);
            if (a.LumaPsnr > 0 && b.LumaPsnr > 0)
                std::printf("  PSNR Y %+.2f dB (%.2f / %.2f)  UV %+.2f dB (%.2f / %.2f)", a.LumaPsnr - b.LumaPsnr,
                            a.LumaPsnr, b.LumaPsnr, a.ChromaPsnr - b.ChromaPsnr, a.ChromaPsnr, b.ChromaPsnr);
            std::printf("\n");
        }
    }
    // The same screen push on a Wayland desktop against X11.
    auto w = GResults.find("wayland/ours");
    auto x = GResults.find("screen/ours");
    if (w != GResults.end() && x != GResults.end()) {
        const TRunResult a = Median(w->second), b = Median(x->second);
        if (b.CpuSeconds > 0 && b.Frames > 0)
            std::printf("\nWayland (portal + PipeWire) / X11 screen push, runs %zu/%zu:  CPU %.2f (%.2f s / %.2f s)  "
                        "frames %.2f (%d / %d)  latency %.0f ms / %.0f ms\n",
                        w->second.size(), x->second.size(), a.CpuSeconds / b.CpuSeconds, a.CpuSeconds, b.CpuSeconds,
                        double(a.Frames) / b.Frames, a.Frames, b.Frames, a.LatencyMs, b.LatencyMs);
    }
    return 0;
}

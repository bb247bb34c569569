#include "platform/capture/SimCapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/capture/CaptureSource.h"
#include "platform/capture/FrameConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace orvel {

namespace {

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::string Lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> SplitList(const std::string& s, const char* seps)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find_first_of(seps, i);
        if (j == std::string::npos)
            j = s.size();
        std::string item = Trim(s.substr(i, j - i));
        if (!item.empty())
            out.push_back(item);
        i = j + 1;
    }
    return out;
}

bool ParseSubType(const std::string& text, TGuid& out)
{
    std::string u = text;
    for (auto& c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u == "RGB24") {
        out = MEDIASUBTYPE_RGB24;
        return true;
    }
    if (u == "RGB32") {
        out = MEDIASUBTYPE_RGB32;
        return true;
    }
    if (text.size() != 4)
        return false;
    out = SubTypeFromFourCC(FourCC(u[0], u[1], u[2], u[3]));
    return true;
}

bool ParseInt64(const std::string& s, int64_t& v)
{
    try {
        size_t pos = 0;
        v = std::stoll(s, &pos, 0);
        return pos == s.size();
    } catch (...) {
        return false;
    }
}

bool ParseDouble(const std::string& s, double& v)
{
    try {
        size_t pos = 0;
        v = std::stod(s, &pos);
        return pos == s.size();
    } catch (...) {
        return false;
    }
}

// A frame rate of the file: 0, or 0.01 to 1000 frames per second. Anything else (inf,
// nan, a rate so small that no clock holds its frame time) is refused.
bool UsableRate(double r) { return r == 0 || (r >= 0.01 && r <= 1000); }

// ---------------------------------------------------------------------------------
// Test pattern: a grey ramp with a bright bar sweeping right and a stripe that encodes
// the frame number, made in YUV 4:2:0 and converted to the format's layout.
class TSimPattern {
public:
    explicit TSimPattern(const TSimFormat& f) : FFormat(f)
    {
        FWidth = f.Width;
        FHeight = f.Height < 0 ? -f.Height : f.Height;
        if (FWidth <= 0 || FHeight <= 0)
            return;
        int cw = (FWidth + 1) / 2, ch = (FHeight + 1) / 2;
        FBase.resize(size_t(FWidth) * FHeight + 2 * size_t(cw) * ch);
        for (int y = 0; y < FHeight; ++y)
            for (int x = 0; x < FWidth; ++x)
                FBase[size_t(y) * FWidth + x] = static_cast<uint8_t>(32 + (x * 160) / FWidth);
        uint8_t* u = FBase.data() + size_t(FWidth) * FHeight;
        uint8_t* v = u + size_t(cw) * ch;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                u[size_t(y) * cw + x] = static_cast<uint8_t>(96 + (y * 64) / ch);
                v[size_t(y) * cw + x] = static_cast<uint8_t>(160 - (x * 64) / cw);
            }
        FWork = FBase;
        FWork.resize(FBase.size() + TFrameConverter::ScalerSlack); // the scaler may read past the end
        if (f.SubType == MEDIASUBTYPE_MJPG) {
            // A short cycle of real JPEG pictures, made once.
            for (int i = 0; i < 4; ++i) {
                Draw(i * 3);
                std::vector<uint8_t> jpeg;
                if (!EncodeJpeg(jpeg))
                    break;
                FJpegs.push_back(std::move(jpeg));
            }
            return;
        }
        FPixFmt = PixelFormatOfSubType(f.SubType);
        size_t size = RawFrameSize(f.SubType, FWidth, FHeight);
        FOutLen = size ? size : size_t(FWidth) * FHeight * 2;
        FOut.resize(FOutLen + TFrameConverter::ScalerSlack);
    }

    ~TSimPattern() { sws_freeContext(FSws); }

    // The next frame: len bytes at the returned pointer, valid until the next call.
    const uint8_t* Next(size_t& len)
    {
        uint64_t n = FCount++;
        if (FFormat.SubType == MEDIASUBTYPE_MJPG) {
            if (FJpegs.empty()) {
                len = 0;
                return FOut.data();
            }
            const auto& j = FJpegs[n % FJpegs.size()];
            len = j.size();
            return j.data();
        }
        len = FOutLen;
        if (FPixFmt < 0) {
            std::fill(FOut.begin(), FOut.end(), static_cast<uint8_t>(n));
            return FOut.data();
        }
        Draw(n);
        Convert();
        return FOut.data();
    }

private:
    void Draw(uint64_t n)
    {
        std::memcpy(FWork.data(), FBase.data(), FBase.size());
        int bar = std::max(4, FWidth / 40);
        int x0 = static_cast<int>((n * static_cast<uint64_t>(bar)) % static_cast<uint64_t>(FWidth));
        int stripe = std::min(FHeight, 8);
        for (int y = 0; y < FHeight; ++y) {
            uint8_t* row = FWork.data() + size_t(y) * FWidth;
            for (int x = x0; x < std::min(FWidth, x0 + bar); ++x)
                row[x] = 235;
            if (y < stripe)
                for (int b = 0; b < 32 && (b + 1) * 8 <= FWidth; ++b)
                    std::memset(row + b * 8, ((n >> b) & 1) ? 235 : 16, 8);
        }
    }

    void Convert()
    {
        int cw = (FWidth + 1) / 2, ch = (FHeight + 1) / 2;
        const uint8_t* src[4] = {FWork.data(), FWork.data() + size_t(FWidth) * FHeight,
                                 FWork.data() + size_t(FWidth) * FHeight + size_t(cw) * ch, nullptr};
        int srcStride[4] = {FWidth, cw, cw, 0};
        FSws = sws_getCachedContext(FSws, FWidth, FHeight, AV_PIX_FMT_YUV420P, FWidth, FHeight,
                                    static_cast<AVPixelFormat>(FPixFmt), SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!FSws)
            return;
        uint8_t* dst[4] = {nullptr, nullptr, nullptr, nullptr};
        int dstStride[4] = {0, 0, 0, 0};
        bool rgb = FFormat.SubType == MEDIASUBTYPE_RGB24 || FFormat.SubType == MEDIASUBTYPE_RGB32;
        if (rgb) {
            size_t row = FOutLen / size_t(FHeight);
            if (FFormat.Height > 0) { // bottom-up rows
                dst[0] = FOut.data() + row * size_t(FHeight - 1);
                dstStride[0] = -static_cast<int>(row);
            } else {
                dst[0] = FOut.data();
                dstStride[0] = static_cast<int>(row);
            }
        } else {
            av_image_fill_arrays(dst, dstStride, FOut.data(), static_cast<AVPixelFormat>(FPixFmt), FWidth, FHeight, 1);
        }
        sws_scale(FSws, src, srcStride, 0, FHeight, dst, dstStride);
    }

    bool EncodeJpeg(std::vector<uint8_t>& out)
    {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        if (!codec)
            return false;
        AVCodecContext* c = avcodec_alloc_context3(codec);
        AVFrame* fr = av_frame_alloc();
        AVPacket* pkt = av_packet_alloc();
        bool ok = false;
        if (c && fr && pkt) {
            c->width = FWidth;
            c->height = FHeight;
            c->pix_fmt = AV_PIX_FMT_YUVJ420P;
            c->time_base = AVRational{1, 30};
            c->flags |= AV_CODEC_FLAG_QSCALE;
            c->global_quality = FF_QP2LAMBDA * 4;
            if (avcodec_open2(c, codec, nullptr) >= 0) {
                fr->format = AV_PIX_FMT_YUVJ420P;
                fr->width = FWidth;
                fr->height = FHeight;
                fr->quality = c->global_quality;
                int cw = (FWidth + 1) / 2, ch = (FHeight + 1) / 2;
                fr->data[0] = FWork.data();
                fr->data[1] = FWork.data() + size_t(FWidth) * FHeight;
                fr->data[2] = fr->data[1] + size_t(cw) * ch;
                fr->linesize[0] = FWidth;
                fr->linesize[1] = cw;
                fr->linesize[2] = cw;
                if (avcodec_send_frame(c, fr) >= 0 && avcodec_receive_packet(c, pkt) >= 0) {
                    out.assign(pkt->data, pkt->data + pkt->size);
                    ok = true;
                }
            }
        }
        av_packet_free(&pkt);
        av_frame_free(&fr);
        avcodec_free_context(&c);
        return ok;
    }

    TSimFormat FFormat;
    int FWidth = 0, FHeight = 0;
    int FPixFmt = -1;
    std::vector<uint8_t> FBase, FWork, FOut;
    size_t FOutLen = 0;
    std::vector<std::vector<uint8_t>> FJpegs;
    SwsContext* FSws = nullptr;
    uint64_t FCount = 0;
};

// ---------------------------------------------------------------------------------
class TSimPropertyBag final : public IPropertyBag {
public:
    TSimPropertyBag(std::shared_ptr<TSimDevice> dev, int index) : FDevice(std::move(dev)), FIndex(index) {}
    HRESULT Read(const std::string& name, std::string& value) override
    {
        if (name == "FriendlyName") {
            value = FDevice->Name();
            return S_OK;
        }
        auto it = FDevice->Spec().Properties.find(name);
        if (it != FDevice->Spec().Properties.end()) {
            value = it->second;
            return S_OK;
        }
        if (name == "DevicePath") {
            value = "sim:" + std::to_string(FIndex);
            return S_OK;
        }
        return E_INVALIDARG;
    }

private:
    std::shared_ptr<TSimDevice> FDevice;
    int FIndex;
};

class TSimCameraFilter;

class TSimStreamConfig final : public IAMStreamConfig {
public:
    explicit TSimStreamConfig(std::shared_ptr<TSimCameraFilter> f) : FFilter(std::move(f)) {}
    HRESULT SetFormat(const TMediaType& mt) override;
    HRESULT GetFormat(TMediaType& mt) override;
    HRESULT GetNumberOfCapabilities(int& count) override;
    HRESULT GetStreamCaps(int index, TMediaType& mt) override;

private:
    std::shared_ptr<TSimCameraFilter> FFilter;
};

class TSimPin final : public IPin {
public:
    TSimPin(std::weak_ptr<TSimCameraFilter> f, TPinDirection dir, bool config)
        : FFilter(std::move(f)), FDir(dir), FConfig(config)
    {
    }
    TPinDirection QueryDirection() override { return FDir; }
    std::string Name() override { return FDir == TPinDirection::Output ? "Capture" : "Input"; }
    HRESULT EnumMediaTypes(std::vector<TMediaType>& types) override;
    HRESULT QueryStreamConfig(std::shared_ptr<IAMStreamConfig>& config) override
    {
        auto f = FFilter.lock();
        if (!FConfig || !f)
            return E_NOINTERFACE;
        config = std::make_shared<TSimStreamConfig>(f);
        return S_OK;
    }

private:
    std::weak_ptr<TSimCameraFilter> FFilter;
    TPinDirection FDir;
    bool FConfig;
};

class TSimCameraFilter final : public IBaseFilter, public ICaptureSource, public TSimDevice::TStreamHost,
                               public std::enable_shared_from_this<TSimCameraFilter> {
public:
    explicit TSimCameraFilter(std::shared_ptr<TSimDevice> dev) : FDevice(std::move(dev)) {}
    ~TSimCameraFilter() override { StopStreaming(); }

    const TSimDeviceSpec& Spec() const { return FDevice->Spec(); }

    HRESULT EnumPins(std::vector<std::shared_ptr<IPin>>& pins) override
    {
        pins.clear();
        if (Spec().NoPins)
            return S_OK;
        if (Spec().NoOutputPin)
            pins.push_back(std::make_shared<TSimPin>(weak_from_this(), TPinDirection::Input, false));
        else
            pins.push_back(std::make_shared<TSimPin>(weak_from_this(), TPinDirection::Output, !Spec().NoStreamConfig));
        return S_OK;
    }

    void JoinFilterGraph(IFilterGraph*, const std::string&) override {}

    HRESULT SetFormat(const TMediaType& mt)
    {
        if (Spec().AlwaysFail || Spec().SetFormatFails)
            return E_FAIL;
        for (size_t i = 0; i < Spec().Formats.size(); ++i)
            if (Spec().Formats[i].MediaType() == mt) {
                if (Spec().Formats[i].SetFormatFails)
                    return E_FAIL;
                std::lock_guard<std::mutex> g(FLock);
                if (FStreaming)
                    return E_UNEXPECTED;
                FCurrent = static_cast<int>(i);
                return S_OK;
            }
        return VFW_E_INVALIDMEDIATYPE;
    }

    int CurrentIndex()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FCurrent;
    }

    TMediaType CurrentFormat() override
    {
        int i = CurrentIndex();
        if (Spec().Formats.empty())
            return TMediaType{};
        return Spec().Formats[static_cast<size_t>(i)].MediaType();
    }

    HRESULT CheckRender(const TGuid* category) override
    {
        if (Spec().AlwaysFail)
            return E_FAIL;
        if (!FDevice->Present())
            return VFW_E_DEVICE_GONE;
        if (Spec().Formats.empty())
            return VFW_E_CANNOT_CONNECT;
        bool preview = category && *category == PIN_CATEGORY_PREVIEW;
        if (preview && Spec().RenderFailsPreview)
            return VFW_E_CANNOT_CONNECT;
        if (!preview && Spec().RenderFailsCapture)
            return VFW_E_CANNOT_CONNECT;
        return S_OK;
    }

    HRESULT CheckGrabberType(const TMediaType& requested) override
    {
        if (Spec().AlwaysFail || Spec().GrabberRejectsAll)
            return VFW_E_TYPE_NOT_ACCEPTED;
        for (auto& s : Spec().GrabberRejects)
            if (s == requested.SubType)
                return VFW_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    HRESULT StartStreaming(TFrameSink sink) override
    {
        if (Spec().AlwaysFail || Spec().RunFails)
            return E_FAIL;
        if (!FDevice->Present())
            return VFW_E_DEVICE_GONE;
        StopStreaming();
        const TSimFormat& f = Spec().Formats[static_cast<size_t>(CurrentIndex())];
        {
            std::lock_guard<std::mutex> g(FSinkLock);
            FSink = std::move(sink);
            if (!FPattern || FPatternIndex != CurrentIndex()) {
                FPattern = std::make_unique<TSimPattern>(f);
                FPatternIndex = CurrentIndex();
            }
        }
        {
            std::lock_guard<std::mutex> g(FLock);
            FStreaming = true;
            FStop = false;
        }
        FDevice->NoteStreamStart();
        FDevice->Register(this);
        if (!Spec().ManualFrames && !Spec().NoFrames && f.DeliveredFps > 0)
            FThread = std::thread([this, fps = f.DeliveredFps] { StreamLoop(fps); });
        return S_OK;
    }

    void StopStreaming() override
    {
        {
            std::lock_guard<std::mutex> g(FLock);
            if (!FStreaming)
                return;
            FStop = true;
        }
        FWake.notify_all();
        if (FThread.joinable())
            FThread.join();
        FDevice->Unregister(this);
        std::lock_guard<std::mutex> g(FSinkLock);
        FSink = nullptr;
        std::lock_guard<std::mutex> g2(FLock);
        FStreaming = false;
    }

    bool Push(const uint8_t* data, size_t len, bool pattern) override
    {
        std::lock_guard<std::mutex> g(FSinkLock);
        if (!FSink)
            return false;
        if (pattern) {
            size_t n = 0;
            const uint8_t* frame = FPattern->Next(n);
            FSink(frame, n, 0.0);
        } else {
            FSink(data, len, 0.0);
        }
        return true;
    }

private:
    void StreamLoop(double fps)
    {
        using namespace std::chrono;
        const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / fps));
        auto next = steady_clock::now() + period;
        auto start = steady_clock::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(FLock);
                if (FWake.wait_until(lock, next, [this] { return FStop; }))
                    return;
            }
            auto now = steady_clock::now();
            next += period;
            if (next < now) // fell behind (a loaded machine): no burst of late frames
                next = now + period;
            if (!FDevice->Delivering())
                continue;
            std::lock_guard<std::mutex> g(FSinkLock);
            if (!FSink)
                continue;
            size_t n = 0;
            const uint8_t* frame = FPattern->Next(n);
            FSink(frame, n, duration<double>(now - start).count());
        }
    }

    std::shared_ptr<TSimDevice> FDevice;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStreaming = false;
    bool FStop = false;
    int FCurrent = 0;
    std::thread FThread;
    std::mutex FSinkLock;
    TFrameSink FSink;
    std::unique_ptr<TSimPattern> FPattern;
    int FPatternIndex = -1;
};

HRESULT TSimPin::EnumMediaTypes(std::vector<TMediaType>& types)
{
    types.clear();
    auto f = FFilter.lock();
    if (!f)
        return E_UNEXPECTED;
    for (auto& fmt : f->Spec().Formats)
        types.push_back(fmt.MediaType());
    return S_OK;
}

HRESULT TSimStreamConfig::SetFormat(const TMediaType& mt) { return FFilter->SetFormat(mt); }
HRESULT TSimStreamConfig::GetFormat(TMediaType& mt)
{
    if (FFilter->Spec().Formats.empty())
        return VFW_E_NOT_CONNECTED;
    mt = FFilter->CurrentFormat();
    return S_OK;
}
HRESULT TSimStreamConfig::GetNumberOfCapabilities(int& count)
{
    count = static_cast<int>(FFilter->Spec().Formats.size());
    return S_OK;
}
HRESULT TSimStreamConfig::GetStreamCaps(int index, TMediaType& mt)
{
    if (index < 0 || index >= static_cast<int>(FFilter->Spec().Formats.size()))
        return E_INVALIDARG;
    mt = FFilter->Spec().Formats[static_cast<size_t>(index)].MediaType();
    return S_OK;
}

// A microphone: one output pin with one PCM type; it does not stream in this backend.
class TSimMicPin final : public IPin, public IAMStreamConfig, public std::enable_shared_from_this<TSimMicPin> {
public:
    explicit TSimMicPin(const TSimDeviceSpec& s)
    {
        TWaveFormatEx wf;
        wf.nChannels = s.AudioChannels;
        wf.nSamplesPerSec = s.AudioRate;
        wf.wBitsPerSample = s.AudioBits;
        wf.nBlockAlign = static_cast<uint16_t>(s.AudioChannels * s.AudioBits / 8);
        wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
        FType.MajorType = MEDIATYPE_Audio;
        FType.SubType = MEDIASUBTYPE_PCM;
        FType.SampleSize = wf.nBlockAlign;
        FType.FormatType = FORMAT_WaveFormatEx;
        FType.Format = WaveFormatBlock(wf);
    }
    TPinDirection QueryDirection() override { return TPinDirection::Output; }
    std::string Name() override { return "Capture"; }
    HRESULT EnumMediaTypes(std::vector<TMediaType>& types) override
    {
        types = {FType};
        return S_OK;
    }
    HRESULT QueryStreamConfig(std::shared_ptr<IAMStreamConfig>& config) override
    {
        config = std::shared_ptr<IAMStreamConfig>(shared_from_this(), static_cast<IAMStreamConfig*>(this));
        return S_OK;
    }
    HRESULT SetFormat(const TMediaType& mt) override { return mt == FType ? S_OK : VFW_E_INVALIDMEDIATYPE; }
    HRESULT GetFormat(TMediaType& mt) override
    {
        mt = FType;
        return S_OK;
    }
    HRESULT GetNumberOfCapabilities(int& count) override
    {
        count = 1;
        return S_OK;
    }
    HRESULT GetStreamCaps(int index, TMediaType& mt) override
    {
        if (index != 0)
            return E_INVALIDARG;
        mt = FType;
        return S_OK;
    }

private:
    TMediaType FType;
};

class TSimMicFilter final : public IBaseFilter {
public:
    explicit TSimMicFilter(const TSimDeviceSpec& s) : FPin(std::make_shared<TSimMicPin>(s)) {}
    HRESULT EnumPins(std::vector<std::shared_ptr<IPin>>& pins) override
    {
        pins = {FPin};
        return S_OK;
    }
    void JoinFilterGraph(IFilterGraph*, const std::string&) override {}

private:
    std::shared_ptr<TSimMicPin> FPin;
};

class TSimMoniker final : public IMoniker {
public:
    TSimMoniker(std::shared_ptr<TSimDevice> d, int index) : FDevice(std::move(d)), FIndex(index) {}
    HRESULT BindToStorage(std::shared_ptr<IPropertyBag>& bag) override
    {
        bag = std::make_shared<TSimPropertyBag>(FDevice, FIndex);
        return S_OK;
    }
    HRESULT BindToFilter(std::shared_ptr<IBaseFilter>& filter) override
    {
        if (FDevice->Spec().BindFails || !FDevice->Present())
            return E_FAIL;
        FDevice->FBindCount.fetch_add(1);
        if (FDevice->Spec().Audio)
            filter = std::make_shared<TSimMicFilter>(FDevice->Spec());
        else
            filter = std::make_shared<TSimCameraFilter>(FDevice);
        return S_OK;
    }

private:
    std::shared_ptr<TSimDevice> FDevice;
    int FIndex;
};

class TSimEnumMoniker final : public IEnumMoniker {
public:
    explicit TSimEnumMoniker(std::vector<std::shared_ptr<IMoniker>> items) : FItems(std::move(items)) {}
    HRESULT Next(std::shared_ptr<IMoniker>& moniker) override
    {
        if (FPos >= FItems.size()) {
            moniker.reset();
            return S_FALSE;
        }
        moniker = FItems[FPos++];
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<IMoniker>> FItems;
    size_t FPos = 0;
};

} // namespace

// -------------------------------------------------------------------------------------
TMediaType TSimFormat::MediaType() const
{
    TMediaType mt;
    if (FormatType == FORMAT_VideoInfo2)
        mt = MakeVideoMediaType2(SubType, Width, Height, AvgTimePerFrame);
    else
        mt = MakeVideoMediaType(SubType, Width, Height, AvgTimePerFrame);
    if (FormatType == FORMAT_None) {
        mt.FormatType = FORMAT_None;
        mt.Format.clear();
    } else if (FormatType == FORMAT_WaveFormatEx) {
        mt.FormatType = FORMAT_WaveFormatEx;
        mt.Format.assign(WaveFormatExSize, 0);
    } else if (!(FormatType == FORMAT_VideoInfo) && !(FormatType == FORMAT_VideoInfo2)) {
        mt.FormatType = FormatType;
    }
    if (BlockSize >= 0)
        mt.Format.resize(static_cast<size_t>(BlockSize), 0);
    return mt;
}

TSimDevice::TSimDevice(TSimDeviceSpec spec) : FSpec(std::move(spec)) {}
TSimDevice::~TSimDevice() = default;

void TSimDevice::Unplug()
{
    std::lock_guard<std::mutex> g(FLock);
    FUnplugged = true;
}

void TSimDevice::Replug()
{
    std::lock_guard<std::mutex> g(FLock);
    FUnplugged = false;
    // A replug by hand ends any unplug window of the file, too.
    FSpec.UnplugAtMs = -1;
}

void TSimDevice::SetHidden(bool hidden)
{
    std::lock_guard<std::mutex> g(FLock);
    FHiddenNow = hidden;
}

void TSimDevice::SetFramesPaused(bool paused)
{
    std::lock_guard<std::mutex> g(FLock);
    FPaused = paused;
}

bool TSimDevice::Present()
{
    std::lock_guard<std::mutex> g(FLock);
    if (FSpec.Hidden || FHiddenNow || FUnplugged)
        return false;
    if (FSpec.UnplugAtMs >= 0 && FFirstStreamMs >= 0) {
        int64_t t = NowMs() - FFirstStreamMs;
        if (t >= FSpec.UnplugAtMs && (FSpec.ReplugAtMs < 0 || t < FSpec.ReplugAtMs))
            return false;
    }
    return true;
}

bool TSimDevice::Delivering()
{
    if (FSpec.NoFrames || !Present())
        return false;
    std::lock_guard<std::mutex> g(FLock);
    return !FPaused;
}

void TSimDevice::NoteStreamStart()
{
    std::lock_guard<std::mutex> g(FLock);
    if (FFirstStreamMs < 0)
        FFirstStreamMs = NowMs();
}

void TSimDevice::Register(TStreamHost* h)
{
    std::lock_guard<std::mutex> g(FLock);
    FHosts.push_back(h);
}

void TSimDevice::Unregister(TStreamHost* h)
{
    // Waits for a push in progress, so a filter never goes away under a pusher.
    std::lock_guard<std::mutex> p(FPushLock);
    std::lock_guard<std::mutex> g(FLock);
    FHosts.erase(std::remove(FHosts.begin(), FHosts.end(), h), FHosts.end());
}

int TSimDevice::StreamingCount()
{
    std::lock_guard<std::mutex> g(FLock);
    return static_cast<int>(FHosts.size());
}

int TSimDevice::PushFrame() { return PushFrame(std::vector<uint8_t>()); }

int TSimDevice::PushFrame(const std::vector<uint8_t>& native)
{
    std::lock_guard<std::mutex> p(FPushLock);
    std::vector<TStreamHost*> hosts;
    {
        std::lock_guard<std::mutex> g(FLock);
        hosts = FHosts;
    }
    int n = 0;
    for (auto* h : hosts)
        n += h->Push(native.data(), native.size(), native.empty()) ? 1 : 0;
    return n;
}

TSimCaptureBackend::TSimCaptureBackend() = default;
TSimCaptureBackend::~TSimCaptureBackend() = default;

std::vector<TSimFormat> TSimCaptureBackend::DefaultFormats()
{
    std::vector<TSimFormat> out;
    for (const char* f : {"YUY2 640x480 30", "YUY2 1280x720 10", "MJPG 1280x720 30", "MJPG 1920x1080 30", "RGB24 640x480 30"}) {
        TSimFormat sf;
        std::string err;
        ParseFormat(f, sf, err);
        out.push_back(sf);
    }
    return out;
}

bool TSimCaptureBackend::ParseFormat(const std::string& text, TSimFormat& out, std::string& error)
{
    std::istringstream in(text);
    std::string sub, size, fps;
    if (!(in >> sub >> size >> fps)) {
        error = "format needs: SUBTYPE WIDTHxHEIGHT FPS";
        return false;
    }
    TSimFormat f;
    if (!ParseSubType(sub, f.SubType)) {
        error = "unknown subtype: " + sub;
        return false;
    }
    size_t x = size.find('x');
    int64_t w = 0, h = 0;
    if (x == std::string::npos || !ParseInt64(size.substr(0, x), w) || !ParseInt64(size.substr(x + 1), h) || w <= 0 ||
        h == 0 || w > 16384 || h > 16384 || h < -16384) {
        error = "bad size: " + size;
        return false;
    }
    f.Width = static_cast<int32_t>(w);
    f.Height = static_cast<int32_t>(h);
    double rate = 0;
    if (!ParseDouble(fps, rate) || !UsableRate(rate)) {
        error = "bad frame rate: " + fps;
        return false;
    }
    f.AvgTimePerFrame = rate > 0 ? static_cast<int64_t>(10000000.0 / rate + 0.5) : 0;
    f.DeliveredFps = rate > 0 ? rate : 30.0;
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            error = "expected key=value: " + word;
            return false;
        }
        std::string k = Lower(word.substr(0, eq)), v = word.substr(eq + 1);
        int64_t n = 0;
        double d = 0;
        if (k == "rate" && ParseDouble(v, d) && UsableRate(d))
            f.DeliveredFps = d;
        else if (k == "avg" && ParseInt64(v, n))
            f.AvgTimePerFrame = n;
        else if (k == "block" && ParseInt64(v, n) && n >= 0 && n <= 4096)
            f.BlockSize = static_cast<int>(n);
        else if (k == "setformat" && Lower(v) == "fail")
            f.SetFormatFails = true;
        else if (k == "info" && Lower(v) == "vi")
            f.FormatType = FORMAT_VideoInfo;
        else if (k == "info" && Lower(v) == "vi2")
            f.FormatType = FORMAT_VideoInfo2;
        else if (k == "info" && Lower(v) == "none")
            f.FormatType = FORMAT_None;
        else if (k == "info" && Lower(v) == "wave")
            f.FormatType = FORMAT_WaveFormatEx;
        else {
            error = "bad format option: " + word;
            return false;
        }
    }
    out = f;
    return true;
}

std::shared_ptr<TSimCaptureBackend> TSimCaptureBackend::FromText(const std::string& text, std::string& error)
{
    auto backend = std::make_shared<TSimCaptureBackend>();
    std::vector<TSimDeviceSpec> specs;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        return nullptr;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';')
            continue;
        if (t.front() == '[') {
            if (t.back() != ']')
                return fail("bad section: " + t);
            std::string sec = Lower(Trim(t.substr(1, t.size() - 2)));
            if (sec != "camera" && sec != "microphone")
                return fail("unknown section: " + t);
            specs.emplace_back();
            specs.back().Audio = sec == "microphone";
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            return fail("expected key = value");
        if (specs.empty())
            return fail("a [camera] or [microphone] section must come first");
        std::string key = Lower(Trim(t.substr(0, eq)));
        std::string rawKey = Trim(t.substr(0, eq));
        std::string val = Trim(t.substr(eq + 1));
        TSimDeviceSpec& s = specs.back();
        int64_t n = 0;
        if (key == "name") {
            s.Name = val;
        } else if (key == "format" && s.Audio) {
            std::istringstream fin(val);
            uint32_t rate = 0, ch = 0, bits = 0;
            if (!(fin >> rate >> ch >> bits) || rate == 0 || ch == 0 || ch > 8 || (bits != 8 && bits != 16 && bits != 32))
                return fail("microphone format needs: RATE CHANNELS BITS");
            s.AudioRate = rate;
            s.AudioChannels = static_cast<uint16_t>(ch);
            s.AudioBits = static_cast<uint16_t>(bits);
        } else if (key == "format") {
            TSimFormat f;
            std::string why;
            if (!ParseFormat(val, f, why))
                return fail(why);
            s.Formats.push_back(f);
        } else if (key == "fault") {
            for (auto& sw : SplitList(Lower(val), ",")) {
                if (sw == "no-output-pin")
                    s.NoOutputPin = true;
                else if (sw == "no-pins")
                    s.NoPins = true;
                else if (sw == "no-stream-config")
                    s.NoStreamConfig = true;
                else if (sw == "setformat")
                    s.SetFormatFails = true;
                else if (sw == "render-preview")
                    s.RenderFailsPreview = true;
                else if (sw == "render-capture")
                    s.RenderFailsCapture = true;
                else if (sw == "run")
                    s.RunFails = true;
                else if (sw == "no-frames")
                    s.NoFrames = true;
                else if (sw == "hidden")
                    s.Hidden = true;
                else if (sw == "bind")
                    s.BindFails = true;
                else if (sw == "always-fail")
                    s.AlwaysFail = true;
                else
                    return fail("unknown fault: " + sw);
            }
        } else if (key == "grabber-rejects") {
            for (auto& st : SplitList(val, ",")) {
                TGuid g;
                if (Lower(st) == "all")
                    s.GrabberRejectsAll = true;
                else if (ParseSubType(st, g))
                    s.GrabberRejects.push_back(g);
                else
                    return fail("unknown subtype: " + st);
            }
        } else if (key == "frames") {
            if (Lower(val) != "manual" && Lower(val) != "auto")
                return fail("frames is manual or auto");
            s.ManualFrames = Lower(val) == "manual";
        } else if (key == "unplug-at" && ParseInt64(val, n) && n >= 0) {
            s.UnplugAtMs = n;
        } else if (key == "replug-at" && ParseInt64(val, n) && n >= 0) {
            s.ReplugAtMs = n;
        } else if (key.rfind("prop.", 0) == 0 && key.size() > 5) {
            s.Properties[rawKey.substr(5)] = val;
        } else {
            return fail("unknown or bad key: " + rawKey);
        }
    }
    for (auto& s : specs) {
        if (s.Name.empty() && !specs.empty())
            return fail("a device without name");
        if (!s.Audio && s.Formats.empty())
            s.Formats = DefaultFormats();
        backend->AddDevice(s);
    }
    return backend;
}

std::shared_ptr<TSimCaptureBackend> TSimCaptureBackend::FromFile(const std::string& path, std::string& error)
{
    if (path == "default")
        return Defaults();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path;
        return nullptr;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return FromText(ss.str(), error);
}

std::shared_ptr<TSimCaptureBackend> TSimCaptureBackend::Defaults()
{
    std::string err;
    return FromText("[camera]\nname = Orvel Virtual Camera\n"
                    "[camera]\nname = Orvel Failing Camera\nfault = always-fail\n"
                    "[microphone]\nname = Orvel Virtual Microphone\n",
                    err);
}

std::shared_ptr<TSimDevice> TSimCaptureBackend::AddDevice(const TSimDeviceSpec& spec)
{
    auto d = std::make_shared<TSimDevice>(spec);
    std::lock_guard<std::mutex> g(FLock);
    FDevices.push_back(d);
    return d;
}

std::shared_ptr<TSimDevice> TSimCaptureBackend::Device(const std::string& name, int occurrence)
{
    std::lock_guard<std::mutex> g(FLock);
    for (auto& d : FDevices)
        if (d->Name() == name && occurrence-- == 0)
            return d;
    return nullptr;
}

HRESULT TSimCaptureBackend::CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e)
{
    e.reset();
    if (FailEnumerator)
        return E_FAIL;
    bool audio = category == CLSID_AudioInputDeviceCategory;
    if (!audio && !(category == CLSID_VideoInputDeviceCategory))
        return E_INVALIDARG;
    std::vector<std::shared_ptr<TSimDevice>> devices;
    {
        std::lock_guard<std::mutex> g(FLock);
        devices = FDevices;
    }
    std::vector<std::shared_ptr<IMoniker>> items;
    int index = 0;
    for (auto& d : devices) {
        if (d->Spec().Audio != audio)
            continue;
        ++index;
        if (d->Present())
            items.push_back(std::make_shared<TSimMoniker>(d, index - 1));
    }
    if (items.empty())
        return S_FALSE;
    e = std::make_shared<TSimEnumMoniker>(std::move(items));
    return S_OK;
}

HRESULT TSimCaptureBackend::CreateFilterGraph(std::shared_ptr<IGraphBuilder>& graph)
{
    return FailFilterGraph ? E_FAIL : ICaptureBackend::CreateFilterGraph(graph);
}
HRESULT TSimCaptureBackend::CreateCaptureGraphBuilder(std::shared_ptr<ICaptureGraphBuilder2>& builder)
{
    return FailCaptureGraphBuilder ? E_FAIL : ICaptureBackend::CreateCaptureGraphBuilder(builder);
}
HRESULT TSimCaptureBackend::CreateSampleGrabber(std::shared_ptr<ISampleGrabber>& grabber)
{
    return FailSampleGrabber ? E_FAIL : ICaptureBackend::CreateSampleGrabber(grabber);
}
HRESULT TSimCaptureBackend::CreateNullRenderer(std::shared_ptr<IBaseFilter>& renderer)
{
    return FailNullRenderer ? E_FAIL : ICaptureBackend::CreateNullRenderer(renderer);
}

} // namespace orvel

#include "platform/capture/CaptureTypes.h"

#include <cstdio>

namespace orvel {

uint32_t FourCCOfSubType(const TGuid& subtype)
{
    TGuid probe = SubTypeFromFourCC(subtype.Data1);
    return probe == subtype ? subtype.Data1 : 0;
}

std::string FourCCText(uint32_t fourcc)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

namespace {
template <class T>
bool ReadBlock(const TMediaType& mt, const TGuid& type, T& out)
{
    if (!(mt.FormatType == type) || mt.Format.size() < sizeof(T))
        return false;
    std::memcpy(&out, mt.Format.data(), sizeof(T));
    return true;
}

template <class T>
std::vector<uint8_t> Block(const T& v, size_t size = sizeof(T))
{
    std::vector<uint8_t> b(size);
    std::memcpy(b.data(), static_cast<const void*>(&v), size);
    return b;
}

TBitmapInfoHeader MakeBmi(const TGuid& subtype, int32_t width, int32_t height)
{
    TBitmapInfoHeader bmi;
    bmi.biWidth = width;
    bmi.biHeight = height;
    bmi.biBitCount = BitCountOfSubType(subtype);
    bool rgb = subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_RGB32;
    bmi.biCompression = rgb ? 0 : FourCCOfSubType(subtype);
    int64_t h = height < 0 ? -int64_t(height) : height;
    if (subtype == MEDIASUBTYPE_RGB24)
        bmi.biSizeImage = static_cast<uint32_t>(Rgb24Stride(width) * h);
    else
        bmi.biSizeImage = static_cast<uint32_t>(int64_t(width) * h * bmi.biBitCount / 8);
    return bmi;
}
} // namespace

bool ReadVideoInfo(const TMediaType& mt, TVideoInfoHeader& out) { return ReadBlock(mt, FORMAT_VideoInfo, out); }
bool ReadVideoInfo2(const TMediaType& mt, TVideoInfoHeader2& out) { return ReadBlock(mt, FORMAT_VideoInfo2, out); }

bool ReadWaveFormat(const TMediaType& mt, TWaveFormatEx& out)
{
    if (!(mt.FormatType == FORMAT_WaveFormatEx) || mt.Format.size() < WaveFormatExSize)
        return false;
    std::memcpy(static_cast<void*>(&out), mt.Format.data(), WaveFormatExSize);
    return true;
}

bool ReadVideoFormat(const TMediaType& mt, TBitmapInfoHeader& bmi, int64_t& avgTimePerFrame)
{
    TVideoInfoHeader vih;
    if (ReadVideoInfo(mt, vih)) {
        bmi = vih.bmiHeader;
        avgTimePerFrame = vih.AvgTimePerFrame;
        return true;
    }
    TVideoInfoHeader2 vih2;
    if (ReadVideoInfo2(mt, vih2)) {
        bmi = vih2.bmiHeader;
        avgTimePerFrame = vih2.AvgTimePerFrame;
        return true;
    }
    return false;
}

std::vector<uint8_t> VideoInfoBlock(const TVideoInfoHeader& vih) { return Block(vih); }
std::vector<uint8_t> VideoInfo2Block(const TVideoInfoHeader2& vih) { return Block(vih); }
std::vector<uint8_t> WaveFormatBlock(const TWaveFormatEx& wf) { return Block(wf, WaveFormatExSize); }

uint16_t BitCountOfSubType(const TGuid& subtype)
{
    if (subtype == MEDIASUBTYPE_YUY2 || subtype == MEDIASUBTYPE_UYVY)
        return 16;
    if (subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_MJPG)
        return 24;
    if (subtype == MEDIASUBTYPE_RGB32)
        return 32;
    if (subtype == MEDIASUBTYPE_NV12 || subtype == MEDIASUBTYPE_I420)
        return 12;
    return 0;
}

TMediaType MakeVideoMediaType(const TGuid& subtype, int32_t width, int32_t height, int64_t avgTimePerFrame)
{
    TVideoInfoHeader vih;
    vih.AvgTimePerFrame = avgTimePerFrame;
    vih.bmiHeader = MakeBmi(subtype, width, height);
    TMediaType mt;
    mt.MajorType = MEDIATYPE_Video;
    mt.SubType = subtype;
    mt.FixedSizeSamples = !(subtype == MEDIASUBTYPE_MJPG);
    mt.TemporalCompression = false;
    mt.SampleSize = vih.bmiHeader.biSizeImage;
    mt.FormatType = FORMAT_VideoInfo;
    mt.Format = VideoInfoBlock(vih);
    return mt;
}

TMediaType MakeVideoMediaType2(const TGuid& subtype, int32_t width, int32_t height, int64_t avgTimePerFrame)
{
    TVideoInfoHeader2 vih;
    vih.AvgTimePerFrame = avgTimePerFrame;
    vih.dwPictAspectRatioX = static_cast<uint32_t>(width);
    vih.dwPictAspectRatioY = static_cast<uint32_t>(height < 0 ? -height : height);
    vih.bmiHeader = MakeBmi(subtype, width, height);
    TMediaType mt = MakeVideoMediaType(subtype, width, height, avgTimePerFrame);
    mt.FormatType = FORMAT_VideoInfo2;
    mt.Format = VideoInfo2Block(vih);
    return mt;
}

std::string GuidName(const TGuid& g)
{
    struct TNamed {
        const TGuid* Id;
        const char* Name;
    };
    static const TNamed names[] = {
        {&MEDIATYPE_Video, "Video"},          {&MEDIATYPE_Audio, "Audio"},         {&MEDIASUBTYPE_RGB24, "RGB24"},
        {&MEDIASUBTYPE_RGB32, "RGB32"},       {&MEDIASUBTYPE_PCM, "PCM"},          {&FORMAT_None, "None"},
        {&FORMAT_VideoInfo, "VideoInfo"},     {&FORMAT_VideoInfo2, "VideoInfo2"}, {&FORMAT_WaveFormatEx, "WaveFormatEx"},
        {&PIN_CATEGORY_CAPTURE, "Capture"},   {&PIN_CATEGORY_PREVIEW, "Preview"},
    };
    for (const auto& n : names)
        if (*n.Id == g)
            return n.Name;
    if (g.IsNull())
        return "GUID_NULL";
    if (uint32_t cc = FourCCOfSubType(g))
        return FourCCText(cc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string DescribeMediaType(const TMediaType& mt)
{
    std::string s = "MajorType: " + GuidName(mt.MajorType) + ", SubType: " + GuidName(mt.SubType) +
                     ", FormatType: " + GuidName(mt.FormatType);
    TBitmapInfoHeader bmi;
    int64_t avg = 0;
    if (mt.MajorType == MEDIATYPE_Video && ReadVideoFormat(mt, bmi, avg)) {
        std::string comp = bmi.biCompression == 0 ? std::string("RGB") : FourCCText(bmi.biCompression);
        char buf[160];
        if (avg > 0)
            std::snprintf(buf, sizeof buf, ", %s %dx%d, %u bits, %.2f fps", comp.c_str(), bmi.biWidth, bmi.biHeight,
                          unsigned(bmi.biBitCount), 10000000.0 / double(avg));
        else
            std::snprintf(buf, sizeof buf, ", %s %dx%d, %u bits", comp.c_str(), bmi.biWidth, bmi.biHeight,
                          unsigned(bmi.biBitCount));
        s += buf;
    }
    TWaveFormatEx wf;
    if (mt.MajorType == MEDIATYPE_Audio && ReadWaveFormat(mt, wf)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, ", %u Hz, %u channels, %u bits", unsigned(wf.nSamplesPerSec), unsigned(wf.nChannels),
                      unsigned(wf.wBitsPerSample));
        s += buf;
    }
    return s;
}

} // namespace orvel

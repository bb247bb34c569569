// Value types of the capture platform layer: result codes, ids, media types and the
// video format blocks, in the shape the camera logic expects of a capture graph.
//
// The format blocks are byte arrays with a fixed layout that we define here:
//   TVideoInfoHeader   88 bytes  (source/target rects, bit rates, AvgTimePerFrame at 40,
//                                 bitmap header at 48)
//   TVideoInfoHeader2 112 bytes  (as above plus interlace/aspect/control words, bitmap
//                                 header at 72)
//   TBitmapInfoHeader  40 bytes  (width, signed height: positive = bottom-up rows)
//   TWaveFormatEx      18 bytes  (audio)
// AvgTimePerFrame is in 100 ns units. Read a block with ReadVideoInfo / ReadVideoInfo2,
// which check the size, never by casting the bytes.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvel {

// HRESULT-style results: 0 and other non-negative values are success.
using HRESULT = int32_t;
constexpr HRESULT HResult(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HResult(0x80004002u);
constexpr HRESULT E_POINTER = HResult(0x80004003u);
constexpr HRESULT E_FAIL = HResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HResult(0x8000FFFFu);
constexpr HRESULT E_INVALIDARG = HResult(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = HResult(0x8007000Eu);
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = HResult(0x80040200u);
constexpr HRESULT VFW_E_NOT_CONNECTED = HResult(0x80040209u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = HResult(0x80040217u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = HResult(0x8004022Au);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = HResult(0x8004025Fu);
constexpr HRESULT VFW_E_DEVICE_GONE = HResult(0x80040283u); // ours: the device was unplugged
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// A 128-bit id, compared as bytes.
struct TGuid {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    friend bool operator==(const TGuid& a, const TGuid& b)
    {
        return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
               std::memcmp(a.Data4, b.Data4, 8) == 0;
    }
    bool IsNull() const { return *this == TGuid{}; }
};

constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// Our ids: pixel layouts carry their four-character code in Data1 over one fixed tail,
// so a subtype can be made from any code a device reports.
constexpr TGuid OrvelGuid(uint32_t d1, uint16_t d2)
{
    return TGuid{d1, d2, 0x4f52, {'O', 'R', 'V', 'E', 'L', 'C', 'A', 'P'}};
}
constexpr TGuid SubTypeFromFourCC(uint32_t fourcc) { return OrvelGuid(fourcc, 0x0010); }
uint32_t FourCCOfSubType(const TGuid& subtype); // 0 when not a four-character subtype
std::string FourCCText(uint32_t fourcc);

// Device categories.
inline constexpr TGuid CLSID_VideoInputDeviceCategory = OrvelGuid(0x00000001, 0x0001);
inline constexpr TGuid CLSID_AudioInputDeviceCategory = OrvelGuid(0x00000002, 0x0001);
// Major types.
inline constexpr TGuid MEDIATYPE_Video = OrvelGuid(FourCC('v', 'i', 'd', 's'), 0x0002);
inline constexpr TGuid MEDIATYPE_Audio = OrvelGuid(FourCC('a', 'u', 'd', 's'), 0x0002);
// Subtypes.
inline constexpr TGuid MEDIASUBTYPE_YUY2 = SubTypeFromFourCC(FourCC('Y', 'U', 'Y', '2'));
inline constexpr TGuid MEDIASUBTYPE_MJPG = SubTypeFromFourCC(FourCC('M', 'J', 'P', 'G'));
inline constexpr TGuid MEDIASUBTYPE_NV12 = SubTypeFromFourCC(FourCC('N', 'V', '1', '2'));
inline constexpr TGuid MEDIASUBTYPE_I420 = SubTypeFromFourCC(FourCC('I', '4', '2', '0'));
inline constexpr TGuid MEDIASUBTYPE_UYVY = SubTypeFromFourCC(FourCC('U', 'Y', 'V', 'Y'));
// Uncompressed RGB: bottom-up B,G,R rows padded to 4 bytes (compression 0 in the header).
inline constexpr TGuid MEDIASUBTYPE_RGB24 = SubTypeFromFourCC(FourCC('R', 'G', 'B', '3'));
inline constexpr TGuid MEDIASUBTYPE_RGB32 = SubTypeFromFourCC(FourCC('R', 'G', 'B', '4'));
inline constexpr TGuid MEDIASUBTYPE_PCM = OrvelGuid(0x00000001, 0x0003);
// Format types.
inline constexpr TGuid FORMAT_None = OrvelGuid(0x00000000, 0x0004);
inline constexpr TGuid FORMAT_VideoInfo = OrvelGuid(0x00000001, 0x0004);
inline constexpr TGuid FORMAT_VideoInfo2 = OrvelGuid(0x00000002, 0x0004);
inline constexpr TGuid FORMAT_WaveFormatEx = OrvelGuid(0x00000003, 0x0004);
// Pin categories for RenderStream.
inline constexpr TGuid PIN_CATEGORY_CAPTURE = OrvelGuid(0x00000001, 0x0005);
inline constexpr TGuid PIN_CATEGORY_PREVIEW = OrvelGuid(0x00000002, 0x0005);

struct TRect32 {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct TBitmapInfoHeader {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0; // > 0: bottom-up rows; < 0: top-down
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0; // 0 = uncompressed RGB, else a four-character code
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
static_assert(sizeof(TBitmapInfoHeader) == 40);

struct TVideoInfoHeader {
    TRect32 rcSource;
    TRect32 rcTarget;
    uint32_t dwBitRate = 0;
    uint32_t dwBitErrorRate = 0;
    int64_t AvgTimePerFrame = 0; // 100 ns units
    TBitmapInfoHeader bmiHeader;
};
static_assert(sizeof(TVideoInfoHeader) == 88);

struct TVideoInfoHeader2 {
    TRect32 rcSource;
    TRect32 rcTarget;
    uint32_t dwBitRate = 0;
    uint32_t dwBitErrorRate = 0;
    int64_t AvgTimePerFrame = 0;
    uint32_t dwInterlaceFlags = 0;
    uint32_t dwCopyProtectFlags = 0;
    uint32_t dwPictAspectRatioX = 0;
    uint32_t dwPictAspectRatioY = 0;
    uint32_t dwControlFlags = 0;
    uint32_t dwReserved2 = 0;
    TBitmapInfoHeader bmiHeader;
};
static_assert(sizeof(TVideoInfoHeader2) == 112);

struct TWaveFormatEx {
    uint16_t wFormatTag = 1; // PCM
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;
};
constexpr size_t WaveFormatExSize = 18; // the packed size of the block

// One media type (AM_MEDIA_TYPE in spirit). The format block is owned by the value.
struct TMediaType {
    TGuid MajorType;
    TGuid SubType;
    bool FixedSizeSamples = true;
    bool TemporalCompression = false;
    uint32_t SampleSize = 0;
    TGuid FormatType;
    std::vector<uint8_t> Format;

    friend bool operator==(const TMediaType&, const TMediaType&) = default;
};

// Block readers: false (and out untouched) when the format type differs or the block is
// shorter than the header.
bool ReadVideoInfo(const TMediaType& mt, TVideoInfoHeader& out);
bool ReadVideoInfo2(const TMediaType& mt, TVideoInfoHeader2& out);
// Either header's bitmap header and frame time; false when neither is whole.
bool ReadVideoFormat(const TMediaType& mt, TBitmapInfoHeader& bmi, int64_t& avgTimePerFrame);
bool ReadWaveFormat(const TMediaType& mt, TWaveFormatEx& out);

std::vector<uint8_t> VideoInfoBlock(const TVideoInfoHeader& vih);
std::vector<uint8_t> VideoInfo2Block(const TVideoInfoHeader2& vih);
std::vector<uint8_t> WaveFormatBlock(const TWaveFormatEx& wf);

// A video media type with a VideoInfo block: subtype, size (signed height), bits per
// pixel and frame time. The compression code is the subtype's four-character code, or
// 0 for RGB.
TMediaType MakeVideoMediaType(const TGuid& subtype, int32_t width, int32_t height, int64_t avgTimePerFrame);
// The same with a VideoInfo2 block.
TMediaType MakeVideoMediaType2(const TGuid& subtype, int32_t width, int32_t height, int64_t avgTimePerFrame);

// Bits per pixel of a subtype (YUY2 16, RGB24 24, RGB32 32, NV12/I420 12, MJPG 24, else 0).
uint16_t BitCountOfSubType(const TGuid& subtype);
// Bytes of one RGB24 row: 3 * width rounded up to a multiple of 4.
constexpr int64_t Rgb24Stride(int64_t width) { return (3 * width + 3) & ~int64_t(3); }

// Readable one-line summary: major type, subtype, format type and, for video, the
// compression, width x height, bit depth and frame rate.
std::string DescribeMediaType(const TMediaType& mt);
std::string GuidName(const TGuid& g);

} // namespace orvel

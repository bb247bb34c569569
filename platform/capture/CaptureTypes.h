// Value types of the capture layer: pixel layouts by four-character code, one format of a
// device, typed capture errors and one delivered frame.
//
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvel {

constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
// The code as four printable characters ('?' for the others).
std::string FourCCText(uint32_t fourcc);

// The layouts the camera understands. RGB24 is B,G,R per pixel with rows padded to 4 bytes,
// RGB32 B,G,R,X; for both the format says whether the bottom row comes first.
inline constexpr uint32_t PixelYUY2 = FourCC('Y', 'U', 'Y', '2');
inline constexpr uint32_t PixelUYVY = FourCC('U', 'Y', 'V', 'Y');
inline constexpr uint32_t PixelMJPG = FourCC('M', 'J', 'P', 'G');
inline constexpr uint32_t PixelNV12 = FourCC('N', 'V', '1', '2');
inline constexpr uint32_t PixelI420 = FourCC('I', '4', '2', '0');
inline constexpr uint32_t PixelRGB24 = FourCC('R', 'G', 'B', '3');
inline constexpr uint32_t PixelRGB32 = FourCC('R', 'G', 'B', '4');

enum class TCaptureKind { Video, Audio };

// One format a device offers. A device's formats are a list; a format is named by its
// position in that list (the format index), which stays what the device reported.
struct TCaptureFormat {
    uint32_t PixelFormat = 0;     // four-character code (video)
    int32_t Width = 0;
    int32_t Height = 0;           // always positive
    bool BottomUp = false;        // RGB layouts: bottom row first
    uint32_t IntervalNum = 0;     // frame interval in seconds as a fraction; 0/0: not said
    uint32_t IntervalDen = 0;
    // Audio formats.
    uint32_t SampleRate = 0;
    uint16_t Channels = 0;
    uint16_t Bits = 0;

    // Frames per second the device announces; 30.0 when it names no interval.
    double FrameRate() const;
    // One readable line: layout, size, rate (or the sample format of audio).
    std::string Description() const;

    friend bool operator==(const TCaptureFormat&, const TCaptureFormat&) = default;
};

// A format with an interval made from a rate (0: none).
TCaptureFormat MakeVideoFormat(uint32_t pixelFormat, int32_t width, int32_t height, double fps, bool bottomUp = false);

// What went wrong at a capture call; decisions are made on Code, Text is for people.
enum class TCaptureErrc {
    None,
    NotFound,       // no such device (gone, or never there)
    Busy,           // another stream holds the device
    FormatRejected, // the device does not take this format
    StartFailed,    // the device would not start streaming
    Unsupported,    // the device cannot do this at all (a microphone asked for frames)
    DeviceLost,     // streaming stopped because the device went away
};

struct TCaptureError {
    TCaptureErrc Code = TCaptureErrc::None;
    std::string Text;

    explicit operator bool() const { return Code != TCaptureErrc::None; }
};

// One frame in the device's own layout; Data is valid only during the sink's call.
struct TCaptureFrame {
    const uint8_t* Data = nullptr;
    size_t Length = 0;
    // steady clock, microseconds: when the device's thread took the frame
    int64_t CaptureTimeUs = 0;
};

// Bytes of one RGB24 row: 3 * width rounded up to a multiple of 4.
constexpr int64_t Rgb24Stride(int64_t width) { return (3 * width + 3) & ~int64_t(3); }
// Bytes of one raw frame in a layout (RGB rows padded to 4); 0 for MJPG and unknown codes.
size_t RawFrameSize(uint32_t pixelFormat, int width, int height);

} // namespace orvel

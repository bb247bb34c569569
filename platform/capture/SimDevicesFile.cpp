/*
 * Turns the devices text into device specs. ParseSimDevices reads line by line: a section header
 * starts a new spec, and each key = value line after it goes through ParseDeviceLine into the
 * newest spec, with camera formats passing on to ParseSimFormat and its options. The first bad
 * line ends the parse with a message. Results gather in locals and reach the caller only on
 * success, so a failed parse leaves the caller's list and flag as they were.
 */
#include "platform/capture/SimDevicesFile.h"

#include <stdexcept>

#include <sstream>

#include "platform/base/AsciiText.h"

namespace orvel {

namespace {

// Items are trimmed and empty ones dropped, so "start, ,open" gives two items and an empty text
// gives none.
std::vector<std::string> SplitList(std::string_view s, char sep)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find(sep, i);
        if (j == std::string_view::npos)
            j = s.size();
        std::string_view item = TrimAscii(s.substr(i, j - i));
        if (!item.empty())
            out.emplace_back(item);
        i = j + 1;
    }
    return out;
}

// RGB24 and RGB32 need their own cases because their codes are not spelled like their names. Any
// other word of four characters is taken as a code, upper-cased first so that yuy2 equals YUY2; it
// is not compared with the known layouts.
bool ParsePixelFormat(const std::string& text, uint32_t& out)
{
    const std::string u = ToUpperAscii(text);
    if (u == "RGB24") {
        out = PixelRGB24;
        return true;
    }
    if (u == "RGB32") {
        out = PixelRGB32;
        return true;
    }
    if (u.size() != 4)
        return false;
    out = FourCC(u[0], u[1], u[2], u[3]);
    return true;
}

bool ParseInt64(const std::string& s, int64_t& v)
{
    try {
        size_t pos = 0;
        // Base 0 reads prefixes too: "0x10" is 16 and "010" is 8. The position check below refuses
        // trailing text, so "640p" fails although 640 was read; v counts only when the result is
        // true.
        v = std::stoll(s, &pos, 0);
        return pos == s.size();
    } catch (const std::invalid_argument&) { // no number at all
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

bool ParseDouble(const std::string& s, double& v)
{
    try {
        size_t pos = 0;
        // This also accepts "inf" and "nan"; callers put the value through UsableRate to refuse
        // them.
        v = std::stod(s, &pos);
        return pos == s.size();
    } catch (const std::invalid_argument&) { // no number at all
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// A frame rate of the file: 0, or 0.01 to 1000 frames per second. Anything else (inf,
// nan, a rate so small that no clock holds its frame time) is refused.
bool UsableRate(double r) { return r == 0 || (r >= 0.01 && r <= 1000); }

// The words of "fault = ..." and the switch each sets.
struct TFaultWord {
    const char* Word;
    bool TSimDeviceSpec::*Switch;
};
constexpr TFaultWord kFaults[] = {
    {"setformat", &TSimDeviceSpec::SetFormatFails},
    {"start", &TSimDeviceSpec::StartFails},
    {"no-frames", &TSimDeviceSpec::NoFrames},
    {"hidden", &TSimDeviceSpec::Hidden},
    {"open", &TSimDeviceSpec::OpenFails},
    {"always-fail", &TSimDeviceSpec::AlwaysFail},
};

// A known key with an unusable value falls through to the same false as an unknown key, and the
// caller reports the whole word.
bool ParseFormatOption(const std::string& key, const std::string& value, TSimFormat& f)
{
    int64_t n = 0;
    double d = 0;
    if (key == "rate" && ParseDouble(value, d) && UsableRate(d)) {
        // Changes only what is delivered, not the announced interval: "30 rate=15" announces 30
        // and delivers 15. A value of 0 here means no frames at all, unlike 0 in the FPS field.
        f.DeliveredFps = d;
        return true;
    }
    // Zero is the one value accepted; it makes the format announce no interval while the delivered
    // rate stays.
    if (key == "interval" && ParseInt64(value, n) && n == 0) {
        f.Format.IntervalNum = 0;
        f.Format.IntervalDen = 0;
        return true;
    }
    if (key == "setformat" && EqualsNoCaseAscii(value, "fail")) {
        f.SetFormatFails = true;
        return true;
    }
    return false;
}

// One "key = value" line of a device section; false and a message when it is not right.
bool ParseDeviceLine(const std::string& rawKey, const std::string& val, TSimDeviceSpec& s, std::string& error)
{
    const std::string key = ToLowerAscii(rawKey);
    int64_t n = 0;
    if (key == "name") {
        s.Name = val;
    } else if (key == "format" && s.Audio) {
        std::istringstream fin(val);
        uint32_t rate = 0, ch = 0, bits = 0;
        if (!(fin >> rate >> ch >> bits) || rate == 0 || ch == 0 || ch > 8 || (bits != 8 && bits != 16 && bits != 32)) {
            error = "microphone format needs: RATE CHANNELS BITS";
            return false;
        }
        s.AudioRate = rate;
        s.AudioChannels = static_cast<uint16_t>(ch);
        s.AudioBits = static_cast<uint16_t>(bits);
    } else if (key == "format") {
        TSimFormat f;
        if (!ParseSimFormat(val, f, error))
            return false;
        s.Formats.push_back(f);
    } else if (key == "fault") {
        // Words only switch faults on, so several fault lines add up and none can clear an earlier
        // one.
        for (const std::string& word : SplitList(ToLowerAscii(val), ',')) {
            const TFaultWord* hit = nullptr;
            for (const TFaultWord& fw : kFaults)
                if (word == fw.Word)
                    hit = &fw;
            if (!hit) {
                error = "unknown fault: " + word;
                return false;
            }
            s.*(hit->Switch) = true;
        }
    } else if (key == "frames") {
        if (!EqualsNoCaseAscii(val, "manual") && !EqualsNoCaseAscii(val, "auto")) {
            error = "frames is manual or auto";
            return false;
        }
        s.ManualFrames = EqualsNoCaseAscii(val, "manual");
    } else if (key == "unplug-at" && ParseInt64(val, n) && n >= 0) {
        s.UnplugAtMs = n;
    } else if (key == "replug-at" && ParseInt64(val, n) && n >= 0) {
        s.ReplugAtMs = n;
    } else if (key == "pattern" && (val == "testsrc" || val == "red" || val == "green" || val == "blue")) {
        s.Pattern = val;
    } else if (key == "path" && !val.empty()) {
        s.Path = val;
    } else {
        error = "unknown or bad key: " + rawKey;
        return false;
    }
    return true;
}

} // namespace

std::vector<TSimFormat> DefaultSimFormats()
{
    std::vector<TSimFormat> out;
    for (const char* f : {"YUY2 640x480 30", "YUY2 1280x720 10", "MJPG 1280x720 30", "MJPG 1920x1080 30", "RGB24 640x480 30"}) {
        TSimFormat sf;
        std::string err;
        // The result is not looked at, so each text in this list has to be well-formed; a bad one
        // would add an empty format.
        ParseSimFormat(f, sf, err);
        out.push_back(sf);
    }
    return out;
}

bool ParseSimFormat(const std::string& text, TSimFormat& out, std::string& error)
{
    std::istringstream in(text);
    std::string sub, size, fps;
    if (!(in >> sub >> size >> fps)) {
        error = "format needs: SUBTYPE WIDTHxHEIGHT FPS";
        return false;
    }
    TSimFormat f;
    uint32_t pf = 0;
    if (!ParsePixelFormat(sub, pf)) {
        error = "unknown pixel format: " + sub;
        return false;
    }
    // Split at the first lower-case x, so "640X480" is refused and a width cannot be written in
    // hexadecimal.
    size_t x = size.find('x');
    int64_t w = 0, h = 0;
    // Width must be positive, but height may be negative: the sign carries the row order and is
    // removed when the format is made.
    if (x == std::string::npos || !ParseInt64(size.substr(0, x), w) || !ParseInt64(size.substr(x + 1), h) || w <= 0 ||
        h == 0 || w > 16384 || h > 16384 || h < -16384) {
        error = "bad size: " + size;
        return false;
    }
    double rate = 0;
    if (!ParseDouble(fps, rate) || !UsableRate(rate)) {
        error = "bad frame rate: " + fps;
        return false;
    }
    const bool rgb = pf == PixelRGB24 || pf == PixelRGB32;
    // For RGB a positive height means bottom row first: "RGB24 640x480 30" is bottom-up and "RGB24
    // 640x-480 30" is top-down. Other layouts are never marked bottom-up, whatever the sign.
    f.Format = MakeVideoFormat(pf, static_cast<int32_t>(w < 0 ? -w : w), static_cast<int32_t>(h < 0 ? -h : h), rate,
                               rgb && h > 0);
    // A rate of 0 announces no interval, yet frames still come at 30 per second unless a rate
    // option follows.
    f.DeliveredFps = rate > 0 ? rate : 30.0;
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            error = "expected key=value: " + word;
            return false;
        }
        if (!ParseFormatOption(ToLowerAscii(word.substr(0, eq)), word.substr(eq + 1), f)) {
            error = "bad format option: " + word;
            return false;
        }
    }
    // Written only here, so the caller's format is untouched after any error.
    out = f;
    return true;
}

bool ParseSimDevices(const std::string& text, std::vector<TSimDeviceSpec>& devices, std::string& error,
                     bool* systemDevices)
{
    std::vector<TSimDeviceSpec> specs;
    bool system = true;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Returns false in every case, so a caller can set the message and leave in one statement.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string t(TrimAscii(line));
        if (t.empty() || t[0] == '#' || t[0] == ';')
            continue;
        if (t.front() == '[') {
            // A lone "[" fails here, so the text below has at least two characters and the length
            // minus 2 cannot wrap.
            if (t.back() != ']')
                return fail("bad section: " + t);
            const std::string sec = ToLowerAscii(TrimAscii(std::string_view(t).substr(1, t.size() - 2)));
            if (sec != "camera" && sec != "microphone")
                return fail("unknown section: " + t);
            specs.emplace_back();
            specs.back().Audio = sec == "microphone";
            continue;
        }
        // Only the first equals sign splits the line, so "format = YUY2 640x480 30 rate=15" keeps
        // its option within the value.
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            return fail("expected key = value");
        // After the first section this branch is closed, and system-devices is then refused as a
        // bad device key.
        if (specs.empty()) {
            // The one setting of the whole file, before the first device.
            const std::string key = ToLowerAscii(TrimAscii(std::string_view(t).substr(0, eq)));
            const std::string value = ToLowerAscii(TrimAscii(std::string_view(t).substr(eq + 1)));
            if (key != "system-devices")
                return fail("a [camera] or [microphone] section must come first");
            if (value != "on" && value != "off")
                return fail("system-devices must be on or off, not \"" + value + "\"");
            system = value == "on";
            continue;
        }
        std::string why;
        if (!ParseDeviceLine(std::string(TrimAscii(std::string_view(t).substr(0, eq))),
                             std::string(TrimAscii(std::string_view(t).substr(eq + 1))), specs.back(), why))
            return fail(why);
    }
    // Name and formats may stand on any line of their section, so their absence is known only
    // after the whole text is read. A microphone without a format line keeps the spec's own audio
    // values.
    for (auto& s : specs) {
        if (s.Name.empty())
            return fail("a device without name");
        if (!s.Audio && s.Formats.empty())
            s.Formats = DefaultSimFormats();
    }
    devices = std::move(specs);
    if (systemDevices)
        *systemDevices = system;
    return true;
}

} // namespace orvel

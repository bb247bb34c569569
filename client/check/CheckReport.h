// The desk check's report: sections of measured items, each with its result and, where
// it fails, the reason and what to do; rendered as text for a person or as one JSON
// object (the shape is versioned and documented in docs/DESKS.md). Also the check's
// command line.
//
// Plain values; built by the check on one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

enum class TCheckStatus { Ok, Warn, Fail, Skip };
const char* CheckStatusName(TCheckStatus s);

struct TCheckItem {
    std::string Name;
    TCheckStatus Status = TCheckStatus::Ok;
    // Needed for a screen push with sound: a failure of this item makes the exit code 1.
    bool Needed = false;
    std::string Value;  // the measured result, one line
    std::string Reason; // why it failed or warns
    std::string Action; // what to do about it
    nlohmann::json Data = nlohmann::json::object(); // the measurements, for the JSON form
};

struct TCheckSection {
    std::string Id;    // "session", "browser", "cameras", ...
    std::string Title;
    std::vector<TCheckItem> Items;
    int DurationMs = 0;

    TCheckItem& Add(TCheckItem item);
    // The worst status of its items (Ok when it has none).
    TCheckStatus Status() const;
};

struct TCheckReport {
    static constexpr int KFormatVersion = 1;
    std::string Program;      // "OrvelTeacher 1.0.0.0"
    std::string DebugLog;     // the debug log file, or empty
    std::vector<TCheckSection> Sections;
    int DurationMs = 0;

    // 0: a screen push with sound could work; 1: something it needs failed.
    int ExitCode() const;
    std::string Text() const;
    nlohmann::json Json() const;
};

struct TCheckOptions {
    bool Json = false;
    std::string PushUrl; // empty: no test push
};

// Whether the command line asks for the desk check (any argument is "--check").
bool IsDeskCheckCommand(int argc, const char* const* argv);
// Milliseconds since `start`, for the sections' measured times.
int MsSince(std::chrono::steady_clock::time_point start);
// "12.3 ms", "-9.0 dB": one decimal and the unit.
std::string OneDecimal(double value, const char* unit);

// The check's options; nothing, with `error` set, for anything it does not know.
std::optional<TCheckOptions> ParseCheckArguments(int argc, const char* const* argv, std::string& error);
// The usage text, one line a form.
const char* CheckUsage();

} // namespace orvel

/*
 * Turns the sections filled by the checks into a text report, a JSON document and an exit code,
 * and reads the command line that asks for them. Items enter a section through Add, and a
 * section's status is that of its worst item. The exit code is stricter about what it looks at:
 * only a failed item marked as needed counts. Text and Json both take their verdict from ExitCode,
 * so the two forms agree.
 */
#include "client/check/CheckReport.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace orvel {

// These words are the status values in the JSON report, so a change here changes its format.
const char* CheckStatusName(TCheckStatus s)
{
    switch (s) {
    case TCheckStatus::Ok:
        return "ok";
    case TCheckStatus::Warn:
        return "warn";
    case TCheckStatus::Fail:
        return "fail";
    case TCheckStatus::Skip:
        return "skip";
    }
    return "?";
}

namespace {
// Gives the order of severity independently of the enum's own order. Skip is lowest, so one
// skipped and one good item make a good section.
int Rank(TCheckStatus s)
{
    switch (s) {
    case TCheckStatus::Skip:
        return 0;
    case TCheckStatus::Ok:
        return 1;
    case TCheckStatus::Warn:
        return 2;
    case TCheckStatus::Fail:
        return 3;
    }
    return 0;
}

// The marks are all six characters wide, which lines up the names; the "why" and "do" lines are
// indented by nine spaces to match.
const char* Mark(TCheckStatus s)
{
    switch (s) {
    case TCheckStatus::Ok:
        return "[ ok ]";
    case TCheckStatus::Warn:
        return "[warn]";
    case TCheckStatus::Fail:
        return "[FAIL]";
    case TCheckStatus::Skip:
        return "[skip]";
    }
    return "[ ?? ]";
}
} // namespace

// Returns the stored item so that the caller can still lower its status or add data. Finish with
// the reference before the next Add, which may move the items.
TCheckItem& TCheckSection::Add(TCheckItem item)
{
    Items.push_back(std::move(item));
    return Items.back();
}

// The first item replaces the starting Ok whatever its rank; without that, a section of skipped
// items only would show as ok. A section without items is ok.
TCheckStatus TCheckSection::Status() const
{
    TCheckStatus worst = TCheckStatus::Ok;
    bool any = false;
    for (const auto& i : Items) {
        if (!any || Rank(i.Status) > Rank(worst))
            worst = i.Status;
        any = true;
    }
    return worst;
}

// Warnings, and failures of items that are not needed, leave the code at 0.
int TCheckReport::ExitCode() const
{
    for (const auto& s : Sections)
        for (const auto& i : s.Items)
            if (i.Needed && i.Status == TCheckStatus::Fail)
                return 1;
    return 0;
}

std::string TCheckReport::Text() const
{
    std::ostringstream out;
    out << "Desk check of " << Program << "\n";
    for (const auto& s : Sections) {
        out << "\n" << s.Title << " (" << s.DurationMs << " ms)\n";
        for (const auto& i : s.Items) {
            out << "  " << Mark(i.Status) << " " << i.Name;
            if (!i.Value.empty())
                out << ": " << i.Value;
            out << "\n";
            if (!i.Reason.empty())
                out << "         why: " << i.Reason << "\n";
            if (!i.Action.empty())
                out << "         do:  " << i.Action << "\n";
        }
    }
    out << "\n";
    if (ExitCode() == 0)
        out << "Result: a screen push with sound can work on this desk.\n";
    else
        out << "Result: something a screen push with sound needs is missing (see FAIL above).\n";
    out << "Checked in " << DurationMs << " ms.\n";
    if (!DebugLog.empty())
        out << "Debug log: " << DebugLog << " (send it with this report)\n";
    return out.str();
}

nlohmann::json TCheckReport::Json() const
{
    // Made an array explicitly, so that a report without sections gives [] and not null.
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& s : Sections) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& i : s.Items) {
            // A list of pairs that each begin with a string is built as a JSON object, not as an
            // array.
            nlohmann::json item = {{"name", i.Name},     {"status", CheckStatusName(i.Status)},
                                   {"needed", i.Needed}, {"value", i.Value},
                                   {"reason", i.Reason}, {"action", i.Action},
                                   {"data", i.Data}};
            items.push_back(std::move(item));
        }
        // The status here covers items that are not needed too, so a section can say "fail" while
        // push_possible is true.
        sections.push_back({{"id", s.Id},
                            {"title", s.Title},
                            {"status", CheckStatusName(s.Status())},
                            {"duration_ms", s.DurationMs},
                            {"items", std::move(items)}});
    }
    return {{"format", "orvel-desk-check"},
            {"version", KFormatVersion},
            {"program", Program},
            {"push_possible", ExitCode() == 0},
            {"exit_code", ExitCode()},
            {"duration_ms", DurationMs},
            {"debug_log", DebugLog},
            {"sections", std::move(sections)}};
}

// The steady clock is not moved by changes of the system time. Part milliseconds are cut off:
// 1999.9 gives 1999.
int MsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// For example -23.456 with "dB" gives "-23.5 dB". Text longer than 47 characters is cut.
std::string OneDecimal(double value, const char* unit)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
    return buf;
}

// Finds --check at any position and judges nothing else; ParseCheckArguments is what rejects a bad
// command line.
bool IsDeskCheckCommand(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--check") == 0)
            return true;
    return false;
}

// Accepts the options in any order, each at most once. On failure it returns nothing and puts the
// cause in error.
std::optional<TCheckOptions> ParseCheckArguments(int argc, const char* const* argv, std::string& error)
{
    TCheckOptions options;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        // The second half of this test, as in the two below, sends a repeated option to the last
        // branch, which reports it.
        if (arg == "--check" && !check) {
            check = true;
        } else if (arg == "--json" && !options.Json) {
            options.Json = true;
        } else if (arg == "--push" && options.PushUrl.empty()) {
            if (i + 1 >= argc) {
                error = "--push needs an rtsp:// address";
                return std::nullopt;
            }
            // Steps over the address so that the loop does not read it as an option. In "--push
            // --json" the second word is taken as the address and refused.
            options.PushUrl = argv[++i] ? argv[i] : "";
            if (options.PushUrl.rfind("rtsp://", 0) != 0 && options.PushUrl.rfind("rtsps://", 0) != 0) {
                error = "--push needs an rtsp:// or rtsps:// address, not \"" + options.PushUrl + "\"";
                return std::nullopt;
            }
            if (options.PushUrl.find_first_of("\" \t\r\n") != std::string::npos) {
                error = "the push address may not hold spaces or quotes";
                return std::nullopt;
            }
        } else {
            error = "unknown or repeated argument \"" + arg + "\"";
            return std::nullopt;
        }
    }
    if (!check) {
        error = "--check is missing";
        return std::nullopt;
    }
    return options;
}

const char* CheckUsage()
{
    return "usage: OrvelTeacher --check [--json] [--push rtsp://host[:port]/path]\n";
}

} // namespace orvel

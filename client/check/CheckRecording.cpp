// The recording section: where the push window's switch "录制到本机" puts each push's
// copy, whether this user can write there, and whether the disk has room for one: a
// recording stops when the free space falls below its floor, while the push goes on.
#include "client/check/CheckSections.h"
#include "platform/encoder/PushPlan.h"

#include <chrono>

namespace orvel {

namespace {

std::string MegabytesText(int64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

} // namespace

TCheckSection RecordingSection(const TRecordingFolder& folder, bool recordPush)
{
    TCheckSection s{"recording", "Recordings of the push", {}, 0};
    std::string value = folder.Path;
    if (!folder.Problem.empty())
        value += " (cannot be used)";
    else if (folder.Exists)
        value += " (writable by this user)";
    else
        value += " (not there yet: made at the first recording)";
    value += folder.FreeBytes >= 0 ? ", " + MegabytesText(folder.FreeBytes) + " free" : ", free space unknown";
    value += recordPush ? "; 录制到本机 is on" : "; 录制到本机 is off";
    TCheckItem& item = s.Add({"recording folder", TCheckStatus::Ok, false, value, "", "",
                              {{"path", folder.Path},
                               {"exists", folder.Exists},
                               {"writable", folder.Writable},
                               {"free_bytes", folder.FreeBytes},
                               {"record_push", recordPush}}});
    const int64_t floor = TRecordPlan{}.FloorBytes;
    if (!folder.Problem.empty()) {
        item.Status = TCheckStatus::Warn;
        item.Reason = folder.Problem + ": a push asked to record goes out without a recording";
        item.Action = "make it a folder this user can write, or name another videos folder as XDG_VIDEOS_DIR in "
                      "~/.config/user-dirs.dirs";
    } else if (folder.FreeBytes >= 0 && folder.FreeBytes < floor) {
        item.Status = TCheckStatus::Warn;
        item.Reason = "less than " + MegabytesText(floor) +
                      " free: a recording stops early when the disk runs low (the push goes on)";
        item.Action = "free some disk space on the recording folder's disk";
    }
    return s;
}

TCheckSection CheckRecording(const TCheckContext& context)
{
    const auto start = std::chrono::steady_clock::now();
    TCheckSection s = RecordingSection(ProbeRecordingFolder(context.RecordingFolder), context.RecordPush);
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel

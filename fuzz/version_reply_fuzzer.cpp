// The body of the version check's reply as the start-up reads it, and the updater's
// command that an out-of-date reply leads to.
//
// Rules checked besides the sanitizers: a reply acts only once it has passed the
// checks and carries "url"; out of date, the updater runs only from a folder the user can
// write; the updater's arguments are never empty and hold no blank,
// end with the client's file name, and the program is the updater beside the client.
#include "core/base/VersionText.h"
#include "core/startup/VersionCheck.h"
#include "fuzz/FuzzSupport.h"

#include <string>

using namespace orvel;

namespace {

const std::string kClientVersion = "1.0.0.0";
const std::string kExeName = "OrvelTeacher";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body = fuzz::Text(data, size);

    const TVersionReply other = EvaluateVersionReply("sys/other", body, kClientVersion, {"/opt/orvel/", true});
    ORVEL_FUZZ_CHECK(!other.Stored && other.Action == TStartupAction::None);

    for (const TProgramFolder& folder :
         {TProgramFolder{"/opt/orvel/", true}, TProgramFolder{"/opt/orvel/", false},
          TProgramFolder{"C:\\Program Files\\Orvel\\", true}}) {
        const std::string& appPath = folder.Path;
        const TVersionReply r = EvaluateVersionReply(kCheckVersionCommand, body, kClientVersion, folder);
        if (!r.Stored)
            ORVEL_FUZZ_CHECK(!r.HasUrl && r.ServerVersion.empty() && r.MainUrl.empty() && r.UpdateUrl.empty());
        if (!r.HasUrl) {
            ORVEL_FUZZ_CHECK(r.Action == TStartupAction::None);
            continue;
        }
        ORVEL_FUZZ_CHECK(r.Action != TStartupAction::None);
        ORVEL_FUZZ_CHECK((r.Action == TStartupAction::ShowUrl) == !VersionIsOlder(kClientVersion, r.ServerVersion));
        if (r.Action == TStartupAction::ShowUrl)
            continue;
        // Out of date in a Linux folder: the updater only where it can write.
        if (appPath[0] == '/')
            ORVEL_FUZZ_CHECK((r.Action == TStartupAction::RunUpdater) == folder.UserWritable);
        const TUpdaterCommand cmd = BuildUpdaterCommand(appPath, r.UpdateUrl, kExeName);
        ORVEL_FUZZ_CHECK(cmd.Program == appPath + "orveldw");
        ORVEL_FUZZ_CHECK(!cmd.Args.empty() && cmd.Args.back() == kExeName);
        for (const std::string& arg : cmd.Args)
            ORVEL_FUZZ_CHECK(!arg.empty() && arg.find_first_of(" \t") == std::string::npos);
    }
    return 0;
}

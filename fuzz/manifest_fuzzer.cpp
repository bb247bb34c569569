// The update manifest "Update.xml" as the updater reads it, and the selection that
// follows: which entries are newer, their sizes, where each is stored and the address
// it is fetched from. Nothing is written: the folders are only computed.
//
// Rules checked besides the sanitizers: a malformed manifest is a TUpdateError and
// nothing else; every selected entry is stored inside the update folder (and inside the
// program folder once installed); its address is the base address followed by a path
// that needs no further escaping.
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateRules.h"
#include "fuzz/FuzzSupport.h"

#include <cctype>
#include <filesystem>
#include <string>

using namespace orvel;
namespace fs = std::filesystem;

namespace {

const std::string kLocalVersion = "1.0.0.0";
const fs::path kProgramFolder = "/opt/orvel";
const fs::path kUpdateFolder = "/opt/orvel/Update";

// `path`, with its "." and ".." parts resolved, is `folder` or below it.
bool Inside(const fs::path& path, const fs::path& folder)
{
    const fs::path p = path.lexically_normal();
    auto f = folder.begin();
    auto q = p.begin();
    for (; f != folder.end(); ++f, ++q)
        if (q == p.end() || *q != *f)
            return false;
    return true;
}

bool PlainUrlPathChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string("-._~!$&'()*+,;=@/%").find(static_cast<char>(c)) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TFilesList list;
    try {
        list = ParseManifest(fuzz::Text(data, size));
    } catch (const TUpdateError&) {
        return 0;
    }

    const std::string base = GetBaseURL("https://127.0.0.1:8443/update/Update.xml");
    uint64_t total = 0;
    for (const TRecFile& entry : list) {
        if (!IsNewerEntry(entry, kLocalVersion))
            continue;
        try {
            const uint64_t bytes = ParseFileSize(entry.F_Size);
            total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
        } catch (const TUpdateError&) {
        }

        const fs::path folder = kUpdateFolder / ManifestPath(entry.F_Dest);
        const fs::path file = folder / ManifestPath(entry.F_Name);
        ORVEL_FUZZ_CHECK(Inside(folder, kUpdateFolder));
        ORVEL_FUZZ_CHECK(Inside(file, kUpdateFolder));
        // What lies under "orvel" in the update folder is copied into the program folder.
        const fs::path staged = kUpdateFolder / "orvel";
        if (Inside(file, staged)) {
            const fs::path installed = kProgramFolder / file.lexically_normal().lexically_relative(staged);
            ORVEL_FUZZ_CHECK(Inside(installed, kProgramFolder));
        }

        const std::string address = FileAddress(base, entry);
        ORVEL_FUZZ_CHECK(address.compare(0, base.size() + 1, base + "/") == 0);
        for (size_t i = base.size(); i < address.size(); ++i) {
            ORVEL_FUZZ_CHECK(PlainUrlPathChar(static_cast<unsigned char>(address[i])));
            if (address[i] == '%')
                ORVEL_FUZZ_CHECK(i + 2 < address.size() && std::isxdigit(static_cast<unsigned char>(address[i + 1])) &&
                                 std::isxdigit(static_cast<unsigned char>(address[i + 2])));
        }
    }

    // The progress rule over whatever total the sizes give never leaves 0..100.
    TProgressRule progress;
    progress.Begin(total);
    progress.StartEntry(0, total);
    for (int64_t received : {int64_t(-1), int64_t(0), int64_t(total / 2), INT64_MAX})
        if (auto position = progress.Work(received))
            ORVEL_FUZZ_CHECK(*position >= 0 && *position <= 100);
    return 0;
}

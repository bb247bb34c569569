// The folder section's room for an update: the program's own files (the two programs,
// the icon, the libraries in LibAV) and the updater's reserve, not whatever else lies in
// the folder (a build folder's test programs, the update folder's downloads) nor links.
#include "client/check/CheckSections.h"
#include "core/update/UpdateRules.h"
#include "tests/check/CheckItems.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace orvel;
using namespace orvel::test;

namespace {

constexpr uintmax_t KMb = 1024 * 1024;

// A file of that apparent size (sparse: no room is taken on the test's disk).
void MakeFile(const std::filesystem::path& file, uintmax_t size)
{
    std::filesystem::create_directories(file.parent_path());
    WriteFile(file, "");
    std::filesystem::resize_file(file, size);
}

} // namespace

TEST(FolderCheck, AnUpdateNeedsRoomForTheProgramsOwnFilesOnly)
{
    struct TCase {
        const char* Name;
        std::vector<std::pair<const char*, uintmax_t>> Files; // relative path, size
        std::vector<const char*> Links;                       // to the largest file, beside it
        uintmax_t Needs;
    } cases[] = {
        {"a build folder",
         {{"OrvelTeacher", 40 * KMb},
          {"orveldw", 8 * KMb},
          {"favicon.ico", 4096},
          {"LibAV/libswscale.so.6", 2 * KMb},
          {"push_encoder_tests", 900 * KMb},
          {"fakes/v4l2.so", 30 * KMb},
          {"Update/orvel/OrvelTeacher", 40 * KMb},
          {"Update/.orveldw/backup/OrvelTeacher", 40 * KMb},
          {"ver.ini", 100}},
         {},
         50 * KMb + 4096 + kUpdateSpaceReserve},
        {"a package's folder, its library a link to the system's",
         {{"OrvelTeacher", 40 * KMb}, {"orveldw", 8 * KMb}, {"system-libswscale.so.6", 600 * KMb}},
         {"LibAV/libswscale.so.6"},
         48 * KMb + kUpdateSpaceReserve},
        {"a folder without the programs", {{"README", 5 * KMb}}, {}, kUpdateSpaceReserve},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir("orvel-folder");
        for (const auto& [rel, size] : c.Files)
            MakeFile(dir.Path() / rel, size);
        for (const char* rel : c.Links) {
            std::filesystem::create_directories((dir.Path() / rel).parent_path());
            std::filesystem::create_symlink(dir.Path() / "system-libswscale.so.6", dir.Path() / rel);
        }
        TCheckContext context;
        context.AppPath = dir.Folder();
        const TCheckSection s = CheckFolder(context);
        const TCheckItem* room = ItemNamed(s, "free space");
        ASSERT_NE(room, nullptr);
        EXPECT_EQ(room->Data["update_needs_bytes"].get<uintmax_t>(), c.Needs);
        EXPECT_NE(room->Value.find("an update needs about " + std::to_string(c.Needs / KMb + 1) + " MB"),
                  std::string::npos)
            << room->Value;
    }
}

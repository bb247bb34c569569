// user-dirs.dirs as the push window reads it for the recording folder: the input is the
// file's text, read against two home folders.
//
// Rules checked besides the sanitizers: the videos folder is none or an absolute path
// without a trailing "/" (the root aside), one line long, never the home folder itself;
// the text given twice names the same folder (the last line wins); the recording folder
// is "Orvel/" below it.
#include "fuzz/FuzzSupport.h"
#include "platform/base/RecordingFolder.h"

#include <string>

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::Text(data, size);
    for (const char* home : {"/home/teacher", "/"}) {
        const std::string videos = VideosDirOf(text, home);
        if (!videos.empty()) {
            ORVEL_FUZZ_CHECK(videos[0] == '/');
            ORVEL_FUZZ_CHECK(videos == "/" || videos.back() != '/');
            ORVEL_FUZZ_CHECK(videos.find('\n') == std::string::npos);
            ORVEL_FUZZ_CHECK(videos != home);
        }
        ORVEL_FUZZ_CHECK(VideosDirOf(text + "\n" + text, home) == videos);
        const std::string folder = RecordingFolderIn(videos, home);
        ORVEL_FUZZ_CHECK(folder.size() > 6 && folder.compare(folder.size() - 6, 6, "Orvel/") == 0);
    }
    return 0;
}

// A settings file as the programs read and write it: the input is the file. The
// lookups use the programs' own section and key names and names taken from the file;
// then values are written back into a private temporary folder (under $TMPDIR).
//
// Rules checked besides the sanitizers: ReadInteger agrees with ReadString and the
// integer reader; a write that is accepted reads back (the value without its
// surrounding blanks), and every other lookup gives what it gave before, so a write
// loses nothing; a write that is refused leaves the file as it was.
#include "fuzz/FuzzSupport.h"
#include "platform/base/AsciiText.h"
#include "platform/base/IniFile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace orvel;
namespace fs = std::filesystem;

namespace {

// One folder for the whole run, removed at exit.
class TRunFolder {
public:
    TRunFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "orvel-settings-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        FPath = pattern;
    }
    ~TRunFolder()
    {
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    const fs::path& Path() const { return FPath; }

private:
    fs::path FPath;
};

const fs::path& IniPath()
{
    static TRunFolder folder;
    static const fs::path path = folder.Path() / "ver.ini";
    return path;
}

std::string FileText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr size_t kNamesFromFile = 2;
constexpr const char* kMissing = "\x01(missing)";

// The programs' names and up to kNamesFromFile of each kind from the file, as written
// there (blanks included).
void CollectNames(const std::string& text, std::vector<std::string>& sections, std::vector<std::string>& keys)
{
    sections = {"Setting", "Version"};
    keys = {"SignSecret", "Version"};
    size_t fromFileSections = 0, fromFileKeys = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t open = line.find('[');
        const size_t close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && open < close &&
            fromFileSections < kNamesFromFile) {
            sections.push_back(line.substr(open + 1, close - open - 1));
            ++fromFileSections;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos && fromFileKeys < kNamesFromFile) {
            keys.push_back(line.substr(0, eq));
            ++fromFileKeys;
        }
    }
}

using TLookups = std::map<std::pair<std::string, std::string>, std::string>;

// Every name pair read the three ways; the result is ReadString's (kMissing: none).
TLookups LookUpAll(const TIniFile& ini, const std::vector<std::string>& sections, const std::vector<std::string>& keys)
{
    TLookups all;
    for (const std::string& s : sections) {
        for (const std::string& k : keys) {
            const std::string value = ini.ReadString(s, k, kMissing);
            ORVEL_FUZZ_CHECK(ini.ValueExists(s, k) == (value != kMissing));
            const int32_t def = 0x5EEDF00D;
            const std::optional<int32_t> n = value == kMissing ? std::nullopt : ParseIniInteger(value);
            ORVEL_FUZZ_CHECK(ini.ReadInteger(s, k, def) == n.value_or(def));
            all[{s, k}] = value;
        }
    }
    return all;
}

// Names match without regard to ASCII case or surrounding blanks.
std::string Trimmed(const std::string& s)
{
    const char* blanks = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(blanks);
    return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool SameName(const std::pair<std::string, std::string>& a, const std::string& section, const std::string& key)
{
    return EqualsNoCaseAscii(Trimmed(a.first), Trimmed(section)) && EqualsNoCaseAscii(Trimmed(a.second), Trimmed(key));
}

// Writes one value and checks what the file gives afterwards; `expected` holds what
// every lookup gives and is brought up to date.
void CheckWrite(TIniFile& ini, TLookups& expected, const std::string& section, const std::string& key,
                const std::string& value, bool asInteger)
{
    const std::string textBefore = FileText(ini.FileName());
    try {
        if (asInteger)
            ini.WriteInteger(section, key, std::stoi(value));
        else
            ini.WriteString(section, key, value);
    } catch (const TIniError&) {
        ORVEL_FUZZ_CHECK(FileText(ini.FileName()) == textBefore);
        return;
    }
    ORVEL_FUZZ_CHECK(ini.ReadString(section, key, kMissing) == value);
    if (asInteger)
        ORVEL_FUZZ_CHECK(ini.ReadInteger(section, key, 0) == std::stoi(value));
    for (auto& [name, old] : expected) {
        if (SameName(name, section, key))
            old = value;
        ORVEL_FUZZ_CHECK(ini.ReadString(name.first, name.second, kMissing) == old);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::Text(data, size);
    {
        std::ofstream out(IniPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    TIniFile ini(IniPath());
    std::vector<std::string> sections, keys;
    CollectNames(text, sections, keys);

    // An existing key of the file's last named section (or the programs' own), then a
    // new key there, then an integer in a section of its own.
    TLookups expected = LookUpAll(ini, sections, keys);
    const std::string section = sections.back();
    const std::string key = keys.back();
    CheckWrite(ini, expected, section, key, "2.0.0.1 (fuzz)", false);
    CheckWrite(ini, expected, section, "FuzzNewKey", "", false);
    CheckWrite(ini, expected, "FuzzNumbers", key, "-2147483648", true);
    return 0;
}

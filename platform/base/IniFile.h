// Settings files with the rules of Windows profile files, which stored files and the
// updater rely on:
//  - "[section]" lines and "key=value" lines; names and values trimmed of blanks;
//  - section and key names matched without regard to ASCII case; the first match wins;
//  - a missing file, section or key gives the caller's default; an integer that does
//    not parse gives the default;
//  - a write creates the file (and its folder when asked) and the section if missing,
//    replaces an existing key's value in place and keeps every other line as it was;
//  - every write reaches the disk at once, through a temporary file that is renamed
//    over the old one, so a crash never leaves a half-written file; that temporary file
//    has a random name and is created exclusively without following a symlink, so no
//    one can prepare it in advance;
//  - a rewritten file keeps its permissions and owner; a new file is created 0600,
//    because ver.ini holds the signing secrets.
// UTF-8 text; a UTF-8 byte-order mark is tolerated and kept.
//
// Any thread may use its own TIniFile; the object holds only the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvel {

class TIniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    explicit TIniFile(std::filesystem::path path, bool createFolder = false);

    const std::filesystem::path& FileName() const { return FPath; }

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    bool ValueExists(const std::string& section, const std::string& key) const;

    // Throws TIniError when the file cannot be written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);

private:
    std::optional<std::string> Lookup(const std::string& section, const std::string& key) const;

    std::filesystem::path FPath;
    bool FCreateFolder;
};

// Integer text as the settings reader accepts it: optional sign, decimal digits, or
// "0x"/"$" followed by hex digits; surrounding blanks allowed; must fit 32 bits.
std::optional<int32_t> ParseIniInteger(const std::string& text);

} // namespace orvel

#include "platform/base/IniFile.h"

#include "platform/base/AsciiText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace orvel {

namespace {

constexpr const char* kBom = "\xEF\xBB\xBF";

// One physical line: its text without the terminator, and the terminator itself.
struct TLine {
    std::string Text;
    std::string Eol;
};

struct TDocument {
    bool HasBom = false;
    std::vector<TLine> Lines;
};

// Returns nullopt when the file does not exist or cannot be read.
std::optional<TDocument> LoadDocument(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    TDocument doc;
    size_t pos = 0;
    if (all.compare(0, 3, kBom) == 0) {
        doc.HasBom = true;
        pos = 3;
    }
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        TLine line;
        if (nl == std::string::npos) {
            line.Text = all.substr(pos);
            pos = all.size();
        } else {
            line.Text = all.substr(pos, nl - pos);
            line.Eol = "\n";
            pos = nl + 1;
        }
        if (!line.Text.empty() && line.Text.back() == '\r') {
            line.Text.pop_back();
            line.Eol = "\r" + line.Eol;
        }
        doc.Lines.push_back(std::move(line));
    }
    return doc;
}

// "[name]" → name (trimmed); anything else → nullopt.
std::optional<std::string> SectionName(const std::string& text)
{
    std::string_view t = TrimAscii(text);
    if (t.size() < 2 || t.front() != '[')
        return std::nullopt;
    size_t close = t.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return std::string(TrimAscii(t.substr(1, close - 1)));
}

bool IsComment(const std::string& text)
{
    std::string_view t = TrimAscii(text);
    return !t.empty() && t[0] == ';';
}

// "key=value" → key (trimmed); lines without "=" have no key.
std::optional<std::string> KeyName(const std::string& text)
{
    if (IsComment(text))
        return std::nullopt;
    size_t eq = text.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    return std::string(TrimAscii(std::string_view(text).substr(0, eq)));
}

// Range of lines [first, last) that belong to the first section named `section`
// (first is the header line); nullopt when there is none.
std::optional<std::pair<size_t, size_t>> FindSection(const TDocument& doc, const std::string& section)
{
    for (size_t i = 0; i < doc.Lines.size(); ++i) {
        auto name = SectionName(doc.Lines[i].Text);
        if (!name || !EqualsNoCaseAscii(*name, section))
            continue;
        size_t j = i + 1;
        while (j < doc.Lines.size() && !SectionName(doc.Lines[j].Text))
            ++j;
        return std::make_pair(i, j);
    }
    return std::nullopt;
}

std::optional<size_t> FindKey(const TDocument& doc, std::pair<size_t, size_t> range, const std::string& key)
{
    for (size_t i = range.first + 1; i < range.second; ++i) {
        auto k = KeyName(doc.Lines[i].Text);
        if (k && EqualsNoCaseAscii(*k, key))
            return i;
    }
    return std::nullopt;
}

// Only "\n" and "\r\n" end a line: a "\r" at the very end of the file (the last line's
// terminator cut short) does not, so a line added after it needs a break of its own.
bool Terminated(const TLine& line) { return line.Eol.find('\n') != std::string::npos; }

std::string DominantEol(const TDocument& doc)
{
    for (const auto& l : doc.Lines)
        if (Terminated(l))
            return l.Eol;
    return "\n";
}

// A fresh name beside `path` that no one can have prepared: random, created with
// O_EXCL and O_NOFOLLOW, so neither an existing file nor a planted symlink is opened.
int CreateExclusiveTemp(const std::filesystem::path& path, std::filesystem::path& tmp)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[10];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            throw TIniError("cannot write " + path.string() + ": no random source");
        std::string suffix = ".tmp-";
        for (unsigned char r : random)
            suffix += kAlphabet[r % (sizeof kAlphabet - 1)];
        tmp = path;
        tmp += suffix;
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            throw TIniError("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    throw TIniError("cannot write " + path.string() + ": no free temporary name");
}

void WriteAtomically(const std::filesystem::path& path, const std::string& content)
{
    // The file keeps its permissions (and, where we may, its owner); a new file is
    // readable by its owner only, because settings files hold secrets.
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::filesystem::path tmp;
    int fd = CreateExclusiveTemp(path, tmp);
    auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw TIniError(what + path.string() + ": " + std::strerror(err));
    };
    if (existed) {
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            fail("cannot write ", errno);
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Not ours to give away (an ordinary user rewriting a file it may write but
            // does not own): the group and other bits go, the owner's stay.
            if (::fchmod(fd, old.st_mode & 0700) != 0)
                fail("cannot write ", errno);
        }
    }
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write ", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0)
        fail("cannot write ", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw TIniError("cannot write " + path.string() + ": " + std::strerror(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw TIniError("cannot replace " + path.string() + ": " + std::strerror(err));
    }
}

} // namespace

std::optional<int32_t> ParseIniInteger(const std::string& raw)
{
    std::string t(TrimAscii(raw));
    if (t.empty())
        return std::nullopt;
    size_t i = 0;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') {
        neg = t[i] == '-';
        ++i;
    }
    int base = 10;
    if (t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0) {
        base = 16;
        i += 2;
    } else if (i < t.size() && t[i] == '$') {
        base = 16;
        i += 1;
    }
    if (i >= t.size())
        return std::nullopt;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        char c = t[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * base + d;
        if (v > 0xFFFFFFFFll)
            return std::nullopt;
    }
    if (base == 16 && !neg) // hex texts give the 32-bit pattern, as "$FFFFFFFF" = -1
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    if (neg)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(v);
}

TIniFile::TIniFile(std::filesystem::path path, bool createFolder) : FPath(std::move(path)), FCreateFolder(createFolder) {}

std::optional<std::string> TIniFile::Lookup(const std::string& section, const std::string& key) const
{
    auto doc = LoadDocument(FPath);
    if (!doc)
        return std::nullopt;
    // Names are compared as the file holds them: without surrounding blanks.
    auto range = FindSection(*doc, std::string(TrimAscii(section)));
    if (!range)
        return std::nullopt;
    auto at = FindKey(*doc, *range, std::string(TrimAscii(key)));
    if (!at)
        return std::nullopt;
    const std::string& text = doc->Lines[*at].Text;
    return std::string(TrimAscii(std::string_view(text).substr(text.find('=') + 1)));
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const
{
    auto v = Lookup(section, key);
    return v ? *v : def;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const
{
    auto v = Lookup(section, key);
    if (!v)
        return def;
    auto n = ParseIniInteger(*v);
    return n ? *n : def;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const
{
    return Lookup(section, key).has_value();
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    // A key line that begins with ";" is a comment and one that begins with "[" may read
    // as a section line: such a key could never be read back.
    const std::string trimmedKey = std::string(TrimAscii(key));
    if (TrimAscii(section).empty() || trimmedKey.empty() || key.find('=') != std::string::npos ||
        section.find_first_of("[]\r\n") != std::string::npos || key.find_first_of("\r\n") != std::string::npos ||
        trimmedKey[0] == ';' || trimmedKey[0] == '[')
        throw TIniError("invalid section or key name");
    if (value.find_first_of("\r\n") != std::string::npos)
        throw TIniError("a value cannot hold a line break");

    auto loaded = LoadDocument(FPath);
    TDocument doc;
    if (loaded) {
        doc = std::move(*loaded);
    } else if (FCreateFolder && FPath.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(FPath.parent_path(), ec);
    }
    const std::string eol = DominantEol(doc);
    const std::string sectionName = std::string(TrimAscii(section));
    const std::string line = trimmedKey + "=" + value;

    auto range = FindSection(doc, sectionName);
    if (!range) {
        if (!doc.Lines.empty() && !Terminated(doc.Lines.back()))
            doc.Lines.back().Eol = eol;
        doc.Lines.push_back({"[" + sectionName + "]", eol});
        doc.Lines.push_back({line, eol});
    } else if (auto at = FindKey(doc, *range, trimmedKey)) {
        doc.Lines[*at].Text = line;
    } else {
        // After the section's last non-blank line, so a blank separator stays below.
        size_t insertAt = range->second;
        while (insertAt > range->first + 1 && TrimAscii(doc.Lines[insertAt - 1].Text).empty())
            --insertAt;
        if (insertAt > 0 && !Terminated(doc.Lines[insertAt - 1]))
            doc.Lines[insertAt - 1].Eol = eol;
        doc.Lines.insert(doc.Lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                         TLine{line, eol});
    }

    std::string out = doc.HasBom ? kBom : "";
    for (const auto& l : doc.Lines)
        out += l.Text + l.Eol;
    WriteAtomically(FPath, out);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value)
{
    WriteString(section, key, std::to_string(value));
}

} // namespace orvel

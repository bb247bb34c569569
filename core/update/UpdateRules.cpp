/*
 * Turns the texts of an update address and of manifest entries into download addresses, relative
 * paths and sizes, and decides which entries may be installed. The path rules look at text alone
 * and never touch the disk; they accept both "\" and "/" as separators. Time limits, user messages
 * and the progress percentage are worked out here too. Only TProgressRule keeps state: Begin for a
 * run, StartEntry for each file, then Work as bytes arrive.
 */
#include "core/update/UpdateRules.h"

#include "core/base/VersionText.h"
#include "platform/base/AsciiText.h"

#include <cmath>
#include <string_view>
#include <vector>

namespace orvel {

std::string GetBaseURL(const std::string& updateAddress)
{
    // Pieces as a delimited-text list reads them: blanks end a piece, a "/" ends one,
    // and a final "/" adds an empty last piece.
    auto isBlank = [](char c) { return c > 0 && static_cast<unsigned char>(c) <= ' '; };
    std::vector<std::string> pieces;
    const std::string& s = updateAddress;
    size_t p = 0;
    while (p < s.size() && isBlank(s[p]))
        ++p;
    while (p < s.size()) {
        size_t start = p;
        while (p < s.size() && !isBlank(s[p]) && s[p] != '/')
            ++p;
        pieces.push_back(s.substr(start, p - start));
        while (p < s.size() && isBlank(s[p]))
            ++p;
        if (p < s.size() && s[p] == '/') {
            if (p + 1 == s.size())
                pieces.emplace_back();
            do
                ++p;
            while (p < s.size() && isBlank(s[p]));
        }
    }
    if (pieces.size() < 2)
        return {};
    std::string base;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i > 0)
            base += '/';
        base += pieces[i];
    }
    return base;
}

// Refuses a leading separator, a colon anywhere and a part that is exactly "..". So "a/../b" fails
// while "a..b" passes, and an empty path passes, as an entry may have no Dest.
bool IsSafeEntryPath(const std::string& path)
{
    if (!path.empty() && (path[0] == '\\' || path[0] == '/'))
        return false;
    if (path.find(':') != std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of("\\/", start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// False does not tell whether the version was not newer or a path was refused.
bool IsNewerEntry(const TRecFile& entry, const std::string& localVersion)
{
    return CompareVersionText(entry.F_Version, localVersion) > 0 && IsSafeEntryPath(entry.F_Name) &&
           IsSafeEntryPath(entry.F_Dest);
}

uint64_t ParseFileSize(const std::string& size)
{
    size_t b = 0, e = size.size();
    while (b < e && (size[b] == ' ' || size[b] == '\t'))
        ++b;
    while (e > b && (size[e - 1] == ' ' || size[e - 1] == '\t'))
        --e;
    if (b == e)
        throw TUpdateError("file size is empty");
    uint64_t value = 0;
    for (size_t i = b; i < e; ++i) {
        char c = size[i];
        if (c < '0' || c > '9')
            throw TUpdateError("file size is not a whole number: \"" + size + "\"");
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps. With 1844674407370955161 read so far, a
        // final 5 still fits (it gives UINT64_MAX) and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            throw TUpdateError("file size is too large: \"" + size + "\"");
        value = value * 10 + digit;
    }
    return value;
}

std::filesystem::path ManifestPath(const std::string& manifestPath)
{
    std::string p = manifestPath;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return std::filesystem::path(p);
}

namespace {

// Works on bytes, so a UTF-8 character becomes several escapes and a space becomes "%20". "/"
// stays as the separator. "%" is escaped as well, so a name that already holds "%20" goes out as
// "%2520".
std::string EncodePathPart(const std::string& part)
{
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : part) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=@/").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace

std::string FileAddress(const std::string& baseURL, const TRecFile& entry)
{
    std::string dest = entry.F_Dest;
    for (char& c : dest)
        if (c == '\\')
            c = '/';
    std::string name = entry.F_Name;
    for (char& c : name)
        if (c == '\\')
            c = '/';
    return baseURL + "/" + EncodePathPart(dest) + "/" + EncodePathPart(name);
}

namespace {

// The parts of Dest + Name as the file system will see them ("a\\.\\b" is a/b).
std::vector<std::string> EntryParts(const TRecFile& entry)
{
    std::vector<std::string> parts;
    for (const std::string* s : {&entry.F_Dest, &entry.F_Name}) {
        size_t start = 0;
        for (;;) {
            size_t end = s->find_first_of("\\/", start);
            std::string part = s->substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Without this, a Dest such as ".\x" would have "." as its first part, and
            // ReservedEntryReason would miss a reserved name behind it.
            if (!part.empty() && part != ".")
                parts.push_back(part);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return parts;
}

// Needed space is rounded up and free space down, so a shortage of even one byte shows as two
// different figures: 1048577 needed is 2, 1048576 free is 1.
std::string Mb(uint64_t bytes, bool roundUp)
{
    constexpr uint64_t kMb = 1024 * 1024;
    return std::to_string(bytes / kMb + (roundUp && bytes % kMb ? 1 : 0));
}

} // namespace

std::string ReservedEntryReason(const TRecFile& entry)
{
    const std::vector<std::string> parts = EntryParts(entry);
    if (parts.empty())
        return {};
    if (EqualsNoCaseAscii(parts[0], kStateFolderName))
        return "it would land in the updater's own state folder";
    if (parts[0] != kProgramSubfolder || parts.size() < 2)
        return {};
    // Only a file directly in the program subfolder counts here; the update folder's name below is
    // refused at any depth under it.
    if (parts.size() == 2 && EqualsNoCaseAscii(parts[1], kVersionFileName))
        return std::string("it would replace ") + kVersionFileName + ", which holds the update's trust settings";
    if (EqualsNoCaseAscii(parts[1], kUpdateFolderName))
        return "it would install into the updater's own update folder";
    return {};
}

// The base time plus the time the size takes at the lowest expected rate, at most 30 days. With a
// base of 60000 ms and 1000 bytes per second, 5000000 bytes get 5060000 ms. A rate of zero or less
// counts as 1, and the cap is applied before the cast so a huge size cannot overflow long.
long FileTimeLimitMs(const TTransferLimits& limits, uint64_t size)
{
    constexpr double kCapMs = 30.0 * 24 * 3600 * 1000;
    const double rate = limits.FileBytesPerSecond > 0 ? static_cast<double>(limits.FileBytesPerSecond) : 1.0;
    const double ms = static_cast<double>(limits.FileBaseMs) + static_cast<double>(size) / rate * 1000.0;
    return ms >= kCapMs ? static_cast<long>(kCapMs) : static_cast<long>(std::ceil(ms));
}

std::string NoSpaceMessage(const std::string& folder, uint64_t needed, uint64_t available)
{
    return "not enough free space in " + folder + ": " + Mb(needed, true) + " MB needed, " + Mb(available, false) +
           " MB free";
}

std::string DownloadStatusText(int k, int n)
{
    return "正在下载升级文件...(" + std::to_string(k) + "/" + std::to_string(n) + ")";
}

bool IsHttpsAddress(const std::string& address)
{
    static const std::string kScheme = "https://";
    if (address.size() < kScheme.size())
        return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i])
            return false;
    }
    return true;
}

namespace UpdateText {
std::string TimedOut(const std::string& name) { return "下载超时：" + name; }
std::string WrongSize(const std::string& name) { return "文件大小不符：" + name; }
std::string WrongDigest(const std::string& name) { return "文件校验失败：" + name; }
std::string Rollback(const std::string& serial, uint64_t accepted, const std::string& expires)
{
    return "升级清单已过时（回退）：序号 " + serial + " 低于已接受的 " + std::to_string(accepted) + "，有效期至 " +
           expires;
}
// Shows both times because the verdict depends on the local clock, which the user is asked to
// check.
std::string Expired(const std::string& expires, const std::string& now)
{
    return "升级清单已过期：有效期至 " + expires + "，本机时间 " + now + "，请检查本机时钟";
}
std::string NoSpace(uint64_t needed, uint64_t available)
{
    return "磁盘空间不足：需要 " + Mb(needed, true) + " MB，可用 " + Mb(available, false) + " MB";
}
} // namespace UpdateText

void TProgressRule::Begin(uint64_t total)
{
    FTotal = total;
    FWorked = 0;
    FCurrentSize = 0;
    FPosition = 0;
}

// FPosition is kept, so the percentage does not fall when a new file starts.
void TProgressRule::StartEntry(uint64_t worked, uint64_t declaredSize)
{
    FWorked = worked;
    FCurrentSize = declaredSize;
}

// Gives a percentage only when it has risen. With a total of 1000, 200 worked and a declared size
// of 300, 155 received gives 35, 158 gives nothing, and 900 is cut to 300 and gives 50, so an
// overlong file cannot use up the share of others.
std::optional<int> TProgressRule::Work(int64_t received)
{
    if (FTotal == 0)
        return std::nullopt;
    uint64_t current = received < 0 ? 0 : static_cast<uint64_t>(received);
    if (current > FCurrentSize)
        current = FCurrentSize;
    double ratio = (static_cast<double>(FWorked) + static_cast<double>(current)) / static_cast<double>(FTotal);
    int position = static_cast<int>(std::floor(ratio * 100.0));
    if (position > 100)
        position = 100;
    if (position <= FPosition)
        return std::nullopt;
    FPosition = position;
    return position;
}

} // namespace orvel

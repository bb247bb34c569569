/*
 * Decides whether an update manifest is recent enough to accept, from the serial and expiry on its
 * root element, the highest serial accepted before and the clock. CheckSignedManifestFreshness
 * runs the parts in order: parse, read the stored serial, compare. A refusal is thrown; the return
 * value only says whether there is a new serial to remember. Nothing is stored on that path, so
 * the caller has to pass the returned serial to StoreAcceptedSerial itself.
 */
#include "core/update/ManifestFreshness.h"

#include "core/update/FileOps.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateRules.h"

#include <pugixml.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvel {

namespace {

std::optional<uint64_t> ParseSerial(const std::string& text)
{
    // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so stoull cannot overflow. The digit check also keeps out the signs
    // and leading spaces that stoull would take.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

} // namespace

std::optional<int64_t> ParseUtcTime(const std::string& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char z = 0;
    int used = 0;
    // %n is not counted in sscanf's result, hence 7 for eight targets. `used` must reach 20 so
    // that the whole text was matched; "2025-7-01T12:00:00Z" has 19 characters and fails at once.
    // Second 60 is let through for leap seconds, and timegm carries it into the next minute.
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &y, &mo, &d, &h, &mi, &s, &z, &used) != 7 ||
        used != 20 || z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC; mktime would apply the computer's time zone.
    return static_cast<int64_t>(::timegm(&tm));
}

std::string FormatUtcTime(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

TManifestFreshness ParseManifestFreshness(const std::string& xml)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto) || !doc.document_element())
        throw TUpdateError("update manifest is not valid XML");
    const pugi::xml_node root = doc.document_element();
    TManifestFreshness f;
    // A missing attribute leaves the field empty, but one that is present and malformed throws, so
    // a damaged value does not pass for an absent one.
    if (pugi::xml_attribute a = root.attribute("serial")) {
        f.Serial = ParseSerial(a.value());
        if (!f.Serial)
            throw TUpdateError(std::string("the manifest's serial \"") + a.value() + "\" is not a whole number",
                               UpdateText::BadManifest);
    }
    if (pugi::xml_attribute a = root.attribute("expires")) {
        f.Expires = ParseUtcTime(a.value());
        if (!f.Expires)
            throw TUpdateError(std::string("the manifest's expiry \"") + a.value() +
                                   "\" is not a time like 2025-07-01T12:00:00Z",
                               UpdateText::BadManifest);
    }
    return f;
}

void CheckManifestFreshness(const TManifestFreshness& m, std::optional<uint64_t> accepted, int64_t now)
{
    using K = TUpdateError::TKind;
    if (m.Serial && !m.Expires)
        throw TUpdateError(K::StaleManifest, "the manifest has a serial but no expiry", UpdateText::BadManifest);
    // Once a serial has been accepted, a manifest without one is refused too. With 41 accepted, 40
    // and none fail, while 41 passes again and 42 is new. This comes before the expiry check, so
    // an old manifest that has also expired is reported as a rollback.
    if (accepted && (!m.Serial || *m.Serial < *accepted)) {
        const std::string serial = m.Serial ? std::to_string(*m.Serial) : std::string("none");
        const std::string until = m.Expires ? FormatUtcTime(*m.Expires) : std::string("none");
        throw TUpdateError(K::StaleManifest,
                           "rollback refused: the manifest's serial " + serial + " is lower than " +
                               std::to_string(*accepted) + ", accepted before (its expiry: " + until + ")",
                           UpdateText::Rollback(serial, *accepted, until));
    }
    // A manifest is still good in the very second it expires.
    if (m.Expires && *m.Expires < now)
        throw TUpdateError(K::StaleManifest,
                           "expired manifest refused: it expired at " + FormatUtcTime(*m.Expires) +
                               ", this computer's clock says " + FormatUtcTime(now) + " (check the clock)",
                           UpdateText::Expired(FormatUtcTime(*m.Expires), FormatUtcTime(now)));
}

std::optional<uint64_t> ReadAcceptedSerial(const fs::path& stateDir)
{
    const fs::path file = stateDir / kAcceptedSerialName;
    // Only an absent file means that no serial was accepted yet. One that is there but unreadable,
    // empty or not a number throws, as treating it as absent would switch the rollback check off.
    if (!Lstat(file))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (!in || !std::getline(in, text))
        throw TUpdateError("cannot read " + file.string());
    auto serial = ParseSerial(text);
    if (!serial)
        throw TUpdateError(file.string() + " does not hold a serial");
    return serial;
}

void StoreAcceptedSerial(const fs::path& stateDir, uint64_t serial)
{
    const fs::path file = stateDir / kAcceptedSerialName;
    int fd = -1;
    // The temporary file is beside the real one, so the rename stays within one file system and
    // readers see the old serial or the new one, not half of it. fsync comes first so that the
    // content is on disk before the name points to it.
    const fs::path temp = CreateTempBeside(file, fd);
    const std::string text = std::to_string(serial) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close stands first so that it runs even when the write has failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw TUpdateError(Errno("cannot write " + file.string()));
    }
}

std::optional<uint64_t> CheckSignedManifestFreshness(const fs::path& stateDir, const std::string& xml, int64_t now)
{
    const TManifestFreshness m = ParseManifestFreshness(xml);
    const std::optional<uint64_t> accepted = ReadAcceptedSerial(stateDir);
    CheckManifestFreshness(m, accepted, now);
    // An equal serial is already stored, so it gives nullopt just as a manifest without a serial
    // does.
    if (m.Serial && (!accepted || *m.Serial > *accepted))
        return m.Serial;
    return std::nullopt;
}

} // namespace orvel

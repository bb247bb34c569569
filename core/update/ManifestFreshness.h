// How fresh a signed manifest is: the serial and the expiry time its signer put on the
// root element (serial="N" expires="YYYY-MM-DDTHH:MM:SSZ"), against the highest serial
// accepted before (kept in the updater's state folder) and the clock. A signature alone
// would let whoever serves files replay an old signed manifest for ever (a freeze) or
// after a newer one (a rollback).
//
// Plain functions; called on the updater's worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel {

struct TManifestFreshness {
    std::optional<uint64_t> Serial;
    std::optional<int64_t> Expires; // seconds since 1970, UTC
};

// The root element's "serial" (decimal) and "expires" attributes. Throws TUpdateError
// when the text is not XML or an attribute is malformed.
TManifestFreshness ParseManifestFreshness(const std::string& xml);

// "2025-07-01 12:00:00 UTC"
std::string FormatUtcTime(int64_t seconds);
// "2025-07-01T12:00:00Z" as seconds since 1970; nullopt when malformed.
std::optional<int64_t> ParseUtcTime(const std::string& text);

// Refuses (TUpdateError, kind StaleManifest, with the window's text) a manifest whose
// serial is lower than `accepted` or missing once a serial has been accepted (a
// rollback), whose expiry has passed at `now` (a freeze), or that has a serial without
// an expiry. A manifest without either is accepted while none with a serial was seen.
void CheckManifestFreshness(const TManifestFreshness& manifest, std::optional<uint64_t> accepted, int64_t now);

// The highest serial accepted so far (kAcceptedSerialName in `stateDir`); nullopt when
// none was. Throws TUpdateError when the file is there but unreadable.
std::optional<uint64_t> ReadAcceptedSerial(const std::filesystem::path& stateDir);
// Replaces it (through a temporary file renamed into place). Throws TUpdateError.
void StoreAcceptedSerial(const std::filesystem::path& stateDir, uint64_t serial);

// The whole check for a manifest whose signature is good: read and check. Returns its
// serial when it is higher than the one accepted before, to be stored (StoreAcceptedSerial)
// only once the rest of the manifest has passed its checks too; nullopt otherwise.
std::optional<uint64_t> CheckSignedManifestFreshness(const std::filesystem::path& stateDir, const std::string& xml,
                                                     int64_t now);

} // namespace orvel

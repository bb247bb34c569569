// The manifest's signature: Ed25519 over the exact bytes of "Update.xml", served
// beside it as "Update.xml.sig" (the 64-byte signature in base64); the public key is
// the setting "UpdatePublicKey" in section "Setting" of ver.ini (the raw 32-byte key in
// base64). tools/update-sign makes key pairs and signatures.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace orvel {

// Standard base64 (padding required when the length needs it); blanks and line breaks
// anywhere are skipped. nullopt for any other character or a malformed length.
std::optional<std::string> Base64Decode(const std::string& text);

// The raw 32-byte key from its setting text. Throws TUpdateError when the text is not
// base64 of exactly 32 bytes.
std::string DecodeUpdatePublicKey(const std::string& setting);

// True when `signatureText` (base64 of 64 bytes) is a valid Ed25519 signature of
// `manifest` under `rawPublicKey`; false for a wrong or malformed signature.
bool VerifyManifestSignature(const std::string& rawPublicKey, const std::string& manifest,
                             const std::string& signatureText);

} // namespace orvel

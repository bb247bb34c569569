/*
 * Turns base64 text into raw bytes and checks an Ed25519 signature over the manifest through
 * OpenSSL's EVP interface. The key setting is decoded first, and the raw key it yields is then
 * passed to the verification, which decodes the signature text itself. A bad key setting throws,
 * while a bad signature only gives false. No state is kept between calls.
 */
#include "core/update/ManifestSignature.h"

#include "core/update/UpdateManifest.h"

#include <openssl/evp.h>

#include <memory>

namespace orvel {

std::optional<std::string> Base64Decode(const std::string& text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string symbols;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        symbols += c;
    }
    // Empty or all-blank text passes here and decodes to an empty string, so both callers also
    // check the decoded length.
    if (symbols.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < symbols.size(); i += 4) {
        const bool last = i + 4 == symbols.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            char c = symbols[i + static_cast<size_t>(j)];
            // Padding counts only in the last two places of the final group; any other "=" reaches
            // value(), gets -1 and is refused.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt; // a symbol after padding
            v[j] = value(c);
            if (v[j] < 0)
                return std::nullopt;
        }
        // "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one padding sign only 0x4D and 0x61
        // ("Ma") are kept.
        const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                           (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2)
            out += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string DecodeUpdatePublicKey(const std::string& setting)
{
    auto raw = Base64Decode(setting);
    if (!raw || raw->size() != 32)
        throw TUpdateError("the setting UpdatePublicKey is not an Ed25519 public key (base64 of 32 bytes)");
    return *raw;
}

bool VerifyManifestSignature(const std::string& rawPublicKey, const std::string& manifest,
                             const std::string& signatureText)
{
    auto signature = Base64Decode(signatureText);
    // A raw key of the wrong length also ends in false here, not in an exception.
    if (!signature || signature->size() != 64 || rawPublicKey.size() != 32)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(rawPublicKey.data()), rawPublicKey.size()),
        &EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // EdDSA hashes internally: no digest is named, and the message goes in one piece.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL returns 1 only for a match; comparing with 1 turns both a mismatch and a negative
    // error code into false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
}

} // namespace orvel

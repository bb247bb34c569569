/*
 * Checks the steps that decide whether a manifest is accepted: base64 text becomes bytes, the
 * public key setting becomes 32 raw bytes, and those verify a signature over the manifest.
 * TSigningKey supplies matching key text and signatures at run time. Bad key text throws
 * TUpdateError, while a bad signature just yields false.
 */
#include "core/update/ManifestSignature.h"
#include "core/update/UpdateManifest.h"

#include "tests/updater/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace orvel;
using updtest::TSigningKey;

TEST(ManifestSignature, Base64DecodesStrictly)
{
    struct TCase {
        const char* Text;
        // nullopt means the text was refused. Empty text is valid and gives an empty string, so
        // the two must stay distinct.
        std::optional<std::string> Bytes;
    };
    // In +/+/ the symbols stand for 62, 63, 62, 63, whose 24 bits regroup as FB FF BF.
    const TCase cases[] = {
        {"", std::string()},
        {"QUJD", std::string("ABC")},
        {"QUI=", std::string("AB")},
        {"QQ==", std::string("A")},
        {" QU\r\nJD \n", std::string("ABC")}, // line breaks and blanks as a file may hold them
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"QUJ", std::nullopt},     // length not a multiple of 4
        {"QQ=A", std::nullopt},    // a symbol after padding
        {"Q===", std::nullopt},    // too much padding
        {"QQ==QUJD", std::nullopt}, // padding before the end
        {"QU-D", std::nullopt},    // the URL alphabet is not ours
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Base64Decode(c.Text), c.Bytes) << c.Text;
}

TEST(ManifestSignature, PublicKeySettingMustBe32Bytes)
{
    TSigningKey key;
    EXPECT_EQ(DecodeUpdatePublicKey(key.PublicKeyText()).size(), 32u);
    // QUJD is valid base64 but gives 3 bytes. The run of A's has no padding, so it can only decode
    // to a multiple of three bytes, never 32.
    for (const char* bad : {"", "QUJD", "not base64 at all", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})
        EXPECT_THROW(DecodeUpdatePublicKey(bad), TUpdateError) << bad;
}

TEST(ManifestSignature, OnlyTheKeysSignatureOverTheExactBytesPasses)
{
    TSigningKey key, other;
    const std::string manifest = "<Update><File><Name>a</Name></File></Update>\n";
    const std::string raw = DecodeUpdatePublicKey(key.PublicKeyText());
    const std::string good = key.Sign(manifest);
    struct TCase {
        const char* Name;
        std::string Manifest;
        std::string Signature;
        bool Valid;
    };
    // The signature cut to 44 characters still has a length divisible by four, so that length
    // alone does not make it bad base64.
    const TCase cases[] = {
        {"good", manifest, good, true},
        {"good, in lines with a final line break", manifest, good.substr(0, 40) + "\n" + good.substr(40) + "\n", true},
        {"one byte more in the manifest", manifest + " ", good, false},
        {"line ending changed", "<Update><File><Name>a</Name></File></Update>\r\n", good, false},
        {"another key's signature", manifest, other.Sign(manifest), false},
        {"empty signature", manifest, "", false},
        {"not base64", manifest, "this is not a signature", false},
        {"too short", manifest, good.substr(0, 44), false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(VerifyManifestSignature(raw, c.Manifest, c.Signature), c.Valid) << c.Name;
}

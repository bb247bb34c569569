/*
 * Checks how a request's parameters, a clock reading, a random number and a secret become a
 * signature, and the helpers around that step. SignRequest takes all four as arguments, so one
 * table can fix every input and compare exact results. TSystemSignSource supplies the live clock
 * and random number, so tests using it check only ranges, lengths and offsets. The remaining tests
 * cover the digest, Base64 and URL helpers, then loading the secrets from ver.ini.
 */
#include "core/net/RequestSigning.h"
#include "core/net/RestSettings.h"
#include "tests/net/NetTestPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

using namespace orvel;

namespace {

constexpr const char* kSecret = "0123456789ABCDEF0123456789ABCDEF";

// Expected texts and digests were computed independently (Python's hashlib).
TEST(Signing, FixedInputsGiveTheSortedTextAndItsDigest)
{
    // Each Text is the "&"-separated pieces of Params plus four added pairs, sorted together. In
    // the first case "schoolid=0&flag=15" is split up: flag=15 moves to the front and schoolid=0
    // lands between quor_timestamp and systemid.
    struct TCase {
        const char* Params;
        int64_t Timestamp; // what the header carries; the local clock reads 8 h more
        int Random;
        const char* Secret;
        const char* Text;
        const char* Md5;
    } cases[] = {
        {"schoolid=0&flag=15", 1700000000000, 12345, kSecret,
         "flag=15&grant_type=password&nonce=170000000000012345&quor_timestamp=1700000000000&schoolid=0&systemid=display",
         "5EA869C9D59FF8BA15A690A2FC449223"},
        // No parameters: only the four added pairs.
        {"", 1700000000000, 10000, kSecret,
         "grant_type=password&nonce=170000000000010000&quor_timestamp=1700000000000&systemid=display",
         "6002794694108460B1A58D5A8F7B5FFE"},
        // Case folded for the order only; pieces kept as they are, never URL-decoded.
        {"Zeta=1&alpha=%41&Beta=x y", 1734567890123, 99998, "fedcba9876543210fedcba9876543210",
         "alpha=%41&Beta=x y&grant_type=password&nonce=173456789012399998&quor_timestamp=1734567890123&systemid="
         "display&Zeta=1",
         "CE8202FF2EF6E14F6FAF5830B0FF84C1"},
        // Letters fold to lower case, so "_" orders before any letter.
        {"quora=2&quor_a=1", 1734567890123, 54321, kSecret,
         "grant_type=password&nonce=173456789012354321&quor_a=1&quor_timestamp=1734567890123&quora=2&systemid=display",
         "4AF74E83557411EB9D94C1FA72099178"},
        // Only "&" separates, so an empty piece takes part too.
        {"a=1&&b=2", 1700000000000, 12345, kSecret,
         "&a=1&b=2&grant_type=password&nonce=170000000000012345&quor_timestamp=1700000000000&systemid=display",
         "6C77FF03F0DF3B06BE23DA101C9EF52C"},
        // The secret is part of the digest.
        {"schoolid=0&flag=15", 1700000000000, 12345, "",
         "flag=15&grant_type=password&nonce=170000000000012345&quor_timestamp=1700000000000&schoolid=0&systemid=display",
         "5D8F53C85C19DD0807CBDEA29FFDA5E3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Params);
        // SignRequest expects local wall-clock time and takes eight hours (28800000 ms) off:
        // 1700028800000 goes in and 1700000000000 must come out, in the timestamp and at the start
        // of the nonce.
        TSignature s = SignRequest(c.Params, c.Timestamp + 28800000, c.Random, c.Secret);
        EXPECT_EQ(s.Timestamp, std::to_string(c.Timestamp));
        EXPECT_EQ(s.Nonce, std::to_string(c.Timestamp) + std::to_string(c.Random));
        EXPECT_EQ(s.SignText, c.Text);
        EXPECT_EQ(s.Sign, c.Md5);
    }
    // Both values lie just outside the accepted range. The table covers its two ends, 10000 and
    // 99998.
    EXPECT_THROW(SignRequest("", 1700000000000, 9999, kSecret), std::invalid_argument);
    EXPECT_THROW(SignRequest("", 1700000000000, 99999, kSecret), std::invalid_argument);
}

// Restores TZ when the test ends.
class TScopedTimeZone {
public:
    explicit TScopedTimeZone(const char* tz)
    {
        // The value is copied before setenv runs, because changing the environment may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv("TZ"))
            FOld = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own parsed copy of the zone, and tzset makes it read TZ again.
        // TZ belongs to the whole process, so no other thread should use local time meanwhile.
        tzset();
    }
    ~TScopedTimeZone()
    {
        if (FOld.empty())
            unsetenv("TZ");
        else
            setenv("TZ", FOld.c_str(), 1);
        tzset();
    }

private:
    std::string FOld;
};

TEST(Signing, TimestampIsLocalWallClockMinusEightHours)
{
    using namespace std::chrono;
    // Created before any zone is set and reused for all of them, so the source must look up the
    // zone on each call, not once at construction.
    TSystemSignSource source;
    struct TCase {
        const char* Tz;
        // POSIX TZ strings count hours west of Greenwich as positive, hence the reversed signs:
        // "CST-8" is UTC+8 (+28800000 ms) and "EST5" is UTC-5 (-18000000 ms).
        int64_t OffsetMs;
    } cases[] = {{"UTC0", 0}, {"CST-8", 8 * 3600000}, {"EST5", -5 * 3600000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tz);
        TScopedTimeZone tz(c.Tz);
        int64_t utc = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        int64_t local = source.LocalWallClockMs();
        // A generous window: only the zone offset is checked here.
        EXPECT_NEAR(static_cast<double>(local - utc), static_cast<double>(c.OffsetMs), 60000.0);
    }
    // On a UTC+8 machine the header carries the Unix time.
    TScopedTimeZone tz("CST-8");
    int64_t utc = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    TSignature s = SignRequest("", source.LocalWallClockMs(), source.NonceRandom(), kSecret);
    EXPECT_NEAR(std::stod(s.Timestamp), static_cast<double>(utc), 60000.0);
}

TEST(Signing, NonceIsTheTimestampAndFiveDigitsWithinRange)
{
    TSystemSignSource source;
    // The numbers are random, so this samples the range. A value outside it would make SignRequest
    // throw.
    for (int i = 0; i < 500; ++i) {
        int r = source.NonceRandom();
        ASSERT_GE(r, 10000);
        ASSERT_LE(r, 99998);
    }
    TSignature s = SignRequest("schoolid=0&flag=15", source.LocalWallClockMs(), source.NonceRandom(), kSecret);
    // Unix time in milliseconds has 13 digits until the year 2286, and the five-digit random
    // number brings the nonce to 18.
    EXPECT_EQ(s.Timestamp.size(), 13u);
    EXPECT_EQ(s.Nonce.size(), 18u);
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(s.Nonce.rfind(s.Timestamp, 0), 0u);
    EXPECT_EQ(s.Nonce.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(s.Sign.size(), 32u);
    EXPECT_EQ(s.Sign.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Signing, DigestAndBase64MatchTheStandards)
{
    // RFC 1321 and RFC 4648 vectors, plus the RFC 7617 credential example.
    EXPECT_EQ(Md5UpperHex(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(Md5UpperHex("abc"), "900150983CD24FB0D6963F7D28E17F72");
    // Inputs of one, two and three bytes give two, one and no padding characters. The last input
    // holds UTF-8 bytes above 0x7F, which must be encoded as unsigned values.
    struct TCase {
        std::string In, Out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"\xE5\xAE\xA2\xE6\x88\xB7\xE7\xAB\xAF:x", "5a6i5oi356uvOng="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64Encode(c.In), c.Out) << c.In;
    // A long credential stays on one line.
    std::string longCred(200, 'x');
    // 200 bytes encode to 268 characters, well past the 64 or 76 at which some encoders wrap. A
    // line break would corrupt an HTTP header.
    EXPECT_EQ(Base64Encode(longCred).find('\n'), std::string::npos);
}

// The command is whatever follows the second-to-last slash, with no URL parsing. A one-piece path
// therefore brings the host along, a trailing slash counts as an empty last piece, and text with
// fewer than two slashes comes back whole.
TEST(Signing, GetUrlCommandJoinsTheLastTwoPieces)
{
    struct TCase {
        const char* Url;
        const char* Command;
    } cases[] = {
        {"https://api.example.com/sys/checkVersion", "sys/checkVersion"},
        {"https://api.example.com:8443/prefix/v1/sys/checkVersion", "sys/checkVersion"},
        {"https://api.example.com/checkVersion", "api.example.com/checkVersion"},
        {"https://api.example.com/", "api.example.com/"},
        {"a/b", "a/b"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetUrlCommand(c.Url), c.Command) << c.Url;
}

TEST(RestSettings, SecretsAndCAFileComeFromVerIni)
{
    orvel::test::TTempDir dir;
    std::string app = dir.Path().string() + "/";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded. The spaces around "=" and the lower-case "clientid" check that neither affects
    // the lookup.
    std::ofstream(app + "ver.ini") << "[Version]\nver=1.0.0.0\n[Setting]\nRestIP=https://127.0.0.1:1\n"
                                      "SignSecret = " << kSecret << "\nclientid=display-id\nClientSecret=s3cr3t\n"
                                      "CAFile=ca.pem\n";
    TRestSettings s = LoadRestSettings(app);
    EXPECT_EQ(s.Secrets.SignSecret, kSecret);
    EXPECT_EQ(s.Secrets.Credential(), "display-id:s3cr3t");
    EXPECT_TRUE(s.Secrets.Missing().empty());
    EXPECT_EQ(s.ExtraCAFile, app + "ca.pem");

    // Opening the file again truncates it, so nothing from the first version remains. Missing then
    // names the absent keys in a fixed order, and without CAFile the path stays empty instead of
    // becoming the bare folder.
    std::ofstream(app + "ver.ini") << "[Setting]\nClientId=display-id\n";
    s = LoadRestSettings(app);
    EXPECT_EQ(s.Secrets.Missing(), (std::vector<std::string>{"SignSecret", "ClientSecret"}));
    EXPECT_EQ(s.ExtraCAFile, "");
}

} // namespace

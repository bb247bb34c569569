// The freshness rules of a signed manifest: serial against the one accepted before,
// expiry against the clock, and the attributes' forms.
#include "core/update/ManifestFreshness.h"
#include "core/update/UpdateManifest.h"

#include <gtest/gtest.h>

using namespace orvel;

namespace {
// Passed to the checks in place of the real clock, so the results don't depend on when the tests
// run. The date texts expected below are worked out from it and must change with it.
constexpr int64_t kNow = 1750000000; // 2025-06-15 15:06:40 UTC
}

TEST(ManifestFreshness, RefusesRollbacksAndFreezesOnly)
{
    struct TCase {
        const char* Name;
        TManifestFreshness Manifest;
        std::optional<uint64_t> Accepted;
        bool Refused;
    };
    // Rows that compare two serials expire at kNow + 1, so only the serial can decide them; the
    // expiry rows have no accepted serial. Both limits are inclusive: 100 after 100 passes, and so
    // does an expiry equal to kNow.
    const TCase cases[] = {
        {"nothing seen, nothing given (the era before serials)", {}, std::nullopt, false},
        {"same serial again, not expired", {100, kNow + 1}, 100, false},
        {"higher serial", {101, kNow + 1}, 100, false},
        {"lower serial", {99, kNow + 1}, 100, true},
        {"no serial once one was accepted", {}, 100, true},
        {"expired a second ago", {100, kNow - 1}, std::nullopt, true},
        {"expires this very second", {100, kNow}, std::nullopt, false},
        {"a serial without an expiry", {100, std::nullopt}, std::nullopt, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Refused) {
            EXPECT_NO_THROW(CheckManifestFreshness(c.Manifest, c.Accepted, kNow));
            continue;
        }
        try {
            CheckManifestFreshness(c.Manifest, c.Accepted, kNow);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const TUpdateError& e) {
            EXPECT_EQ(e.Kind(), TUpdateError::TKind::StaleManifest);
            EXPECT_FALSE(e.UserText().empty());
        }
    }
}

TEST(ManifestFreshness, TheExpiredMessageNamesBothDatesAndTheClock)
{
    try {
        // One day before the clock, hence 14 June at the same time of day; with no accepted
        // serial, only the expiry can be refused.
        CheckManifestFreshness({5, kNow - 86400}, std::nullopt, kNow);
        FAIL() << "accepted";
    } catch (const TUpdateError& e) {
        const std::string text = e.UserText();
        EXPECT_NE(text.find("2025-06-14 15:06:40 UTC"), std::string::npos) << text;
        EXPECT_NE(text.find("2025-06-15 15:06:40 UTC"), std::string::npos) << text;
        EXPECT_NE(text.find("时钟"), std::string::npos) << text;
        EXPECT_NE(std::string(e.what()).find("check the clock"), std::string::npos);
    }
}

TEST(ManifestFreshness, ReadsTheRootAttributesAndRefusesMalformedOnes)
{
    const auto f = ParseManifestFreshness("<Update serial=\"1750000000\" expires=\"2025-07-15T15:06:40Z\"/>");
    EXPECT_EQ(f.Serial, 1750000000u);
    // 15 June to 15 July is 30 days of 86400 seconds, with the trailing Z read as UTC.
    EXPECT_EQ(f.Expires, kNow + 30 * 86400);
    // An absent serial is no error and stays unset, unlike the empty one refused below.
    EXPECT_FALSE(ParseManifestFreshness("<Update><File/></Update>").Serial);
    // The twenty nines exceed the uint64_t maximum of 18446744073709551615, so an overflow must be
    // refused, not wrapped or clamped.
    for (const char* bad : {"<U serial=\"-1\"/>", "<U serial=\"12x\"/>", "<U serial=\"\"/>",
                            "<U serial=\"99999999999999999999\"/>", "<U expires=\"2025-07-15\"/>",
                            "<U expires=\"2025-13-15T00:00:00Z\"/>", "<U expires=\"2025-07-15T15:06:40+01:00\"/>"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParseManifestFreshness(bad), TUpdateError);
    }
}

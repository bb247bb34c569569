#include "core/base/VersionText.h"

#include <gtest/gtest.h>

using orvel::CompareVersionText;

TEST(VersionText, PlainTextOrder)
{
    struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.0.0.0", "1.0.0.0", 0},
        {"1.0.10", "1.0.9", -1}, // '1' sorts before '9'
        {"1.0.9", "1.0.10", 1},
        {"1.0", "1.0.0", -1}, // a prefix orders first
        {"", "1.0", -1},      // any text orders after the empty text
        {"1.0", "", 1},
        {"", "", 0},
        {"2.0.0.1", "2.0.0.3", -1},
        {"1.0.9.0", "1.0.10.0", 1},
        {"V1", "v1", -1}, // case-sensitive
        {"\xEF\xBD\xA1", "\xF0\x9F\x98\x80", 1}, // U+FF61 after the surrogate pair of U+1F600, as in UTF-16
    };
    for (const auto& c : cases) {
        int r = CompareVersionText(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
}

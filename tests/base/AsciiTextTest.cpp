// ASCII-only text helpers: trimming by a chosen set of blanks, case changes that leave
// every other byte (UTF-8 included) alone.
#include "platform/base/AsciiText.h"

#include <gtest/gtest.h>

using namespace orvel;

TEST(AsciiText, TrimsOnlyTheGivenBlanksAtBothEnds)
{
    struct {
        const char* In;
        std::string_view Blanks;
        const char* Out;
    } cases[] = {
        {"  a b \t\r\n", AsciiSpace, "a b"},
        {"\v\fkey\f\v", AsciiSpace, "key"},
        {"\v 1.0 \f", XmlSpace, "\v 1.0 \f"}, // not XML white space: kept
        {"\r\n 1.0\t", XmlSpace, "1.0"},
        {" \t\r\n", AsciiSpace, ""},
        {"", AsciiSpace, ""},
        {"x", AsciiSpace, "x"},
        {" \xC2\xA0x\xC2\xA0 ", AsciiSpace, "\xC2\xA0x\xC2\xA0"}, // a no-break space is no ASCII blank
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Out, TrimAscii(c.In, c.Blanks)) << '"' << c.In << '"';
}

TEST(AsciiText, CaseChangesTouchAsciiLettersOnly)
{
    // The neighbours of the letter ranges ('@', '[', '`', '{') and UTF-8 letters stay.
    const std::string mixed = "HTTPS://Host-9.EXAMPLE/\xC3\x84\xC3\xA4\xC4\xB0z@[]`{";
    EXPECT_EQ("https://host-9.example/\xC3\x84\xC3\xA4\xC4\xB0z@[]`{", ToLowerAscii(mixed));
    EXPECT_EQ("HTTPS://HOST-9.EXAMPLE/\xC3\x84\xC3\xA4\xC4\xB0Z@[]`{", ToUpperAscii(mixed));
}

// The version order that both programs use: plain text, compared code unit by code
// unit (UTF-16), case-sensitive; a text that is a prefix of another is the smaller.
// So "1.0.10" orders before "1.0.9", and any text orders after the empty text.
#pragma once

#include <string>

namespace orvel {

// <0, 0 or >0 as a orders before, equal to or after b. Both are UTF-8.
int CompareVersionText(const std::string& a, const std::string& b);

inline bool VersionIsOlder(const std::string& mine, const std::string& theirs)
{
    return CompareVersionText(mine, theirs) < 0;
}

// UTF-8 → UTF-16 code units; malformed bytes become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& s);

} // namespace orvel

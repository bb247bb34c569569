// Comparisons that ignore the case of ASCII letters only, as the settings files, HTTP
// header names, the request signature and device names use them. Other bytes (UTF-8
// included) compare as they are.
#pragma once

#include <algorithm>
#include <string_view>

namespace orvel {

constexpr unsigned char FoldAscii(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

constexpr bool EqualsNoCaseAscii(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

constexpr bool StartsWithNoCaseAscii(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && EqualsNoCaseAscii(s.substr(0, prefix.size()), prefix);
}

constexpr bool LessNoCaseAscii(std::string_view a, std::string_view b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return FoldAscii(x) < FoldAscii(y); });
}

} // namespace orvel

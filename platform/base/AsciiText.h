// Comparisons and case changes that touch ASCII letters only, as the settings files,
// HTTP header names, addresses, the request signature and device names use them, and
// trimming of ASCII white space. Other bytes (UTF-8 included) stay as they are, whatever
// the process's locale.
#pragma once

#include <algorithm>
#include <string>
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

inline std::string ToLowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(FoldAscii(c));
    return out;
}

inline std::string ToUpperAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    return out;
}

// White space as the C locale knows it: space, tab, line feed, vertical tab, form feed,
// carriage return.
inline constexpr std::string_view AsciiSpace = " \t\n\v\f\r";
// White space as XML 1.0 knows it: space, tab, line feed, carriage return.
inline constexpr std::string_view XmlSpace = " \t\n\r";

// `s` without the leading and trailing characters of `blanks`.
constexpr std::string_view TrimAscii(std::string_view s, std::string_view blanks = AsciiSpace)
{
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return std::string_view();
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

} // namespace orvel

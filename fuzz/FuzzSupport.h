// What the fuzz targets share: a rule check that stops the run on the input that broke
// it, and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

// A broken rule ends the run like a crash, so libFuzzer keeps the input that shows it.
#define ORVEL_FUZZ_CHECK(cond)                                                                         \
    do {                                                                                               \
        if (!(cond)) {                                                                                 \
            std::fprintf(stderr, "%s:%d: rule broken: %s\n", __FILE__, __LINE__, #cond);               \
            std::abort();                                                                              \
        }                                                                                              \
    } while (0)

namespace orvel::fuzz {

inline std::string Text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at its first line break: the part before and the part after. Without a
// line break the whole input is the first part.
inline std::pair<std::string, std::string> SplitFirstLine(const std::string& input)
{
    const size_t nl = input.find('\n');
    if (nl == std::string::npos)
        return {input, std::string()};
    return {input.substr(0, nl), input.substr(nl + 1)};
}

} // namespace orvel::fuzz

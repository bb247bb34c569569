// The signature of a REST request and the small text helpers it needs. Pure functions,
// any thread; only TSystemSignSource reads the clock and the random source.
//
// The signed text: the parameter text split at every "&" (pieces used as they are),
// plus "grant_type=password", "systemid=display", "quor_timestamp=<T>" and
// "nonce=<N>"; sorted ascending comparing whole "key=value" texts with ASCII letters
// folded to lower case (ties keep their order); joined with "&"; the signing secret
// appended without a separator. The signature is the MD5 of its UTF-8 bytes as 32
// upper-case hex digits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

// Where a request's timestamp and nonce come from; tests install fixed values.
class ISignSource {
public:
    virtual ~ISignSource() = default;
    // The local wall-clock time in ms since 1970-01-01 00:00:00.000 of that same clock
    // (so the zone's offset is included).
    virtual int64_t LocalWallClockMs() = 0;
    // A random integer from 10000 to 99998 inclusive.
    virtual int NonceRandom() = 0;
};

class TSystemSignSource final : public ISignSource {
public:
    int64_t LocalWallClockMs() override;
    int NonceRandom() override;
};

struct TSignature {
    std::string Timestamp; // decimal ms
    std::string Nonce;     // Timestamp followed by the five random digits
    std::string SignText;  // the sorted, joined pairs without the secret
    std::string Sign;      // 32 upper-case hex digits
};

// The service counts time as if every machine ran on UTC+8: local wall clock - 8 h.
constexpr int64_t kSignClockShiftMs = 28800000;

// Splits at every "&"; an empty text gives no pieces.
std::vector<std::string> SplitParams(const std::string& params);
// The sorted "&"-joined text of the parameters and the four added pairs.
std::string BuildSignText(const std::string& params, const std::string& timestamp, const std::string& nonce);
// Throws std::invalid_argument when random is outside 10000..99998.
TSignature SignRequest(const std::string& params, int64_t localWallClockMs, int random, const std::string& signSecret);

std::string Md5UpperHex(const std::string& data);
// Standard Base64 with padding, on one line.
std::string Base64Encode(const std::string& data);

// The last two "/"-separated pieces of an address joined by "/"
// ("https://h/sys/checkVersion" → "sys/checkVersion"). Fewer pieces: the text as is.
std::string GetUrlCommand(const std::string& U);

} // namespace orvel

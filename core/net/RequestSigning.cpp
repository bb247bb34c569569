/*
 * Builds the timestamp, nonce and signature that a REST request sends. SignRequest turns a clock
 * reading and a random number into the first two, BuildSignText joins them with the request
 * parameters and two fixed pairs in sorted order, and the MD5 of that text plus the secret is the
 * signature. The other helpers encode the credential and shorten an address to its command.
 */
#include "core/net/RequestSigning.h"

#include "platform/base/AsciiText.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <stdexcept>

namespace orvel {

int64_t TSystemSignSource::LocalWallClockMs()
{
    using namespace std::chrono;
    int64_t utcMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(utcMs / 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    // At UTC+8 tm_gmtoff is 28800, so 28800000 ms are added.
    return utcMs + static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

int TSystemSignSource::NonceRandom()
{
    // Seeded afresh per request, from the system's entropy rather than the clock, so two
    // requests in the same millisecond still get different nonces.
    std::random_device seed;
    std::mt19937 gen(seed());
    return std::uniform_int_distribution<int>(10000, 99998)(gen);
}

// Empty pieces are kept: "a=1&&b=2" gives "a=1", "" and "b=2", and a trailing & adds an empty last
// piece. Only an empty string gives no pieces.
std::vector<std::string> SplitParams(const std::string& params)
{
    std::vector<std::string> pieces;
    if (params.empty())
        return pieces;
    size_t start = 0;
    for (;;) {
        size_t amp = params.find('&', start);
        if (amp == std::string::npos) {
            pieces.push_back(params.substr(start));
            return pieces;
        }
        pieces.push_back(params.substr(start, amp - start));
        start = amp + 1;
    }
}

std::string BuildSignText(const std::string& params, const std::string& timestamp, const std::string& nonce)
{
    std::vector<std::string> pieces = SplitParams(params);
    pieces.push_back("grant_type=password");
    pieces.push_back("systemid=display");
    pieces.push_back("quor_timestamp=" + timestamp);
    pieces.push_back("nonce=" + nonce);
    // The whole "name=value" text is compared, and pieces that compare equal keep the order they
    // came in.
    std::stable_sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) { return LessNoCaseAscii(a, b); });
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            text += '&';
        text += pieces[i];
    }
    return text;
}

TSignature SignRequest(const std::string& params, int64_t localWallClockMs, int random, const std::string& signSecret)
{
    if (random < 10000 || random > 99998)
        throw std::invalid_argument("nonce random out of range");
    TSignature s;
    s.Timestamp = std::to_string(localWallClockMs - kSignClockShiftMs);
    // Timestamp 1000 and random 12345 give the nonce 100012345; the range check above keeps the
    // suffix at five digits.
    s.Nonce = s.Timestamp + std::to_string(random);
    s.SignText = BuildSignText(params, s.Timestamp, s.Nonce);
    s.Sign = Md5UpperHex(s.SignText + signSecret);
    return s;
}

std::string Md5UpperHex(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // The high half comes first: byte 0x3F becomes "3F".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string Base64Encode(const std::string& data)
{
    // The extra byte holds the terminating zero that EVP_EncodeBlock writes. Four input bytes need
    // 8 + 1, and the resize below cuts the result back to 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string GetUrlCommand(const std::string& U)
{
    size_t last = U.rfind('/');
    if (last == std::string::npos || last == 0)
        return U;
    size_t prev = U.rfind('/', last - 1);
    return prev == std::string::npos ? U : U.substr(prev + 1);
}

} // namespace orvel

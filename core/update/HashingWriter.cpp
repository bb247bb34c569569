/*
 * Keeps a download's SHA-256 in step with the bytes in its file. Restart empties the file and
 * begins a new digest, while Continue feeds the kept bytes into the existing one, so that FinalHex
 * covers the whole file either way. Both change the descriptor, digest and count that HandOver and
 * Process use later, and drop whatever sits in the current buffer.
 */
#include "core/update/HashingWriter.h"

#include "core/update/UpdateManifest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace orvel {

namespace {

std::string Hex(const unsigned char* md, unsigned int len)
{
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: byte 0xAF gives 'a', then 'f'.
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

} // namespace

TDigest NewSha256()
{
    TDigest ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw TUpdateError("SHA-256 is not available");
    return ctx;
}

std::string FinalHex(EVP_MD_CTX* ctx)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return Hex(md, len);
}

void THashingWriter::Restart()
{
    if (::ftruncate(FFd, 0) != 0 || ::lseek(FFd, 0, SEEK_SET) != 0)
        throw TUpdateError(std::string("cannot empty a download's file: ") + std::strerror(errno));
    FDigest = NewSha256();
    FAccepted = 0;
    setp(pbase(), pbase() + kBufferSize);
}

void THashingWriter::Continue(uint64_t bytes)
{
    std::vector<char> buf(kBufferSize);
    uint64_t done = 0;
    while (done < bytes) {
        // With 600000 kept bytes, full reads take 262144, 262144 and 75712.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - done));
        ssize_t n = ::pread(FFd, buf.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ends before `bytes`.
        if (n <= 0)
            throw TUpdateError("cannot read the part of a download received before");
        EVP_DigestUpdate(FDigest.get(), buf.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    // pread leaves the file offset alone, so it is moved here for the next write to append.
    if (::ftruncate(FFd, static_cast<off_t>(bytes)) != 0 || ::lseek(FFd, static_cast<off_t>(bytes), SEEK_SET) < 0)
        throw TUpdateError(std::string("cannot continue a download's file: ") + std::strerror(errno));
    FAccepted = bytes;
    setp(pbase(), pbase() + kBufferSize);
}

} // namespace orvel

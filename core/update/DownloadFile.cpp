#include "core/update/DownloadFile.h"

#include "core/update/FileOps.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateTransfer.h"
#include "platform/base/AsciiText.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <streambuf>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace orvel {

namespace {

std::string Hex(const unsigned char* md, unsigned int len)
{
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

using TDigest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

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

} // namespace

// Buffers the body and has it hashed and written to the temporary file's descriptor. A
// body larger than one buffer is hashed and written on a thread of its own while the next
// buffer fills, so the transfer's thread only copies (hashing 200 MB alone takes ~0.17 s
// of one core). A smaller body is handled at the end, on the caller's thread.
class TDownloadFile::TBuf final : public std::streambuf {
public:
    explicit TBuf(int fd) : FFd(fd), FDigest(NewSha256())
    {
        for (int i = 0; i < kBuffers; ++i) {
            FBuffers[i].resize(kBufferSize);
            FFree.push_back(i);
        }
        TakeFreeBuffer();
    }
    ~TBuf() override { Close(); }

    uint64_t Size() const { return FAccepted + static_cast<uint64_t>(pptr() - pbase()); }
    bool Failed() const { return FFailed.load(); }
    int WriteError() const { return FErrno.load(); }
    // Once closed.
    std::string Digest() { return FinalHex(FDigest.get()); }
    // Hands over what is buffered, waits for it to be written and closes the descriptor;
    // false when a write or the close failed.
    bool Close()
    {
        if (FFd < 0)
            return !FFailed;
        HandOver(/*mayStartWorker=*/false);
        StopWorker();
        if (::close(FFd) != 0) {
            int expected = 0;
            FErrno.compare_exchange_strong(expected, errno);
            FFailed = true;
        }
        FFd = -1;
        return !FFailed;
    }

protected:
    int_type overflow(int_type ch) override
    {
        if (!HandOver(/*mayStartWorker=*/true))
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    int sync() override
    {
        if (FFd < 0)
            return FFailed ? -1 : 0;
        HandOver(/*mayStartWorker=*/false);
        std::unique_lock<std::mutex> g(FLock);
        FChanged.wait(g, [this] { return FFull.empty() && !FBusy; });
        return FFailed ? -1 : 0;
    }

private:
    static constexpr size_t kBufferSize = 256 * 1024;
    static constexpr int kBuffers = 4;

    void TakeFreeBuffer()
    {
        std::unique_lock<std::mutex> g(FLock);
        FChanged.wait(g, [this] { return !FFree.empty(); });
        FCurrent = FFree.front();
        FFree.pop_front();
        char* p = FBuffers[FCurrent].data();
        setp(p, p + kBufferSize);
    }

    // Passes the filled part of the current buffer on; false once anything has failed. Only
    // a full buffer starts the worker: what is handed over at the end of a small body is
    // done at once.
    bool HandOver(bool mayStartWorker)
    {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        FAccepted += n;
        if (!FWorker.joinable() && mayStartWorker && n > 0) {
            try {
                FWorker = std::thread([this] { Work(); });
            } catch (const std::system_error&) {
                // No thread to be had: the caller's thread does the work.
            }
        }
        if (!FWorker.joinable()) {
            if (n > 0)
                Process(pbase(), n);
            setp(pbase(), pbase() + kBufferSize);
            return !FFailed;
        }
        if (n > 0) {
            {
                std::lock_guard<std::mutex> g(FLock);
                FFull.emplace_back(FCurrent, n);
            }
            FChanged.notify_all();
            TakeFreeBuffer();
        } else {
            setp(pbase(), pbase() + kBufferSize);
        }
        return !FFailed;
    }

    void Work()
    {
        std::unique_lock<std::mutex> g(FLock);
        for (;;) {
            FChanged.wait(g, [this] { return !FFull.empty() || FStop; });
            if (FFull.empty())
                return;
            const auto [index, n] = FFull.front();
            FFull.pop_front();
            FBusy = true;
            g.unlock();
            Process(FBuffers[index].data(), n);
            g.lock();
            FBusy = false;
            FFree.push_back(index);
            FChanged.notify_all();
        }
    }

    void StopWorker()
    {
        if (!FWorker.joinable())
            return;
        {
            std::lock_guard<std::mutex> g(FLock);
            FStop = true;
        }
        FChanged.notify_all();
        FWorker.join();
    }

    // Hashes and writes one piece; after a failure pieces are only counted.
    void Process(const char* p, size_t n)
    {
        if (FFailed)
            return;
        EVP_DigestUpdate(FDigest.get(), p, n);
        while (n > 0) {
            ssize_t w = ::write(FFd, p, n);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                FErrno = errno;
                FFailed = true;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    int FFd;
    TDigest FDigest;
    std::array<std::vector<char>, kBuffers> FBuffers;
    int FCurrent = 0;
    uint64_t FAccepted = 0; // bytes handed over
    std::atomic<bool> FFailed{false};
    std::atomic<int> FErrno{0};

    std::thread FWorker;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<int> FFree;
    std::deque<std::pair<int, size_t>> FFull;
    bool FBusy = false; // the worker is at a piece
    bool FStop = false;
};

TDownloadFile::TDownloadFile(fs::path target) : FTarget(std::move(target))
{
    int fd = -1;
    FTemp = CreateTempBeside(FTarget, fd);
    // mkostemp creates the file 0600; a finished download gets the usual mode.
    ::fchmod(fd, 0644);
    FBuf = std::make_unique<TBuf>(fd);
    FStream = std::make_unique<std::ostream>(FBuf.get());
}

TDownloadFile::~TDownloadFile()
{
    if (!FCommitted) {
        FStream.reset();
        FBuf.reset();
        std::error_code ec;
        fs::remove(FTemp, ec);
    }
}

std::ostream& TDownloadFile::Stream() { return *FStream; }

uint64_t TDownloadFile::Size() const { return FBuf->Size(); }

int TDownloadFile::WriteError() const { return FBuf ? FBuf->WriteError() : 0; }

void TDownloadFile::Commit(const std::string& expectedSha256, std::optional<uint64_t> expectedSize)
{
    FStream->flush();
    const bool written = static_cast<bool>(*FStream) && !FBuf->Failed();
    if (!FBuf->Close() || !written)
        throw TUpdateError("cannot write " + FTemp.string());
    if (expectedSize && FBuf->Size() != *expectedSize)
        throw TTransferError(TTransferError::TKind::WrongSize,
                             FTarget.filename().string() + " has " + std::to_string(FBuf->Size()) +
                                 " bytes, the manifest says " + std::to_string(*expectedSize));
    if (!expectedSha256.empty() && ToLowerAscii(expectedSha256) != FBuf->Digest())
        throw TUpdateError("SHA-256 of " + FTarget.filename().string() + " does not match the manifest");
    std::error_code ec;
    fs::rename(FTemp, FTarget, ec);
    if (ec)
        throw TUpdateError("cannot store " + FTarget.string() + ": " + ec.message());
    FCommitted = true;
}

std::string Sha256File(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw TUpdateError("cannot read " + file.string());
    TDigest ctx = NewSha256();
    std::vector<char> buf(256 * 1024);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad())
        throw TUpdateError("cannot read " + file.string());
    return FinalHex(ctx.get());
}

} // namespace orvel

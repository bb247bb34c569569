// The writer under a download: a stream buffer that hashes (SHA-256) and writes what it
// is given, on a thread of its own for large bodies.
//
// Used by TDownloadFile on the updater's worker thread; its helper thread is its own.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orvel {

using TDigest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
// A fresh SHA-256 context; throws TUpdateError when OpenSSL has none.
TDigest NewSha256();
// The digest so far as lower-case hex (ends the context).
std::string FinalHex(EVP_MD_CTX* ctx);

// Buffers a download's body and has it hashed and written to the file's descriptor
// (owned, closed by Close). A
// body larger than one buffer is hashed and written on a thread of its own while the next
// buffer fills, so the transfer's thread only copies (hashing 200 MB alone takes ~0.17 s
// of one core). A smaller body is handled at the end, on the caller's thread.
class THashingWriter final : public std::streambuf {
public:
    explicit THashingWriter(int fd) : FFd(fd), FDigest(NewSha256())
    {
        for (int i = 0; i < kBuffers; ++i) {
            FBuffers[i].resize(kBufferSize);
            FFree.push_back(i);
        }
        TakeFreeBuffer();
    }
    ~THashingWriter() override { Close(); }

    uint64_t Size() const { return FAccepted + static_cast<uint64_t>(pptr() - pbase()); }
    bool Failed() const { return FFailed.load(); }
    int WriteError() const { return FErrno.load(); }
    // Once closed.
    std::string Digest() { return FinalHex(FDigest.get()); }
    // Before the body's first byte: the file starts empty (what it held is dropped).
    // Throws TUpdateError when it cannot be emptied.
    void Restart();
    // Before the body's first byte: the body continues the first `bytes` of the file,
    // which are hashed now and counted as written (anything after them is dropped).
    // Throws TUpdateError when they cannot be read.
    void Continue(uint64_t bytes);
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

} // namespace orvel

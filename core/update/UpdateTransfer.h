// How the updater fetches a file. The program uses the HTTPS client (THttpTransfer);
// the seam lets the worker run against anything that serves bytes.
//
// Get is called on the updater's worker, one transfer at a time; Abort from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace orvel {

// What the server's reply says about its body, known before the body's first byte.
struct TTransferReply {
    // Where the body starts in the file: the ResumeFrom asked for when the server sent
    // the rest (206), 0 when it sends the whole file (200).
    uint64_t Offset = 0;
    // The file's validator for a later If-Range: the strong ETag, else Last-Modified;
    // "" when the reply has neither (such a transfer cannot be resumed).
    std::string Validator;
};

// What one transfer may receive.
struct TTransferOptions {
    // Ask for gzip/deflate and decode it (the manifest). Program files are fetched as
    // they are: compressing them on the fly costs the server more than it saves.
    bool AllowCompression = false;
    // The reply must announce (Content-Length) exactly this many bytes when it
    // announces any; another figure fails the transfer before its body is read.
    std::optional<uint64_t> ExpectedSize;
    // The whole transfer, connection included, must end within this time (0: no limit);
    // a server that drips its bytes fails it with a timeout.
    long TotalTimeoutMs = 0;
    // Above 0: ask only for the bytes from here on (Range), provided the file still has
    // the validator IfRange (If-Range); the server may answer with the whole file.
    // ExpectedSize stays the whole file's size.
    uint64_t ResumeFrom = 0;
    std::string IfRange;
    // Called once, on the calling thread, before the body's first byte goes to `out`
    // (an exception thrown here ends the transfer and comes out of Get).
    std::function<void(const TTransferReply&)> OnReply;
};

// A transfer that failed in a way the worker tells the user about.
class TTransferError : public std::runtime_error {
public:
    // RangeRefused: the server would not send the rest that was asked for (416, or a
    // part that starts elsewhere); the file must be fetched whole.
    enum class TKind { Other, TimedOut, NotFound, WrongSize, Aborted, RangeRefused };
    TTransferError(TKind kind, const std::string& message) : std::runtime_error(message), FKind(kind) {}
    TKind Kind() const { return FKind; }

private:
    TKind FKind;
};

class IUpdateTransfer {
public:
    virtual ~IUpdateTransfer() = default;
    // Blocking GET of `url`; the body goes to `out` as it arrives and `onWork` learns,
    // on the calling thread, how many bytes of this transfer have arrived so far (an
    // exception thrown by `onWork` ends the transfer and comes out of Get).
    // Throws TTransferError, or any other std::exception, on every failure, also after
    // Abort.
    virtual void Get(const std::string& url, std::ostream& out, const std::function<void(int64_t)>& onWork,
                     const TTransferOptions& options) = 0;
    // Ends the transfer under way at once, and every later one.
    virtual void Abort() = 0;
    // True when what `url` delivers comes over TLS with a verified certificate and host.
    virtual bool IsVerified(const std::string& url) const = 0;
};

} // namespace orvel

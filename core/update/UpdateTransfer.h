// How the updater fetches a file. The program uses the HTTPS client (THttpTransfer);
// the seam lets the worker run against anything that serves bytes.
//
// Get is called on the updater's worker, one transfer at a time; Abort from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace orvel {

class IUpdateTransfer {
public:
    virtual ~IUpdateTransfer() = default;
    // Blocking GET of `url`; the body goes to `out` as it arrives and `onWork` learns,
    // on the calling thread, how many bytes of this transfer have arrived so far.
    // Throws std::exception (THttpError for HTTP) on any failure, also after Abort.
    virtual void Get(const std::string& url, std::ostream& out, const std::function<void(int64_t)>& onWork) = 0;
    // Ends the transfer under way at once, and every later one.
    virtual void Abort() = 0;
    // True when what `url` delivers comes over TLS with a verified certificate and host.
    virtual bool IsVerified(const std::string& url) const = 0;
};

} // namespace orvel

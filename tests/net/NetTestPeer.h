// Test helpers for the network tests: a private temporary folder, a throw-away PKI made
// with the openssl command, and the local peer (tests/net/https_peer.py) run as a
// child process on 127.0.0.1 with a free port. Everything is removed or stopped by its
// destructor.
#pragma once

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orvel::test {


// Two CAs ("test" trusted by the tests, "other" never), a server certificate for
// 127.0.0.1/localhost and one for the wrong host name "wrong.example", both from the
// test CA.
struct TTestPki {
    TTempDir Dir;
    std::string CAFile, OtherCAFile;
    std::string ServerCert, ServerKey;
    std::string WrongHostCert, WrongHostKey;
    TTestPki();
};

struct TPeerOptions {
    bool Plain = false;
    bool Tls13Only = false;
    bool WrongHost = false;
};

struct TRecordedRequest {
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
    // Value of the first header with this name (ASCII case-insensitive), "" if absent.
    std::string Header(const std::string& name) const;
};

class TTestPeer {
public:
    TTestPeer(const TTestPki& pki, TPeerOptions options = {});
    ~TTestPeer();
    TTestPeer(const TTestPeer&) = delete;
    TTestPeer& operator=(const TTestPeer&) = delete;

    int Port() const { return FPort; }
    // "https://127.0.0.1:<port>" + path (or http:// for a plain peer).
    std::string Url(const std::string& path) const;
    std::vector<TRecordedRequest> Requests() const;

private:
    TTempDir FDir;
    pid_t FPid = -1;
    int FPort = 0;
    bool FPlain = false;
};

// The bytes the peer's /body route sends.
std::string PeerPattern(size_t size);

} // namespace orvel::test

// Helpers of the updater tests: a private temporary folder, a throw-away CA with a
// certificate for 127.0.0.1 (made with the openssl command), and the local update
// server (update_server.py) as a child process on a free port. Destructors remove and
// stop what the constructors made.
#pragma once

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvel::updtest {

using test::ReadFile;
using test::RunProgram;
using test::TTempDir;
using test::WriteFile;

// Every regular file below `dir`, as relative paths with "/", sorted.
std::vector<std::string> ListFiles(const std::filesystem::path& dir);

struct TTestPki {
    TTempDir Dir;
    std::string CAFile, ServerCert, ServerKey;
    TTestPki();
};

struct TServerOptions {
    bool Plain = false;
    std::vector<std::string> Fail;  // request paths answered 500
    std::vector<std::string> Stall; // request paths that stop after half the body
    std::vector<std::string> Pause; // "path:ms": half, a pause, the rest
};

class TUpdateServer {
public:
    // Serves the files below `root`; `pki` is not needed for a plain server.
    TUpdateServer(const std::filesystem::path& root, const TTestPki* pki, const TServerOptions& options = {});
    ~TUpdateServer();
    TUpdateServer(const TUpdateServer&) = delete;
    TUpdateServer& operator=(const TUpdateServer&) = delete;

    // "https://127.0.0.1:<port>" + path (http for a plain server).
    std::string Url(const std::string& path) const;
    // Request paths in arrival order.
    std::vector<std::string> Requests() const;

private:
    TTempDir FDir;
    pid_t FPid = -1;
    int FPort = 0;
    bool FPlain = false;
};

} // namespace orvel::updtest

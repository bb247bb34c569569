// Helpers of the updater tests: a private temporary folder, a throw-away CA with a
// certificate for 127.0.0.1 (made with the openssl command), and the local update
// server (update_server.py) as a child process on a free port. Destructors remove and
// stop what the constructors made.
#pragma once

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <map>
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
// Everything below `dir`, never following a symlink: relative path -> "dir 0755",
// "file 0644 <content>" or "link -> <target>". Paths starting with an entry of `skip`
// are left out. Two equal snapshots are the same tree byte for byte.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir, const std::vector<std::string>& skip = {});

// A throw-away Ed25519 key pair, as the signing tool makes them.
class TSigningKey {
public:
    TSigningKey();
    ~TSigningKey();
    TSigningKey(const TSigningKey&) = delete;
    TSigningKey& operator=(const TSigningKey&) = delete;
    // The setting "UpdatePublicKey": the raw 32-byte public key in base64.
    std::string PublicKeyText() const;
    // The signature file's content: the raw 64-byte signature of `data` in base64.
    std::string Sign(const std::string& data) const;

private:
    void* FKey = nullptr; // EVP_PKEY
};
std::string Base64(const std::string& bytes);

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
    std::vector<std::string> Silent;   // request paths answered with headers only, then nothing
    std::vector<std::string> NoLength; // request paths answered without Content-Length (the end closes)
    std::vector<std::string> Cut;      // request paths whose body stops half-way as the connection closes
    std::vector<std::string> Drip;     // "path:ms": the body one byte every ms milliseconds
    bool Gzip = false;                 // compress every reply whose request accepts gzip
    std::vector<std::string> CutAt;    // "path:fraction": the connection closes there
    std::string Validator = "both";    // "etag", "last-modified", "none": what files carry
    bool IgnoreRange = false;          // answer ranged requests with the whole file
    // "refuse": ranged requests get 416; "elsewhere": a 206 of the file's last byte only.
    std::string RangeReply;
};

// One reply as the server's log has it, once it ended.
struct TServedReply {
    std::string Path;
    int Status = 0;
    std::string Range; // the request's Range header, "-" when none
    uint64_t Sent = 0; // body bytes sent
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
    // The Accept-Encoding header of each request ("" when absent), by path (the last).
    std::map<std::string, std::string> AcceptEncodings() const;
    // The replies that ended, in order, for `path` (all when empty).
    std::vector<TServedReply> Replies(const std::string& path = {}) const;

private:
    TTempDir FDir;
    pid_t FPid = -1;
    int FPort = 0;
    bool FPlain = false;
};

} // namespace orvel::updtest

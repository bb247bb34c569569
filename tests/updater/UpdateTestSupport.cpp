#include "tests/updater/UpdateTestSupport.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. The server child gets this environment, PATH
// included.
extern char** environ;

namespace fs = std::filesystem;

namespace orvel::updtest {

// A folder that does not exist gives an empty list, so a test can ask about one that a run may not
// have made.
std::vector<std::string> ListFiles(const fs::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return out;
    // With an error code the walk ends on a failure instead of throwing.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), dir).generic_string());
    // Directory order is unspecified; sorting makes results comparable.
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::string> Snapshot(const fs::path& dir, const std::vector<std::string>& skip)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        // The match is on leading text, not on whole parts: "Update" leaves out "Update/x" and
        // "Updater" alike. Everything below a skipped folder has the same prefix, so the walk need
        // not enter it.
        if (std::any_of(skip.begin(), skip.end(), [&](const std::string& p) { return rel.rfind(p, 0) == 0; })) {
            if (it->is_directory() && !it->is_symlink())
                it.disable_recursion_pending();
            continue;
        }
        // lstat describes a link itself, where stat would describe what it points to.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        char mode[8];
        // The mask drops the file type bits: 0100644 becomes "0644".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISLNK(st.st_mode))
            out[rel] = "link -> " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode))
            out[rel] = std::string("dir ") + mode;
        else
            out[rel] = std::string("file ") + mode + " " + ReadFile(it->path());
    }
    return out;
}

std::string Base64(const std::string& bytes)
{
    // Every 3 bytes begun give 4 characters, and EVP_EncodeBlock adds a NUL. For 64 bytes that is
    // 4 * 22 + 1 = 89, of which the resize below keeps 88.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TSigningKey::TSigningKey()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
        throw std::runtime_error("cannot make an Ed25519 key");
    EVP_PKEY_CTX_free(ctx);
    // Kept as a void pointer, so the header needs no OpenSSL types.
    FKey = key;
}

TSigningKey::~TSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(FKey)); }

std::string TSigningKey::PublicKeyText() const
{
    std::string raw(32, '\0');
    // Goes in as the buffer's size and comes back as the number of bytes written.
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(FKey), reinterpret_cast<unsigned char*>(raw.data()), &len);
    raw.resize(len);
    return Base64(raw);
}

std::string TSigningKey::Sign(const std::string& data) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 does its own hashing, so no digest is named and the data goes in with a single call.
    if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(FKey)) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("cannot sign");
    }
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return Base64(sig);
}

TTestPki::TTestPki()
{
    test::MakeTestCA(Dir, "ca", "Orvel Update Test CA");
    // The certificate names the IP address because Url() builds its addresses with it. The CA must
    // be made first, as it signs this one.
    test::MakeServerCert(Dir, "ca", "server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
    CAFile = Dir.File("ca.pem");
    ServerCert = Dir.File("server.pem");
    ServerKey = Dir.File("server.key");
}

TUpdateServer::TUpdateServer(const fs::path& root, const TTestPki* pki, const TServerOptions& options)
    : FPlain(options.Plain)
{
    std::vector<std::string> argv{"python3", ORVEL_UPDATE_SERVER_SCRIPT, "--root", root.string(), "--record",
                                  (FDir.Path() / "requests.txt").string()};
    if (options.Plain) {
        argv.push_back("--plain");
    } else {
        if (!pki)
            throw std::logic_error("an https server needs a PKI");
        argv.insert(argv.end(), {"--cert", pki->ServerCert, "--key", pki->ServerKey});
    }
    for (const auto& p : options.Fail)
        argv.insert(argv.end(), {"--fail", p});
    for (const auto& p : options.Stall)
        argv.insert(argv.end(), {"--stall", p});
    for (const auto& p : options.Pause)
        argv.insert(argv.end(), {"--pause", p});
    for (const auto& p : options.Silent)
        argv.insert(argv.end(), {"--silent", p});
    for (const auto& p : options.NoLength)
        argv.insert(argv.end(), {"--no-length", p});
    for (const auto& p : options.Cut)
        argv.insert(argv.end(), {"--cut", p});
    for (const auto& p : options.Drip)
        argv.insert(argv.end(), {"--drip", p});
    if (options.Gzip)
        argv.push_back("--gzip");
    for (const auto& p : options.CutAt)
        argv.insert(argv.end(), {"--cut-at", p});
    argv.insert(argv.end(), {"--validator", options.Validator, "--log", (FDir.Path() / "replies.txt").string()});
    if (options.IgnoreRange)
        argv.push_back("--ignore-range");
    if (!options.RangeReply.empty())
        argv.insert(argv.end(), {"--range-reply", options.RangeReply});

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    auto args = test::Argv(argv);
    int rc = ::posix_spawnp(&FPid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start python3");
    }
    // The server prints "PORT <n>" once it listens; the bound only catches a hang.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buf[64];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
        throw std::runtime_error("the update server did not start: " + line);
    }
    FPort = std::atoi(line.c_str() + 5);
}

TUpdateServer::~TUpdateServer()
{
    // The guard matters: kill with -1 would signal every process it may reach. The wait is
    // repeated when a signal interrupts it, so no zombie is left.
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        while (::waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string TUpdateServer::Url(const std::string& path) const
{
    return std::string(FPlain ? "http" : "https") + "://127.0.0.1:" + std::to_string(FPort) + path;
}

std::vector<TServedReply> TUpdateServer::Replies(const std::string& path) const
{
    std::vector<TServedReply> out;
    std::ifstream f(FDir.Path() / "replies.txt");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        TServedReply r;
        std::string status, sent;
        if (std::getline(fields, r.Path, '\t') && std::getline(fields, status, '\t') &&
            std::getline(fields, r.Range, '\t') && std::getline(fields, sent) && (path.empty() || r.Path == path)) {
            r.Status = std::stoi(status);
            r.Sent = std::stoull(sent);
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> TUpdateServer::Requests() const
{
    std::vector<std::string> out;
    std::ifstream f(FDir.Path() / "requests.txt");
    std::string line;
    // A line is the path, a tab and the header. Without a tab the whole line is taken.
    while (std::getline(f, line))
        if (!line.empty())
            out.push_back(line.substr(0, line.find('\t')));
    return out;
}

std::map<std::string, std::string> TUpdateServer::AcceptEncodings() const
{
    std::map<std::string, std::string> out;
    std::ifstream f(FDir.Path() / "requests.txt");
    std::string line;
    while (std::getline(f, line)) {
        auto tab = line.find('\t');
        // A later request for the same path overwrites the earlier one.
        if (tab != std::string::npos)
            out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

} // namespace orvel::updtest

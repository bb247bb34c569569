/*
 * Runs child programs and sets up throw-away folders, user environments, ports and certificates
 * for tests. Programs start through StartProgram, which only hands back a pid; TXvfb, TChild or
 * RunProgram then has to reap it. Certificates come from two routes, the openssl command and
 * libcrypto in-process, and both leave "<name>.pem" and "<name>.key" in one folder, so an issuer
 * made by either can sign. An issuer must therefore be made before what it signs. Starting a
 * program reports failure by its return value, while the file and certificate writers throw.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

// Children get this process's environment as it is when they start, so TUserEnvironment::Apply
// reaches only programs started after it.
extern char** environ;

namespace orvel::test {

namespace {

// Shared by the TXvfb objects of this process and never reset, so a second server begins at the
// next number of the block instead of the one just taken.
std::atomic<unsigned> GNextXvfb{0};

// Starts a program found on PATH, nothing on its standard input, its output and errors
// into `logFile`; its pid, or -1. Descriptors without FD_CLOEXEC pass to it.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& logFile)
{
    // The child carries these actions out in the order added: descriptor 1 must be the log before
    // it is copied to 2. Output and errors then share one file offset and do not overwrite each
    // other.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Holds pointers into `argv`, which must have at least one entry: args[0] is the name looked
    // up on PATH.
    auto args = Argv(argv);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. Depending on the C library, a
    // program that cannot be executed may instead show up as a child ending with exit code 127.
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

} // namespace

TXvfb::TXvfb(int width, int height)
{
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Process id 12345 gives 5345 * 8 + 1000 = 43760, so this process uses 43760 to 43767. The
    // highest number possible is 56999. Two processes share a block only when their ids differ by
    // a multiple of 7000.
    const int block = 1000 + static_cast<int>(::getpid() % 7000) * 8;
    // Sixteen attempts go round the eight numbers twice when no other TXvfb draws from the counter
    // meanwhile.
    for (int attempt = 0; attempt < 16 && FDisplay.empty(); ++attempt) {
        const std::string number = std::to_string(block + static_cast<int>(GNextXvfb++ % 8));
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC); // the server gets only the writing end
        // The writing end keeps its number in the child, so that number can be passed as text. The
        // parent must close its own copy afterwards, or the read below would not see end of file
        // when the server ends.
        const pid_t pid = StartProgram({"Xvfb", ":" + number, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                        screen, "-nolisten", "tcp", "-noreset"},
                                       "/dev/null");
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            // A program that cannot be started will not start under another number either, so
            // there is no further attempt and Ok() stays false.
            return;
        }
        // The number comes once the server accepts clients; nothing (end of file) when
        // it gave up. The bound only catches a hang.
        std::string line;
        char ch;
        pollfd p{fds[0], POLLIN, 0};
        // Reads byte by byte up to the newline. The 30 s limit applies to each wait, not to the
        // whole line; a timeout, an error or end of file leaves `line` short, and the comparison
        // below then rejects the server.
        while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        ::close(fds[0]);
        // Only a server that reports the number asked for is kept. Otherwise it is stopped and
        // reaped; signalling one that has already ended does no harm, as its pid stays reserved
        // until waitpid.
        if (line == number) {
            FPid = pid;
            FDisplay = ":" + number;
        } else {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

TXvfb::~TXvfb()
{
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
}

TTempDir::TTempDir(const std::string& prefix)
{
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real name
    // afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
}

TTempDir::~TTempDir()
{
    // With an error code remove_all does not throw for a file it cannot delete, which a destructor
    // must not do; what remains is left behind silently.
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

void WriteFile(const std::filesystem::path& file, const std::string& content)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << content;
    // A failed open leaves the stream bad as well, so this one check covers both opening and
    // writing.
    if (!f)
        throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    // For a missing file this inserts nothing, so the result is "". A caller that must tell
    // missing from empty needs ReadWholeFile.
    s << f.rdbuf();
    return s.str();
}

// FDir is built first, so Root() already exists when the body makes the folders below it.
TUserEnvironment::TUserEnvironment(const std::string& prefix) : FDir(prefix)
{
    const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                           {"XDG_DATA_HOME", "data"},
                                                           {"XDG_RUNTIME_DIR", "run"},
                                                           {"XDG_CACHE_HOME", "cache"},
                                                           {"XDG_CONFIG_HOME", "config"}};
    for (const auto& [variable, folder] : folders) {
        std::filesystem::create_directories(Root() / folder);
        FVariables[variable] = (Root() / folder).string();
    }
    // create_directories leaves the mode to the umask; replacing it, not adding to it, also takes
    // away the group's and others' bits.
    std::filesystem::permissions(Root() / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The session bus address of this user: nothing listens there, so a D-Bus connection
    // (Qt's accessibility bridge makes one) fails at once. Without an address libdbus
    // would autolaunch a bus, forking a helper while the browser engine forks its own
    // processes; one of those can inherit the helper's pipe and keep the connect waiting.
    FVariables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (Root() / "run" / "bus").string();
}

void TUserEnvironment::Apply() const
{
    // Existing values are overwritten and not put back by the destructor, so the object must live
    // as long as anything uses these folders. Call it before other threads read the environment.
    for (const auto& [variable, value] : FVariables)
        ::setenv(variable.c_str(), value.c_str(), 1);
}

int FreePort()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below then reads the choice back into `a`.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0)
            ::close(s);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(s);
    return ntohs(a.sin_port);
}

std::vector<char*> Argv(const std::vector<std::string>& args)
{
    std::vector<char*> v;
    // The cast is there because exec's signature wants char*; the strings are not written to.
    for (const auto& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

TChild::~TChild()
{
    if (FPid > 0) {
        Kill(FStopSignal);
        // -1 can only mean a timeout here, since exit codes are 0 to 255 and a signal gives -2.
        // SIGKILL cannot be caught, so the second wait is for reaping.
        if (Wait(5000) == -1) {
            Kill(SIGKILL);
            Wait(5000);
        }
    }
}

bool TChild::Spawn(const std::vector<std::string>& args, const std::string& logFile)
{
    // Overwrites the pid, so spawn again only after the former child was seen ending; otherwise
    // neither Wait nor the destructor could reach it.
    FPid = StartProgram(args, logFile);
    FStarted = FPid > 0;
    return FStarted;
}

int TChild::Wait(int timeoutMs)
{
    // Once reaped, the kept status answers every later call. FStatus starts as 0, which reads as
    // exit code 0, so a failed start has to be noticed from Spawn's result.
    if (FPid <= 0)
        return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        // Asked before the deadline is checked, so a timeout of 0 still polls once.
        pid_t r = waitpid(FPid, &st, WNOHANG);
        if (r == FPid) {
            // After reaping, the kernel may give the pid to another process; clearing it keeps
            // Kill from signalling a stranger.
            FPid = -1;
            FStatus = st;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void TChild::Kill(int sig)
{
    // Only sends the signal: Running() stays true until Wait has reaped the child.
    if (FPid > 0)
        ::kill(FPid, sig);
}

std::string TChild::Ended() const
{
    if (!FStarted)
        return "not started";
    // Tells what Wait has seen, so a child that has ended but was not waited for still counts as
    // running.
    if (FPid > 0)
        return "still running";
    if (WIFEXITED(FStatus))
        return "exit code " + std::to_string(WEXITSTATUS(FStatus));
    return WIFSIGNALED(FStatus) ? "signal " + std::to_string(WTERMSIG(FStatus)) : "ended";
}

int RunProgram(const std::vector<std::string>& argv)
{
    const pid_t pid = StartProgram(argv, "/dev/null");
    if (pid < 0)
        return -1;
    int status = 0;
    // A signal handled by this process can interrupt the wait, which is then repeated. There is no
    // time limit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MustRun(const std::vector<std::string>& argv)
{
    // The message names the first two words only, for example "command failed: openssl req".
    if (RunProgram(argv) != 0)
        throw std::runtime_error("command failed: " + argv[0] + (argv.size() > 1 ? " " + argv[1] : ""));
}

void MakeTestCA(const TTempDir& dir, const std::string& name, const std::string& cn)
{
    // The key is left unencrypted (-nodes) because later commands run with /dev/null as input and
    // could not be given a passphrase.
    MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir.File(name + ".key"), "-out", dir.File(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

void MakeServerCert(const TTempDir& dir, const std::string& ca, const std::string& name, const std::string& cn,
                    const std::string& san)
{
    const std::string ext = dir.File(name + ".ext");
    {
        // The inner scope closes the file, so its content is on disk before openssl reads it.
        std::ofstream f(ext);
        f << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName="
          << san << "\n";
        if (!f)
            throw std::runtime_error("cannot write " + ext);
    }
    MustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir.File(name + ".key"), "-out", dir.File(name + ".csr"), "-subj", "/CN=" + cn});
    // Signing a request does not take over extensions by itself, so they come from the file
    // written above. The CA's certificate and key must already be in `dir`; its serial file is
    // created on first use.
    MustRun({"openssl", "x509", "-req", "-in", dir.File(name + ".csr"), "-CA", dir.File(ca + ".pem"), "-CAkey",
             dir.File(ca + ".key"), "-CAcreateserial", "-out", dir.File(name + ".pem"), "-days", "2", "-extfile",
             ext});
}

namespace {

// One deleter for the OpenSSL types used here; the overload is chosen by pointer type, so a new
// type in TSslPtr needs its own overload.
struct TSslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using TSslPtr = std::unique_ptr<T, TSslFree>;

[[noreturn]] void SslFail(const std::string& what)
{
    std::string detail;
    // Reports the oldest queued error, usually the root cause. The rest of the queue is dropped
    // below so that it cannot turn up in a later failure's message.
    if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        detail = std::string(": ") + buf;
    }
    ERR_clear_error();
    throw std::runtime_error("MakeCert: " + what + detail);
}

TSslPtr<EVP_PKEY> NewKey(const std::string& spec)
{
    // Splits at the first colon: "rsa:1024" becomes kind "rsa" and argument "1024".
    const auto colon = spec.find(':');
    if (colon == std::string::npos)
        throw std::runtime_error("MakeCert: key spec without ':': " + spec);
    const std::string kind = spec.substr(0, colon), arg = spec.substr(colon + 1);
    EVP_PKEY* key = nullptr;
    if (kind == "ec") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", arg.c_str());
    } else if (kind == "rsa") {
        // The size is read as a variadic size_t, so the cast must stay: another integer width
        // would be misread.
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoul(arg)));
    } else if (kind == "dsa") {
        // DSA needs two steps: domain parameters of the wanted size first, then a key generated
        // from a context that holds them.
        TSslPtr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
        EVP_PKEY* params = nullptr;
        if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), std::stoi(arg)) <= 0 ||
            EVP_PKEY_paramgen(pctx.get(), &params) <= 0)
            SslFail("DSA parameters for " + spec);
        // Owned before the next calls, so the parameters are freed even when SslFail throws.
        TSslPtr<EVP_PKEY> p(params);
        TSslPtr<EVP_PKEY_CTX> kctx(EVP_PKEY_CTX_new(p.get(), nullptr));
        if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &key) <= 0)
            SslFail("DSA key for " + spec);
    } else {
        throw std::runtime_error("MakeCert: unknown key kind: " + spec);
    }
    if (!key)
        SslFail("key " + spec);
    return TSslPtr<EVP_PKEY>(key);
}

template <class T, class Read>
TSslPtr<T> ReadPem(const std::string& path, Read read)
{
    TSslPtr<BIO> bio(BIO_new_file(path.c_str(), "r"));
    // `read` is one of the PEM_read_bio functions, which share this signature. The object it
    // returns belongs to the caller.
    T* obj = bio ? read(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!obj)
        SslFail("cannot read " + path);
    return TSslPtr<T>(obj);
}

void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
    // `value` is in OpenSSL's configuration syntax, where a leading "critical," marks the
    // extension critical. `ctx` supplies the certificates from which key identifiers are derived.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext)
        SslFail("extension " + value);
    // Adds a copy at the end of the list, so the original is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

void WriteWith(const std::string& path, const std::function<int(BIO*)>& write)
{
    TSslPtr<BIO> bio(BIO_new_file(path.c_str(), "w"));
    // The writers passed in must return 1 for success, as the PEM and DER functions do.
    if (!bio || write(bio.get()) != 1)
        SslFail("cannot write " + path);
}

} // namespace

void MakeCert(const TTempDir& dir, const TCertSpec& spec)
{
    TSslPtr<EVP_PKEY> key = NewKey(spec.Key);
    TSslPtr<X509> cert(X509_new());
    if (!cert)
        SslFail("X509_new");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    // The first certificate gets 1001. Issuer and serial together identify a certificate, so the
    // numbers must not repeat within a process.
    static std::atomic<long> serial{1000};
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // Offsets from now, negative for the past: the default -3600 makes the certificate valid since
    // an hour ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.NotBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.NotAfterSeconds);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.CommonName.c_str()), -1, -1, 0);
    X509_set_pubkey(cert.get(), key.get());

    // Both stay empty for a self-signed certificate. They are declared out here because the raw
    // signer pointers below refer to them until the signing.
    TSslPtr<X509> issuerCert;
    TSslPtr<EVP_PKEY> issuerKey;
    if (!spec.Issuer.empty()) {
        issuerCert = ReadPem<X509>(dir.File(spec.Issuer + ".pem"), PEM_read_bio_X509);
        issuerKey = ReadPem<EVP_PKEY>(dir.File(spec.Issuer + ".key"), PEM_read_bio_PrivateKey);
    }
    X509* signerCert = issuerCert ? issuerCert.get() : cert.get();
    EVP_PKEY* signerKey = issuerKey ? issuerKey.get() : key.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signerCert));

    X509V3_CTX ctx;
    // The subject's public key must be set by now, because the "hash" key identifier below is
    // computed from it.
    X509V3_set_ctx(&ctx, signerCert, cert.get(), nullptr, nullptr, 0);
    if (spec.IsCA) {
        AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
        AddExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    }
    if (!spec.San.empty())
        AddExt(cert.get(), &ctx, NID_subject_alt_name, spec.San);
    // Given to every certificate, since "keyid:always" below copies the issuer's identifier and
    // fails when the issuer has none.
    AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    if (issuerCert)
        AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");

    const EVP_MD* md = EVP_get_digestbyname(spec.Digest.c_str());
    if (!md)
        throw std::runtime_error("MakeCert: unknown digest " + spec.Digest);
    // The signature covers all fields and extensions, so nothing may change after it. Success
    // returns the signature's size, not 1.
    if (X509_sign(cert.get(), signerKey, md) <= 0)
        SslFail("signing " + spec.Name + " with " + spec.Digest);

    // Files are written only after signing succeeded, so a refused key or digest leaves none of
    // the three behind.
    WriteWith(dir.File(spec.Name + ".pem"), [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    WriteWith(dir.File(spec.Name + ".key"), [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    WriteWith(dir.File(spec.Name + ".der"), [&](BIO* b) { return i2d_X509_bio(b, cert.get()); });
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Only a failed open throws; an empty file gives "".
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Sha256Hex(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    // 32 digest bytes make 64 digits. Each snprintf writes two digits and a NUL that the next pair
    // overwrites; the last NUL, at index 64, falls on the string's own terminator.
    std::string hex(2 * len, '0');
    for (unsigned int i = 0; i < len; ++i)
        std::snprintf(&hex[2 * i], 3, "%02x", md[i]);
    return hex;
}

} // namespace orvel::test

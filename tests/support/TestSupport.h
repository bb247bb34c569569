// Helpers shared by the test areas: a private temporary folder, whole-file reads and
// writes, a private user environment, a free local port, starting and running programs
// without a shell, and a throw-away PKI made with the openssl command.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvel::test {

// A fresh folder under the system's temporary folder, removed with everything in it by
// the destructor.
class TTempDir {
public:
    explicit TTempDir(const std::string& prefix = "orvel-test");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::filesystem::path& Path() const { return FPath; }
    std::string File(const std::string& name) const { return (FPath / name).string(); }
    // The path with a trailing "/", as the program's folder settings hold folders.
    std::string Folder() const { return FPath.string() + "/"; }

private:
    std::filesystem::path FPath;
};

// A virtual X server of the test's own, stopped by the destructor. Its display number
// comes from this process's id (a block of eight per process), so the servers of tests
// running at the same time never try the same number: with Xvfb's own choice (the
// lowest free one), two servers starting together were seen to both claim ":0". A
// number in use makes Xvfb end at once, and the next one is tried.
class TXvfb {
public:
    TXvfb(int width = 1280, int height = 1024);
    ~TXvfb();
    TXvfb(const TXvfb&) = delete;
    TXvfb& operator=(const TXvfb&) = delete;
    bool Ok() const { return !FDisplay.empty(); }
    // ":<n>", or "" when no server could be started.
    const std::string& Display() const { return FDisplay; }

private:
    int FPid = -1;
    std::string FDisplay;
};

// Writes the whole file (making its folder); throws when it cannot.
void WriteFile(const std::filesystem::path& file, const std::string& content);
// The whole file; "" when it does not exist.
std::string ReadFile(const std::filesystem::path& file);

// A user of our own under a fresh temporary folder: home, data, run (mode 0700, as a
// runtime folder must be), cache and config folders, removed with the object.
class TUserEnvironment {
public:
    explicit TUserEnvironment(const std::string& prefix = "orvel-user");
    const std::filesystem::path& Root() const { return FDir.Path(); }
    // HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, XDG_CACHE_HOME, XDG_CONFIG_HOME and
    // DBUS_SESSION_BUS_ADDRESS (a bus of this user's own, which does not run).
    const std::map<std::string, std::string>& Variables() const { return FVariables; }
    // Sets them in this process's environment.
    void Apply() const;
    // The client's per-user data folder inside it, with a trailing "/".
    std::string UserData() const { return (Root() / "data" / "OrvelTeacher").string() + "/"; }

private:
    TTempDir FDir;
    std::map<std::string, std::string> FVariables;
};

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call (bound and
// closed again); throws when there is none.
int FreePort();

// argv as execve wants it; valid while `args` lives.
std::vector<char*> Argv(const std::vector<std::string>& args);

// A program found on PATH started without a shell, nothing on its standard input, its
// standard output and error written to `logFile` (created or emptied; /dev/null to
// discard them). Stopped with `stopSignal` and reaped when destroyed (SIGKILL when that
// has not ended it within 5 s).
class TChild {
public:
    explicit TChild(int stopSignal = SIGKILL) : FStopSignal(stopSignal) {}
    ~TChild();
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;
    bool Spawn(const std::vector<std::string>& args, const std::string& logFile);
    // Exit code, -1 when still running after timeoutMs, -2 when killed by a signal.
    int Wait(int timeoutMs);
    void Kill(int sig);
    // Started and not yet seen ending.
    bool Running() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }
    // "exit code 3", "signal 9", "still running" or "not started", for a failure message.
    std::string Ended() const;

private:
    const int FStopSignal;
    pid_t FPid = -1;
    bool FStarted = false;
    int FStatus = 0;
};

// Runs a program (no shell), output discarded; returns its exit status (-1 when it could
// not start or did not exit normally).
int RunProgram(const std::vector<std::string>& argv);
// The same; throws when the status is not 0.
void MustRun(const std::vector<std::string>& argv);

// A CA "<name>.pem"/"<name>.key" in `dir`, common name `cn`.
void MakeTestCA(const TTempDir& dir, const std::string& name, const std::string& cn);
// A server certificate "<name>.pem"/"<name>.key" signed by CA `ca` of the same folder,
// with subjectAltName `san` (for example "IP:127.0.0.1,DNS:localhost").
void MakeServerCert(const TTempDir& dir, const std::string& ca, const std::string& name, const std::string& cn,
                    const std::string& san);

// A certificate made in-process, for what the openssl command of this system cannot
// make: validity dates in the past or the future, weak keys and weak digests.
// Writes "<Name>.pem", "<Name>.der" and "<Name>.key" (PEM, unencrypted) into `dir`.
struct TCertSpec {
    std::string Name{};
    std::string CommonName{};
    // Name of the issuing certificate in the same folder ("<Issuer>.pem"/"<Issuer>.key",
    // from MakeCert, MakeTestCA or MakeServerCert); empty: self-signed.
    std::string Issuer{};
    // "ec:<curve>" (prime256v1, secp384r1, secp224r1, prime192v1, ...), "rsa:<bits>",
    // "dsa:<bits>".
    std::string Key = "ec:prime256v1";
    // The signature's digest: "sha256", "sha1", "md5", ...
    std::string Digest = "sha256";
    bool IsCA = false;
    // subjectAltName of a server certificate ("IP:127.0.0.1,DNS:localhost"); empty: none.
    std::string San{};
    // Validity, in seconds from now.
    long NotBeforeSeconds = -3600;
    long NotAfterSeconds = 2 * 24 * 3600;
};
// Throws std::runtime_error naming what OpenSSL refused.
void MakeCert(const TTempDir& dir, const TCertSpec& spec);

// The whole content of a file (binary); throws when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Lower-case hex SHA-256 of `data`, worked out apart from the updater's own digests (which
// the tests hold against it).
std::string Sha256Hex(const std::string& data);

} // namespace orvel::test

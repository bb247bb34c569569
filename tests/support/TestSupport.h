// Helpers shared by the test areas: a private temporary folder, whole-file reads and
// writes, a private user environment, a free local port, running a program without a
// shell, and a throw-away PKI made with the openssl command.
#pragma once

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
    // HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, XDG_CACHE_HOME and XDG_CONFIG_HOME.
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

} // namespace orvel::test

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvel::test {

TTempDir::TTempDir(const std::string& prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
}

TTempDir::~TTempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

void WriteFile(const std::filesystem::path& file, const std::string& content)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f)
        throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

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
    std::filesystem::permissions(Root() / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

void TUserEnvironment::Apply() const
{
    for (const auto& [variable, value] : FVariables)
        ::setenv(variable.c_str(), value.c_str(), 1);
}

int FreePort()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    for (const auto& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

int RunProgram(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto args = Argv(argv);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MustRun(const std::vector<std::string>& argv)
{
    if (RunProgram(argv) != 0)
        throw std::runtime_error("command failed: " + argv[0] + (argv.size() > 1 ? " " + argv[1] : ""));
}

void MakeTestCA(const TTempDir& dir, const std::string& name, const std::string& cn)
{
    MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir.File(name + ".key"), "-out", dir.File(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

void MakeServerCert(const TTempDir& dir, const std::string& ca, const std::string& name, const std::string& cn,
                    const std::string& san)
{
    const std::string ext = dir.File(name + ".ext");
    {
        std::ofstream f(ext);
        f << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName="
          << san << "\n";
        if (!f)
            throw std::runtime_error("cannot write " + ext);
    }
    MustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir.File(name + ".key"), "-out", dir.File(name + ".csr"), "-subj", "/CN=" + cn});
    MustRun({"openssl", "x509", "-req", "-in", dir.File(name + ".csr"), "-CA", dir.File(ca + ".pem"), "-CAkey",
             dir.File(ca + ".key"), "-CAcreateserial", "-out", dir.File(name + ".pem"), "-days", "2", "-extfile",
             ext});
}

} // namespace orvel::test

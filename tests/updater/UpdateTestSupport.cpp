#include "tests/updater/UpdateTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace orvel::updtest {

namespace {

std::vector<char*> Argv(const std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (const auto& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

void MustRun(const std::vector<std::string>& argv)
{
    if (RunProgram(argv) != 0)
        throw std::runtime_error("command failed: " + argv[0] + " " + argv[1]);
}

} // namespace

TTempDir::TTempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "orvel-upd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
}

TTempDir::~TTempDir()
{
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

void WriteFile(const fs::path& file, const std::string& content)
{
    fs::create_directories(file.parent_path());
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f)
        throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const fs::path& file)
{
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> ListFiles(const fs::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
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

TTestPki::TTestPki()
{
    auto file = [this](const std::string& name) { return (Dir.Path() / name).string(); };
    MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=Orvel Update Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    WriteFile(file("server.ext"), "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                  "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
    MustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=127.0.0.1"});
    MustRun({"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
             "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile", file("server.ext")});
    CAFile = file("ca.pem");
    ServerCert = file("server.pem");
    ServerKey = file("server.key");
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

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    auto args = Argv(argv);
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

std::vector<std::string> TUpdateServer::Requests() const
{
    std::vector<std::string> out;
    std::ifstream f(FDir.Path() / "requests.txt");
    std::string line;
    while (std::getline(f, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

} // namespace orvel::updtest

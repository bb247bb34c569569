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

TTestPki::TTestPki()
{
    test::MakeTestCA(Dir, "ca", "Orvel Update Test CA");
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

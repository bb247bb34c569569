/*
 * Runs a Python server as a child process for a test and reads back what it recorded. The
 * constructor builds the command line, spawns the child with its standard output on a pipe, and
 * returns only after the port has been read from there, so Url can be used at once. The child
 * writes its requests as JSON lines into a file in the peer's own folder, which Requests parses.
 * The destructor ends the child before that folder goes away.
 */
#include "tests/net/NetTestPeer.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace orvel::test {

TTestPki::TTestPki()
{
    // The CA comes before the server certificates because both name "ca" as their issuer.
    MakeTestCA(Dir, "ca", "Orvel Test CA");
    MakeTestCA(Dir, "otherca", "Orvel Other CA");
    MakeServerCert(Dir, "ca", "server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
    MakeServerCert(Dir, "ca", "wronghost", "wrong.example", "DNS:wrong.example");
    CAFile = Dir.File("ca.pem");
    OtherCAFile = Dir.File("otherca.pem");
    ServerCert = Dir.File("server.pem");
    ServerKey = Dir.File("server.key");
    WrongHostCert = Dir.File("wronghost.pem");
    WrongHostKey = Dir.File("wronghost.key");
}

std::string TRecordedRequest::Header(const std::string& name) const
{
    // Takes its argument by value, so the stored header names keep their spelling.
    auto lower = [](std::string s) {
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        return s;
    };
    for (const auto& [k, v] : Headers)
        if (lower(k) == lower(name))
            return v;
    return {};
}

TTestPeer::TTestPeer(const TTestPki& pki, TPeerOptions options) : FPlain(options.Plain)
{
    std::vector<std::string> argv{"python3", ORVEL_NET_PEER_SCRIPT, "--record", FDir.File("record.jsonl")};
    if (options.Plain) {
        argv.push_back("--plain");
    } else {
        // Certificate and key switch together, since a key only works with its own certificate.
        argv.insert(argv.end(), {"--cert", options.WrongHost ? pki.WrongHostCert : pki.ServerCert, "--key",
                                 options.WrongHost ? pki.WrongHostKey : pki.ServerKey});
        if (options.Tls13Only)
            argv.push_back("--tls13-only");
    }

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made on descriptor 1
    // doesn't inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    auto args = Argv(argv);
    int rc = posix_spawnp(&FPid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, read returns 0 if the child exits early, instead of the
    // loop waiting out its deadline.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start python3");
    }

    // The peer prints "PORT <n>" once it listens; a generous bound only catches a hang.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
        // A throwing constructor never reaches the destructor, so the child is stopped and reaped
        // here.
        kill(FPid, SIGTERM);
        waitpid(FPid, nullptr, 0);
        throw std::runtime_error("the test peer did not start: " + line);
    }
    FPort = std::atoi(line.c_str() + 5);
}

TTestPeer::~TTestPeer()
{
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        // Waiting is repeated when a signal interrupts it; FDir is destroyed after this body, once
        // the child is gone.
        while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string TTestPeer::Url(const std::string& path) const
{
    return std::string(FPlain ? "http" : "https") + "://127.0.0.1:" + std::to_string(FPort) + path;
}

std::vector<TRecordedRequest> TTestPeer::Requests() const
{
    std::vector<TRecordedRequest> out;
    std::ifstream f(FDir.File("record.jsonl"));
    std::string line;
    // A file that doesn't exist yet gives an empty list.
    while (std::getline(f, line)) {
        if (line.empty())
            continue;
        auto j = nlohmann::json::parse(line);
        TRecordedRequest r;
        r.Path = j.at("path").get<std::string>();
        for (const auto& h : j.at("headers"))
            r.Headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        out.push_back(std::move(r));
    }
    return out;
}

std::string PeerPattern(size_t size)
{
    static const std::string p = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    s.reserve(size);
    while (s.size() < size)
        s += p;
    // For size 40, two appends make 72 characters, cut here to 40, so the text ends in "0123".
    s.resize(size);
    return s;
}

} // namespace orvel::test

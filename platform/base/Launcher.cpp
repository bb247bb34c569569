/*
 * Starts programs and opens addresses through a replaceable process-wide launcher. Both
 * TPosixLauncher methods go through Spawn, which forks a middle process and learns from one byte
 * on a pipe whether the program started. TRecordingLauncher only stores the calls under its lock
 * and answers with Result. Installed launchers are not owned and must outlive their use.
 */
#include "platform/base/Launcher.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvel {

namespace {
TPosixLauncher GPosixLauncher;
std::atomic<ILauncher*> GLauncher{&GPosixLauncher};

// The started program must outlive us and never become our zombie: an intermediate
// child starts it in a session of its own and exits at once, so the program is
// re-parented to init. The pipe reports whether the start itself worked.
bool Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& workDir)
{
    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // Points into the strings of argvStore, which must therefore be complete before this loop and
    // stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipefd[2];
    // O_CLOEXEC keeps the started program from inheriting the pipe ends.
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return false;
    pid_t mid = ::fork();
    if (mid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return false;
    }
    if (mid == 0) {
        ::close(pipefd[0]);
        ::setsid();
        // Done in the middle process, so this process keeps its own working directory.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
            char fail = 1;
            (void)!::write(pipefd[1], &fail, 1);
            ::_exit(1);
        }
        pid_t child;
        // Does not search PATH; a relative program path is resolved after the chdir, so against
        // workDir.
        int rc = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
        char result = rc == 0 ? 0 : 1;
        (void)!::write(pipefd[1], &result, 1);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char result = 1;
    ssize_t n;
    do {
        n = ::read(pipefd[0], &result, 1);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    int status = 0;
    // Reaps the middle process, which would otherwise remain a zombie; the outcome comes from the
    // pipe, not from status.
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    // A missing program makes rc nonzero, so the byte is 1 and the answer false. End of file
    // without a byte gives n == 0, also false.
    return n == 1 && result == 0;
}
} // namespace

// The pointer is never null: it starts at GPosixLauncher, SetLauncher replaces null, and the guard
// takes a reference.
ILauncher& Launcher() { return *GLauncher.load(std::memory_order_acquire); }

void SetLauncher(ILauncher* launcher) { GLauncher.store(launcher ? launcher : &GPosixLauncher); }

bool TPosixLauncher::StartProgram(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& workDir)
{
    return Spawn(program, args, workDir);
}

bool TPosixLauncher::OpenDocument(const std::string& address)
{
    return Spawn("/usr/bin/xdg-open", {address}, {});
}

// The working directory is not recorded.
bool TRecordingLauncher::StartProgram(const std::string& program, const std::vector<std::string>& args,
                                      const std::string&)
{
    std::lock_guard<std::mutex> g(FLock);
    FCalls.push_back({program, args, {}});
    return Result;
}

bool TRecordingLauncher::OpenDocument(const std::string& address)
{
    std::lock_guard<std::mutex> g(FLock);
    FCalls.push_back({{}, {}, address});
    return Result;
}

std::vector<TRecordingLauncher::TCall> TRecordingLauncher::Calls() const
{
    // Returns a copy made under the lock, so later calls do not alter the caller's list.
    std::lock_guard<std::mutex> g(FLock);
    return FCalls;
}

TScopedLauncher::TScopedLauncher(ILauncher& l) : FPrevious(GLauncher.exchange(&l)) {}
TScopedLauncher::~TScopedLauncher() { GLauncher.store(FPrevious); }

} // namespace orvel

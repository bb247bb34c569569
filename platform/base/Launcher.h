// Starting programs and opening addresses, detached from this process.
//
// Installed once at start (TPosixLauncher by default); tests install a recording fake.
// Called from the UI thread or a worker; never blocks on the started program.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace orvel {

class ILauncher {
public:
    virtual ~ILauncher() = default;
    // Starts `program` with the given arguments (each passed as one argv entry, never
    // through a shell), detached. False when it could not be started.
    virtual bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workDir = {}) = 0;
    // Opens an address or document with the desktop's default handler (xdg-open).
    virtual bool OpenDocument(const std::string& address) = 0;
};

ILauncher& Launcher();
void SetLauncher(ILauncher* launcher); // nullptr restores the real one

class TPosixLauncher final : public ILauncher {
public:
    bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir = {}) override;
    bool OpenDocument(const std::string& address) override;
};

// Records every call; starts nothing.
class TRecordingLauncher final : public ILauncher {
public:
    struct TCall {
        std::string Program; // empty for OpenDocument
        std::vector<std::string> Args;
        std::string Address;
    };
    bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir = {}) override;
    bool OpenDocument(const std::string& address) override;
    std::vector<TCall> Calls() const;
    bool Result = true;

private:
    mutable std::mutex FLock;
    std::vector<TCall> FCalls;
};

class TScopedLauncher {
public:
    explicit TScopedLauncher(ILauncher& l);
    ~TScopedLauncher();
    TScopedLauncher(const TScopedLauncher&) = delete;
    TScopedLauncher& operator=(const TScopedLauncher&) = delete;

private:
    ILauncher* FPrevious;
};

} // namespace orvel

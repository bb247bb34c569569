// The desk check's service peer (tests/check/check_peer.py) as a child process on
// 127.0.0.1: HTTPS with a certificate of the test's making and a Date that may be off.
#pragma once

#include "tests/support/TestSupport.h"

#include <chrono>
#include <string>
#include <thread>

namespace orvel::test {

class TCheckPeer {
public:
    TCheckPeer(const TTempDir& dir, const std::string& cert, long dateOffsetS = 0)
        : FLog(dir.File("peer-" + cert + std::to_string(dateOffsetS) + ".log"))
    {
        if (!FChild.Spawn({"/usr/bin/python3", ORVEL_CHECK_PEER_SCRIPT, "--cert", dir.File(cert + ".pem"), "--key",
                           dir.File(cert + ".key"), "--date-offset", std::to_string(dateOffsetS)},
                          FLog))
            return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end && FChild.Wait(0) == -1) {
            const std::string text = ReadFile(FLog);
            if (const auto at = text.find("PORT "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
                FPort = std::stoi(text.substr(at + 5));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int Port() const { return FPort; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(FPort); }
    std::string Log() const { return ReadFile(FLog); }

private:
    std::string FLog;
    TChild FChild;
    int FPort = 0;
};

} // namespace orvel::test

// A TCP relay of the push tests on 127.0.0.1, between the encoder and a real receiver,
// that plays a bad network: it resets its connections, refuses new ones, stalls, or
// lets the sender's bytes through at a limited rate. One thread, stopped by the
// destructor.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace orvel::test {

class TTcpProxy {
public:
    explicit TTcpProxy(int targetPort);
    ~TTcpProxy();
    TTcpProxy(const TTcpProxy&) = delete;
    TTcpProxy& operator=(const TTcpProxy&) = delete;

    int Port() const { return FPort; }
    // Where new connections go.
    void SetTarget(int port) { FTarget = port; }
    // Resets every open connection (both sides see a reset).
    void Reset() { FResetGeneration.fetch_add(1); }
    // New connections are reset as soon as they are accepted.
    void SetRefusing(bool on) { FRefusing = on; }
    // Nothing is relayed (the sender's writes block once the buffers are full).
    void SetStalled(bool on) { FStalled = on; }
    // The sender's bytes go on at this many kbit/s at most (0: no limit).
    void SetRateLimit(int kbitPerSecond) { FKbps = kbitPerSecond; }
    int Accepted() const { return FAccepted.load(); }

private:
    void Serve();

    int FListen = -1;
    int FPort = 0;
    std::atomic<int> FTarget;
    std::atomic<int> FResetGeneration{0};
    std::atomic<bool> FRefusing{false};
    std::atomic<bool> FStalled{false};
    std::atomic<int> FKbps{0};
    std::atomic<int> FAccepted{0};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace orvel::test

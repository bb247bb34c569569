// An rtsps:// push over a TLS connection that we make and verify ourselves.
//
// libavformat's RTSP muxer opens an rtsps:// address through its own TLS layer and
// passes no options on to it, so "tls_verify", "ca_file" and "verifyhost" never reach
// that connection: it would push to whatever answers, without looking at the server's
// certificate or name. So the task makes the connection here instead, verified against
// the system's roots plus the extra CA file ("CAFile") and the address's host name, and
// the muxer speaks plain RTSP to a private loopback end of it (127.0.0.1, a port picked
// by the system, one connection, only from this process).
//
// What the server sees is the muxer's own RTSP, byte for byte: its requests name the
// loopback address (rtsp://127.0.0.1:<port>/path), which RTSP servers take the path of.
//
// Threads: Open on the task's worker; then one pump thread of the tunnel's own moves the
// bytes both ways until either side ends or Close. Close and the destructor on the
// worker (any one thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace orvel {

// The parts of an rtsps:// address that the tunnel needs.
struct TRtspsAddress {
    std::string Host;      // without brackets for IPv6
    int Port = 322;        // the rtsps default
    std::string UserInfo;  // "user:password" or empty; kept for the muxer's authentication
    std::string Rest;      // path, query and fragment as written ("/live?x=1"), may be empty
};

// True when the address's scheme is rtsps (any case).
bool IsRtspsAddress(const std::string& url);
// Splits an rtsps:// address. False, with a message that does not repeat the address
// (it may hold a password), when it is malformed.
bool ParseRtspsAddress(const std::string& url, TRtspsAddress& address, std::string& error);
// The rtsp:// address of the loopback end for the muxer: the same user, path and query.
std::string LoopbackRtspAddress(const TRtspsAddress& address, int localPort);

class TRtspTlsTunnel {
public:
    TRtspTlsTunnel() = default;
    ~TRtspTlsTunnel();
    TRtspTlsTunnel(const TRtspTlsTunnel&) = delete;
    TRtspTlsTunnel& operator=(const TRtspTlsTunnel&) = delete;

    // Connects to the server, completes a verified TLS handshake and opens the loopback
    // end. `interrupted` is polled while connecting (a stop or the connect deadline).
    // On success `localUrl` is the address for the muxer; otherwise `error` says why, in
    // words for the status line.
    bool Open(const std::string& url, const std::string& extraCAFile, const std::function<bool()>& interrupted,
              std::string& localUrl, std::string& error);

    // Lets what the muxer sent last (its TEARDOWN) reach the server, waiting at most
    // timeoutMs, then closes both ends. Safe to call more than once.
    void Close(int timeoutMs);

private:
    bool ConnectTcp(const TRtspsAddress& a, const std::function<bool()>& interrupted, std::string& error);
    bool Handshake(const TRtspsAddress& a, const std::string& extraCAFile, const std::function<bool()>& interrupted,
                   std::string& error);
    bool Listen(std::string& error);
    // Carries bytes both ways until either side ends (or Close's deadline passes).
    struct TPumpState;
    void Pump();
    void ReadFromMuxer(TPumpState& s);
    void WriteToServer(TPumpState& s);
    void ReadFromServer(TPumpState& s);
    void WriteToMuxer(TPumpState& s);
    void OnSslStop(TPumpState& s, int n, bool reading);
    bool PumpFinished(TPumpState& s);
    void WaitForPump(const TPumpState& s);
    bool AcceptLocal();
    void CloseFds();

    int FServerFd = -1;
    int FListenFd = -1;
    int FLocalFd = -1;
    int FLocalPort = 0;
    int FWake[2] = {-1, -1};
    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
    std::thread FPump;
    std::atomic<bool> FClosing{false};
    std::atomic<int64_t> FCloseDeadlineUs{0};
};

} // namespace orvel

/*
 * An address is split into host, port, user and path, the server is connected and verified over
 * TLS, and a loopback socket is opened whose bytes are carried to and from that TLS connection.
 * Open runs these steps in order on the caller's thread and starts the pump thread last, once
 * every descriptor the thread uses exists. From then on the pump alone uses the SSL object, and it
 * shares just the closing flag, its deadline and a wake-up pipe with Close. All sockets are
 * non-blocking, so each wait is a poll of limited length that can notice a stop. Close joins the
 * pump before it frees anything.
 */
#include "platform/encoder/RtspTls.h"

#include "platform/base/AsciiText.h"
#include "platform/base/DebugOut.h"
#include "platform/net/TrustStore.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <chrono>
#include <cstring>
#include <string>

namespace orvel {

namespace {

// Taken when the address names no port, and also when a colon is followed by nothing; the default
// of TRtspsAddress::Port must agree with it.
constexpr int KDefaultRtspsPort = 322;
// OpenSSL's level 2: RSA and DSA keys of 2048 bits at least, no SHA-1 or MD5 signature
// but on a self-signed anchor, as for the browser's second look at a chain.
constexpr int KSecurityLevel = 2;
// What level 2 still lets through: EC keys of 224 bits.
constexpr int KMinEcBits = 256;
// Bytes held per direction while the other side is slower.
constexpr size_t KBufferCap = 256 * 1024;
// The longest single poll, and so about the longest time until a stop is noticed by a wait that
// nothing else wakes.
constexpr int KSliceMs = 100;

// Steady time, so a change of the system's clock neither shortens nor stretches the close
// deadline.
int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Decides how the certificate is matched: against its IP entries or its DNS names. The parsed
// bytes are thrown away; 16 bytes hold the longer IPv6 form.
bool IsIpAddress(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Gives the oldest queued OpenSSL error, or an empty text when there is none. The queue is emptied
// as well, because SSL_get_error looks at it and a leftover entry would make a later, harmless
// stop look fatal.
std::string SslErrorText()
{
    std::string s;
    if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        s = buf;
    }
    ERR_clear_error();
    return s;
}

// OpenSSL calls this during chain verification, with ok = 0 for a problem it found itself. That
// verdict is kept, so this callback can only make the check stricter. An EC key of 224 bits is
// refused here, one of 256 passes.
int RefuseSmallEcKeys(int ok, X509_STORE_CTX* ctx)
{
    if (!ok)
        return 0;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && EVP_PKEY_get_bits(key) < KMinEcBits) {
        // Depth 0 is the server's own certificate, higher depths are its issuers. The code set
        // here is what Handshake later reads with SSL_get_verify_result for its message.
        X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error_depth(ctx) == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL
                                                                               : X509_V_ERR_CA_KEY_TOO_SMALL);
        return 0;
    }
    return 1;
}

// Turns off Nagle's algorithm, so that a short request or answer leaves at once instead of waiting
// for an acknowledgement. Both sides of the tunnel get it, since a delay on either would add up.
void SetNoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits until fd is ready for `events` or a slice passes. False when interrupted.
bool WaitSlice(int fd, short events, const std::function<bool()>& interrupted)
{
    if (interrupted && interrupted())
        return false;
    pollfd p{fd, events, 0};
    // The result is dropped on purpose: readiness, a timeout and a signal all return true, so the
    // caller must try its operation again or ask the socket itself.
    poll(&p, 1, KSliceMs);
    return !(interrupted && interrupted());
}

} // namespace

bool IsRtspsAddress(const std::string& url) { return StartsWithNoCaseAscii(url, "rtsps://"); }

bool ParseRtspsAddress(const std::string& url, TRtspsAddress& a, std::string& error)
{
    a = {};
    if (!IsRtspsAddress(url)) {
        error = "not an rtsps:// address";
        return false;
    }
    const std::string rest = url.substr(8);
    const size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (end != std::string::npos)
        a.Rest = rest.substr(end);
    // The last @ divides user and host, so a password holding an @ stays whole: "u:p@q@cam" gives
    // the user part "u:p@q" and the host "cam".
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        a.UserInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "the server address has an unclosed \"[\"";
            return false;
        }
        a.Host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                error = "unexpected text after the server's IPv6 address";
                return false;
            }
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // A second colon outside brackets can't be told from a port separator: "::1:322" could be
        // an address alone or an address with a port. It is refused rather than guessed.
        const size_t colon = authority.find(':');
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos) {
            error = "an IPv6 server address needs brackets";
            return false;
        }
        a.Host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
    }
    if (a.Host.empty()) {
        error = "no server in the push address";
        return false;
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters, which would refuse names in UTF-8.
    for (char c : a.Host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
            error = "the server's name holds a blank or a control character";
            return false;
        }
    }
    a.Port = KDefaultRtspsPort;
    if (hasPort && !portText.empty()) {
        int port = 0;
        for (char c : portText) {
            // Testing the port before the next digit is added keeps the number from overflowing
            // however long the text is: "999999" stands at 99999 when its sixth digit comes and
            // becomes -1. "99999" ends the loop normally and is refused by the range check below,
            // as is "0".
            if (c < '0' || c > '9' || port > 65535) {
                port = -1;
                break;
            }
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) {
            error = "the push address has an invalid port";
            return false;
        }
        a.Port = port;
    }
    return true;
}

// Rest is empty or starts with its own separator, so nothing is put between it and the port. The
// user part goes along because the muxer, not the tunnel, answers the server's authentication.
std::string LoopbackRtspAddress(const TRtspsAddress& a, int localPort)
{
    return "rtsp://" + (a.UserInfo.empty() ? std::string() : a.UserInfo + "@") + "127.0.0.1:" +
           std::to_string(localPort) + a.Rest;
}

TRtspTlsTunnel::~TRtspTlsTunnel() { Close(0); }

bool TRtspTlsTunnel::Open(const std::string& url, const std::string& extraCAFile,
                          const std::function<bool()>& interrupted, std::string& localUrl, std::string& error)
{
    // OpenSSL writes to the server's socket with write(): a server that goes away must
    // give an error, never end the process (the HTTPS client does the same).
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
    TRtspsAddress a;
    if (!ParseRtspsAddress(url, a, error))
        return false;
    // The order is needed: the handshake runs on the connected socket, and the local end opens
    // only for a server that was verified. No thread runs yet on failure, so CloseFds alone cleans
    // up whatever was reached.
    if (!ConnectTcp(a, interrupted, error) || !Handshake(a, extraCAFile, interrupted, error) || !Listen(error)) {
        CloseFds();
        return false;
    }
    localUrl = LoopbackRtspAddress(a, FLocalPort);
    // Started last: the thread reads the descriptors and the SSL object without a lock, so they
    // must be complete before it begins.
    FPump = std::thread(&TRtspTlsTunnel::Pump, this);
    return true;
}

bool TRtspTlsTunnel::ConnectTcp(const TRtspsAddress& a, const std::function<bool()>& interrupted,
                                std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(a.Host.c_str(), std::to_string(a.Port).c_str(), &hints, &res); rc != 0) {
        error = std::string("cannot find the server's address: ") + gai_strerror(rc);
        return false;
    }
    // Stays as the message if the list is empty; otherwise the last address that failed replaces
    // it. It can also be left over after a success, so the return value decides and not this text.
    error = "no address to connect to";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        // A non-blocking connect normally ends up here. WaitSlice can't say whether the socket is
        // ready or the slice just passed, so a poll without waiting asks again.
        if (err == EINPROGRESS) {
            for (;;) {
                if (!WaitSlice(fd, POLLOUT, interrupted)) {
                    close(fd);
                    freeaddrinfo(res);
                    error = "interrupted while connecting";
                    return false;
                }
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 0) > 0) {
                    // Writable means only that the attempt is over. SO_ERROR tells how: it
                    // replaces EINPROGRESS with 0 or with the reason, and a failed address leads
                    // on to the next one.
                    socklen_t len = sizeof err;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    break;
                }
            }
        }
        if (err == 0) {
            SetNoDelay(fd);
            FServerFd = fd;
            freeaddrinfo(res);
            return true;
        }
        error = std::strerror(err);
        close(fd);
    }
    freeaddrinfo(res);
    return false;
}

bool TRtspTlsTunnel::Handshake(const TRtspsAddress& a, const std::string& extraCAFile,
                               const std::function<bool()>& interrupted, std::string& error)
{
    // SSL_get_error judges by this thread's error queue, so errors left by earlier OpenSSL calls
    // must go first.
    ERR_clear_error();
    FCtx = SSL_CTX_new(TLS_client_method());
    if (!FCtx) {
        error = "cannot set up TLS";
        return false;
    }
    SSL_CTX_set_min_proto_version(FCtx, TLS1_2_VERSION);
    SSL_CTX_set_security_level(FCtx, KSecurityLevel);
    // Partial writes let the pump drop from its buffer what has gone out. The moving buffer is
    // needed because Up is a string that can be reallocated between a write that stopped and its
    // retry; without the mode OpenSSL refuses the retry.
    SSL_CTX_set_mode(FCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const std::shared_ptr<X509_STORE> roots = TrustedRoots(extraCAFile, error);
    if (!roots)
        return false;
    // The set1 call takes a reference of its own, so the store outlives the shared pointer of this
    // function.
    SSL_CTX_set1_cert_store(FCtx, roots.get());
    SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, &RefuseSmallEcKeys);
    FSsl = SSL_new(FCtx);
    if (!FSsl || SSL_set_fd(FSsl, FServerFd) != 1) {
        error = "cannot set up TLS";
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(FSsl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool hostSet;
    // An IP address is compared with the certificate's IP entries and is not sent as a server
    // name, which TLS allows for DNS names only. A name is both checked and sent, so that a server
    // with several certificates can choose the right one.
    if (IsIpAddress(a.Host)) {
        hostSet = X509_VERIFY_PARAM_set1_ip_asc(param, a.Host.c_str()) == 1;
    } else {
        hostSet = SSL_set1_host(FSsl, a.Host.c_str()) == 1;
        SSL_set_tlsext_host_name(FSsl, a.Host.c_str());
    }
    if (!hostSet) {
        error = "cannot check the server's name";
        return false;
    }
    for (;;) {
        const int rc = SSL_connect(FSsl);
        if (rc == 1)
            return true;
        const int e = SSL_get_error(FSsl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // The handshake can need either direction at any point, so the wait follows what TLS
            // asks for. Waiting for the wrong one would sleep through whole slices.
            if (!WaitSlice(FServerFd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, interrupted)) {
                error = "interrupted during the TLS handshake";
                return false;
            }
            continue;
        }
        // The verification result is asked first because it is more telling than the general
        // handshake error that a refused certificate also leaves in the queue.
        const long verify = SSL_get_verify_result(FSsl);
        const std::string detail = SslErrorText();
        if (verify != X509_V_OK)
            error = std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verify);
        else if (!detail.empty())
            error = "TLS handshake failed: " + detail;
        else
            error = "the server closed the connection during the TLS handshake";
        return false;
    }
}

bool TRtspTlsTunnel::Listen(std::string& error)
{
    FListenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Bound to the loopback address, so other machines can't reach it. Port 0 lets the system pick
    // a free one, which getsockname then writes back into sa.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (FListenFd < 0 || bind(FListenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(FListenFd, 1) != 0 || getsockname(FListenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot open the local end of the TLS connection: ") + std::strerror(errno);
        return false;
    }
    FLocalPort = ntohs(sa.sin_port);
    return true;
}

// Without a running pump only the descriptors are left to close, which makes a second call
// harmless. With one, the call returns early if a side ends, and otherwise when the deadline
// passes; a negative timeout counts as 0.
void TRtspTlsTunnel::Close(int timeoutMs)
{
    if (FPump.joinable()) {
        // Set before FClosing: a pump that sees the flag must find the new deadline, not the
        // initial 0, which would end it at once and lose the last bytes.
        FCloseDeadlineUs = NowUs() + int64_t(std::max(0, timeoutMs)) * 1000;
        FClosing = true;
        // Wakes a pump that sleeps in poll. The pipe is non-blocking, so this can't hang, and a
        // lost byte costs one slice at most.
        [[maybe_unused]] ssize_t n = write(FWake[1], "x", 1);
        FPump.join();
    }
    CloseFds();
}

// Each descriptor becomes -1 and each pointer null, so repeated calls and half-opened tunnels both
// work. SSL_set_fd leaves the socket's ownership here, so SSL_free doesn't close it.
void TRtspTlsTunnel::CloseFds()
{
    if (FSsl) {
        SSL_free(FSsl);
        FSsl = nullptr;
    }
    if (FCtx) {
        SSL_CTX_free(FCtx);
        FCtx = nullptr;
    }
    for (int* fd : {&FServerFd, &FListenFd, &FLocalFd, &FWake[0], &FWake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool TRtspTlsTunnel::AcceptLocal()
{
    // The muxer connects right after Open; the first connection is taken. (Another
    // local program that got there first could only make the push fail: it learns
    // nothing, and the server has seen no request yet.)
    while (!FClosing) {
        pollfd p[2] = {{FListenFd, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        poll(p, 2, KSliceMs);
        const int fd = accept4(FListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            SetNoDelay(fd);
            FLocalFd = fd;
            // With the listener closed, no second program can connect for as long as the tunnel
            // lives.
            close(FListenFd);
            FListenFd = -1;
            return true;
        }
    }
    return false;
}

// What the pump carries between its rounds.
struct TRtspTlsTunnel::TPumpState {
    // Each holds at most KBufferCap bytes, as the reading steps ask for no more than the room
    // left.
    std::string Up, Down; // muxer -> server, server -> muxer
    bool LocalEnded = false, ServerEnded = false, ShutdownSent = false;
    std::string ServerError;
    // This round's outcome.
    bool Progress = false;
    // What the SSL calls of this round were waiting for. A read can need the socket writable and a
    // write can need it readable, so these don't follow the direction of the data.
    bool TlsWantsRead = false, TlsWantsWrite = false;
    char Buf[16384];
};

// Each round tries all four transfers and sleeps only when none of them moved anything. That
// matters with TLS: decrypted bytes can lie inside the SSL object, where poll on the socket
// doesn't see them, so SSL_read must first have reported that it wants more.
void TRtspTlsTunnel::Pump()
{
    if (!AcceptLocal())
        return;
    TPumpState s;
    for (;;) {
        s.Progress = false;
        s.TlsWantsRead = s.TlsWantsWrite = false;
        ReadFromMuxer(s);
        WriteToServer(s);
        ReadFromServer(s);
        WriteToMuxer(s);
        if (PumpFinished(s))
            break;
        // Checked even after progress, so a steady flow of data can't hold Close beyond its
        // deadline.
        if (FClosing && NowUs() >= FCloseDeadlineUs.load())
            break;
        if (s.Progress)
            continue;
        WaitForPump(s);
    }
}

void TRtspTlsTunnel::ReadFromMuxer(TPumpState& s)
{
    while (!s.LocalEnded && s.Up.size() < KBufferCap) {
        // Reading stops at the cap, and TCP then slows the muxer down. With 262000 bytes waiting,
        // at most 144 more are read, up to 262144.
        const ssize_t n = recv(FLocalFd, s.Buf, std::min(sizeof s.Buf, KBufferCap - s.Up.size()), 0);
        if (n > 0) {
            s.Up.append(s.Buf, size_t(n));
            s.Progress = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            s.LocalEnded = true;
            s.Progress = true;
        } else {
            break;
        }
    }
}

// A read or write that did not go through: wait for the direction TLS asks for, or
// the server is gone (a clean close on reading is no error).
void TRtspTlsTunnel::OnSslStop(TPumpState& s, int n, bool reading)
{
    // Must directly follow the SSL call that gave n, on the same thread, since it also looks at
    // the error queue.
    const int e = SSL_get_error(FSsl, n);
    if (e == SSL_ERROR_WANT_READ)
        s.TlsWantsRead = true;
    else if (e == SSL_ERROR_WANT_WRITE)
        s.TlsWantsWrite = true;
    else {
        s.ServerEnded = true;
        if (!reading || e != SSL_ERROR_ZERO_RETURN)
            s.ServerError = SslErrorText();
        s.Progress = true;
    }
}

void TRtspTlsTunnel::WriteToServer(TPumpState& s)
{
    while (!s.ServerEnded && !s.Up.empty()) {
        // After a stopped write OpenSSL expects the same bytes again, and no fewer. That holds
        // because Up is only added to at its end and loses bytes only after a success.
        const int n = SSL_write(FSsl, s.Up.data(), int(std::min<size_t>(s.Up.size(), 1 << 20)));
        if (n > 0) {
            s.Up.erase(0, size_t(n));
            s.Progress = true;
            continue;
        }
        OnSslStop(s, n, false);
        break;
    }
}

void TRtspTlsTunnel::ReadFromServer(TPumpState& s)
{
    while (!s.ServerEnded && s.Down.size() < KBufferCap) {
        const int n = SSL_read(FSsl, s.Buf, int(std::min(sizeof s.Buf, KBufferCap - s.Down.size())));
        if (n > 0) {
            s.Down.append(s.Buf, size_t(n));
            s.Progress = true;
            continue;
        }
        OnSslStop(s, n, true);
        break;
    }
}

void TRtspTlsTunnel::WriteToMuxer(TPumpState& s)
{
    while (!s.Down.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, so the muxer's
        // end is handled below like other failures.
        const ssize_t n = send(FLocalFd, s.Down.data(), s.Down.size(), MSG_NOSIGNAL);
        if (n > 0) {
            s.Down.erase(0, size_t(n));
            s.Progress = true;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                s.LocalEnded = true; // the muxer is gone: nothing more to hand it
                s.Down.clear();
            }
            break;
        }
    }
}

// Either side has ended and what it sent is passed on: closes the other side.
bool TRtspTlsTunnel::PumpFinished(TPumpState& s)
{
    // With the muxer gone, what the server still had for it in Down is dropped. Bytes in Up hold
    // the end back, so a last request gets out, unless the server has ended and can't take them.
    if (s.LocalEnded && (s.Up.empty() || s.ServerEnded)) {
        if (!s.ServerEnded && !s.ShutdownSent) {
            SSL_shutdown(FSsl); // close_notify; the server's answer is not awaited
            s.ShutdownSent = true;
        }
        return true;
    }
    if (s.ServerEnded && s.Down.empty()) {
        // The muxer finds its connection closed, as it would with the server itself.
        if (!FClosing && !s.ServerError.empty())
            OutputDebug("RTSP over TLS: the server ended the connection: " + s.ServerError);
        // Only shut down, not closed: the descriptor stays reserved until CloseFds, after the
        // join.
        shutdown(FLocalFd, SHUT_RDWR);
        return true;
    }
    return false;
}

// Nothing moved this round: sleeps until either side can move, a wake-up or the
// close deadline.
void TRtspTlsTunnel::WaitForPump(const TPumpState& s)
{
    short localEvents = 0;
    // A full buffer isn't polled for input; it would report ready every time and turn the wait
    // into a busy loop.
    if (!s.LocalEnded && s.Up.size() < KBufferCap)
        localEvents |= POLLIN;
    if (!s.Down.empty())
        localEvents |= POLLOUT;
    short serverEvents = 0;
    if (s.TlsWantsRead)
        serverEvents |= POLLIN;
    if (s.TlsWantsWrite)
        serverEvents |= POLLOUT;
    pollfd p[3] = {{FLocalFd, localEvents, 0}, {FServerFd, serverEvents, 0}, {FWake[0], POLLIN, 0}};
    int timeout = KSliceMs;
    if (FClosing)
        timeout = int(std::clamp<int64_t>((FCloseDeadlineUs.load() - NowUs()) / 1000 + 1, 0, KSliceMs));
    poll(p, 3, timeout);
    if (p[2].revents & POLLIN) {
        char drain[16];
        // Emptied because poll would otherwise return at once from now on. The non-blocking read
        // ends the loop when nothing is left.
        while (read(FWake[0], drain, sizeof drain) > 0) {
        }
    }
}

} // namespace orvel

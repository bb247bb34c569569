// The service section: RestIP's host reached over TCP, its certificate verified as the
// client's HTTPS requests verify it (system roots plus CAFile, the host name), and the
// clock compared with the server's Date header.
//
// The handshake goes on when the certificate fails, so that the reason can be named and
// the Date still read: the request sent is a bare HEAD without credentials or signature.
#include "client/check/CheckSections.h"
#include "platform/net/TrustStore.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <strings.h>
#include <ctime>
#include <memory>

namespace orvel {

namespace {

using TClock = std::chrono::steady_clock;


bool ParseUrl(const std::string& url, TServiceProbe& p)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return false;
    const std::string s = url.substr(0, scheme);
    p.Https = s == "https";
    if (!p.Https && s != "http")
        return false;
    std::string rest = url.substr(scheme + 3);
    // The path, query and fragment go first, so that an "@" or ":" inside them cannot be mistaken
    // for part of the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    std::string port;
    // An IPv6 literal has colons of its own, so only a colon right after the "]" starts a port:
    // "[::1]:8443" gives Host "::1" without brackets. ReadHead puts them back for the Host header.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            return false;
        p.Host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':')
            port = rest.substr(close + 2);
    } else {
        const auto colon = rest.find(':');
        p.Host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    // The scheme's default port stands when none is written, and also when nothing follows the
    // colon ("host:").
    p.Port = p.Https ? 443 : 80;
    if (!port.empty()) {
        char* end = nullptr;
        const long n = std::strtol(port.c_str(), &end, 10);
        // Trailing characters are refused as well as values outside 1 to 65535, so "443x" is no
        // port.
        if (*end || n <= 0 || n > 65535)
            return false;
        p.Port = static_cast<int>(n);
    }
    return !p.Host.empty();
}

// Tells a literal address from a name, since certificates are matched differently for the two. The
// 16 bytes hold the larger, IPv6, form; the parsed value itself is not used.
bool IsIpAddress(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A connected socket with read and write timeouts, or -1 with `error`.
int Connect(const std::string& host, int port, int timeoutMs, std::string& error)
{
    // The family is left unspecified, so IPv4 and IPv6 addresses are both returned and tried in
    // the resolver's order.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        error = std::string("the name does not resolve: ") + ::gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
    // Stands when no socket could even be made. Otherwise the last address that failed leaves its
    // own reason here, also when a later one connects, so `error` means something only with a
    // result of -1.
    error = "no address";
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Non-blocking during the connect, so that the wait is bounded by poll() and not by the
        // system's much longer connect timeout. The timeout counts for each address: two silent
        // ones at 3000 ms take about 6 s.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            r = ::poll(&pfd, 1, timeoutMs);
            if (r == 0) {
                error = "no answer within " + std::to_string(timeoutMs) + " ms";
                ::close(fd);
                continue;
            }
            // poll() also reports a refused connection as writable; SO_ERROR tells success from
            // failure. It is copied to errno so that the branch below words both immediate and
            // delayed failures.
            int soErr = 0;
            socklen_t len = sizeof soErr;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
            r = soErr == 0 ? 0 : -1;
            errno = soErr;
        }
        if (r != 0) {
            error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Back in blocking mode, these timeouts are what keeps the handshake and each later read
        // or write from waiting forever. 1500 ms becomes 1 s and 500000 µs.
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return fd;
    }
    return -1;
}

// Reduces OpenSSL's verify result to the words that AddCertificateItem compares against; a new
// word here needs a branch there, or it is reported as "not trusted".
std::string TlsKind(long verify)
{
    switch (verify) {
    case X509_V_OK:
        return "ok";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "not-yet-valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "wrong-host";
    // Different ways of having no path to a known root: a missing issuer, a self-signed
    // certificate, or a chain that ends in an unknown root. The remedy is the same for all.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "unknown-ca";
    default:
        return "other";
    }
}

// The common name alone, cut to the buffer's size; empty when the name has none, as with
// certificates that carry only alternative names.
std::string NameOf(const X509_NAME* name)
{
    char buf[256] = {};
    const int n = X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string TimeText(const ASN1_TIME* t)
{
    tm out{};
    // ASN1_TIME_to_tm takes a null time as "now", so null is caught first; otherwise a missing
    // date would show as the present moment.
    if (!t || ASN1_TIME_to_tm(t, &out) != 1)
        return {};
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &out);
    return buf;
}

// "Date: Thu, 17 Dec 2026 06:30:00 GMT" of a reply head; -1 when absent.
time_t DateOf(const std::string& head)
{
    // Matching begins after the first line break, so the status line is never taken for a header.
    // The name is compared without regard to case.
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (head.size() - pos < 5 || strncasecmp(head.c_str() + pos, "date:", 5) != 0)
            continue;
        const std::string value = head.substr(pos + 5, head.find("\r\n", pos) - pos - 5);
        tm t{};
        const char* end = ::strptime(value.c_str() + value.find_first_not_of(' '), "%a, %d %b %Y %H:%M:%S", &t);
        // The parsed fields are UTC, so timegm() and not mktime(), which would shift them by the
        // desk's time zone. A date that does not parse gives -1, as an absent one does.
        return end ? ::timegm(&t) : -1;
    }
    return -1;
}

// One deleter for both OpenSSL types; the overload is chosen by the pointer's type.
struct TFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
};

// Sends the HEAD and reads the reply's head: status and Date against our clock.
void ReadHead(TServiceProbe& p, const std::function<int(const void*, int)>& send,
              const std::function<int(void*, int)>& recv)
{
    // The transport comes in as two functions, so plain sockets and TLS share this code; for both,
    // a result of 0 or less means closed, failed or timed out.
    const std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
    const std::string request = "HEAD / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(p.Port) +
                                "\r\nUser-Agent: OrvelTeacher-check\r\nConnection: close\r\n\r\n";
    // The system clock, not the steady one used for durations: it is compared with the server's
    // calendar time.
    const auto sent = std::chrono::system_clock::now();
    if (send(request.data(), static_cast<int>(request.size())) <= 0)
        return;
    std::string head;
    char buf[2048];
    // Reads until the blank line that ends the head. The size limit stops a server that never
    // sends one; after a timeout or an early close, whatever arrived is still examined.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const int n = recv(buf, sizeof buf);
        if (n <= 0)
            break;
        head.append(buf, static_cast<size_t>(n));
    }
    const auto received = std::chrono::system_clock::now();
    // "HTTP/1.1 200 OK" gives 200, the number after the first space. A reply that is not HTTP
    // leaves HttpStatus at 0.
    if (head.rfind("HTTP/", 0) == 0 && head.size() > 12)
        p.HttpStatus = std::atoi(head.c_str() + head.find(' ') + 1);
    const time_t date = DateOf(head);
    if (date < 0)
        return;
    // The Date is whole seconds: compare it with the middle of the exchange.
    const auto middle = sent + (received - sent) / 2;
    const double ours = std::chrono::duration<double>(middle.time_since_epoch()).count();
    p.HaveDate = true;
    // The header drops the fraction of its second, so half a second is added to centre the error.
    // With a Date of 1000 and our middle at 1003.2 the result is -2.7, cut to -2: this desk is
    // ahead.
    p.ClockOffsetS = static_cast<long>(static_cast<double>(date) + 0.5 - ours);
}

} // namespace

// Goes through address, connection, handshake, certificate and HEAD, and returns at the first step
// that cannot go on, with the fields filled so far. Tls stays empty for plain http and for an
// unreachable host.
TServiceProbe ProbeService(const std::string& url, const std::string& extraCAFile, int timeoutMs)
{
    TServiceProbe p;
    if (!ParseUrl(url, p)) {
        // An empty Host is how ServiceSection recognises an address that could not be parsed.
        p.Host.clear();
        p.ConnectError = "not an http(s) address";
        return p;
    }
    const auto start = TClock::now();
    const int fd = Connect(p.Host, p.Port, timeoutMs, p.ConnectError);
    if (fd < 0)
        return p;
    p.Reachable = true;
    p.ConnectMs = MsSince(start);
    // Declared before the TLS objects, so it is destroyed after them: the SSL object goes first
    // and the socket is closed last. SSL_set_fd does not hand the socket over, so this is its one
    // owner.
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};

    if (!p.Https) {
        // Plain http is still asked for its Date, so the clock can be judged even though the
        // address item fails. MSG_NOSIGNAL makes a write to a closed connection an error instead
        // of a SIGPIPE that ends the program.
        ReadHead(
            p, [&](const void* b, int n) { return static_cast<int>(::send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL)); },
            [&](void* b, int n) { return static_cast<int>(::recv(fd, b, static_cast<size_t>(n), 0)); });
        return p;
    }

    std::string error;
    const std::shared_ptr<X509_STORE> roots = TrustedRoots(extraCAFile, error);
    std::unique_ptr<SSL_CTX, TFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || !roots) {
        p.Tls = "other";
        p.TlsDetail = roots ? "cannot set up TLS" : error;
        return p;
    }
    // As the client's requests: TLS 1.2, the shared roots.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // The context takes a reference of its own, so `roots` keeps its share of the store.
    SSL_CTX_set1_cert_store(ctx.get(), roots.get());
    // The chain and host are still checked in this mode; the outcome is only recorded, to be read
    // after the handshake with SSL_get_verify_result.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, TFree> ssl(SSL_new(ctx.get()));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // A literal address is matched against the certificate's IP entries, a name against its DNS
    // names. Server name indication is sent for names alone, as the standard allows no addresses
    // there.
    if (IsIpAddress(p.Host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, p.Host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, p.Host.c_str(), p.Host.size());
        SSL_set_tlsext_host_name(ssl.get(), p.Host.c_str());
    }
    SSL_set_fd(ssl.get(), fd);
    // OpenSSL's error queue belongs to the thread and keeps old entries; emptied here, it can only
    // blame this handshake below.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
        p.Tls = "handshake";
        const unsigned long e = ERR_get_error();
        // A closed connection or a timeout may leave nothing in the queue, so this text stands
        // unless OpenSSL has a reason of its own.
        char buf[256] = "the server closed the connection or did not answer";
        if (e)
            ERR_error_string_n(e, buf, sizeof buf);
        p.TlsDetail = buf;
        return p;
    }
    const long verify = SSL_get_verify_result(ssl.get());
    p.Tls = TlsKind(verify);
    p.TlsDetail = X509_verify_cert_error_string(verify);
    // "get1" returns a counted reference, hence the X509_free below.
    if (X509* cert = SSL_get1_peer_certificate(ssl.get())) {
        p.Subject = NameOf(X509_get_subject_name(cert));
        p.Issuer = NameOf(X509_get_issuer_name(cert));
        p.NotAfter = TimeText(X509_get0_notAfter(cert));
        X509_free(cert);
    }
    ReadHead(
        p, [&](const void* b, int n) { return SSL_write(ssl.get(), b, n); },
        [&](void* b, int n) { return SSL_read(ssl.get(), b, n); });
    SSL_shutdown(ssl.get());
    return p;
}

namespace {

// False when there is no host to go on with.
bool AddAddressItem(TCheckSection& s, const std::string& url, const TServiceProbe& p)
{
    // A plain http address fails here but still returns true, so the reachability and the clock
    // are reported too. Like the other service items it is not Needed, so it does not decide the
    // exit code.
    TCheckItem& address = s.Add({"address", TCheckStatus::Ok, false, url, "", "", {{"url", url}}});
    if (p.Host.empty() || !p.Https) {
        address.Status = TCheckStatus::Fail;
        address.Reason = p.Host.empty() ? "not an address" : "not https: the client sends no signed request in clear";
        address.Action = "set RestIP in ver.ini to the service's https:// address";
        if (p.Host.empty())
            return false;
    }
    return true;
}

// False when the service could not be reached.
bool AddReachableItem(TCheckSection& s, const TServiceProbe& p)
{
    TCheckItem& reach = s.Add({"reachable", TCheckStatus::Ok, false, "", "", "", {{"host", p.Host}, {"port", p.Port}}});
    if (!p.Reachable) {
        reach.Status = TCheckStatus::Fail;
        reach.Value = "no connection to " + p.Host + ":" + std::to_string(p.Port);
        reach.Reason = p.ConnectError;
        reach.Action = "check the network, a firewall or proxy in between, and RestIP in ver.ini";
        return false;
    }
    reach.Value = "connected to " + p.Host + ":" + std::to_string(p.Port) + " in " + std::to_string(p.ConnectMs) + " ms";
    reach.Data["connect_ms"] = p.ConnectMs;
    return true;
}

// Turns the probe's Tls word into a result and an action; OpenSSL's own wording becomes the reason
// of every failure.
void AddCertificateItem(TCheckSection& s, const TServiceProbe& p)
{
    TCheckItem& cert = s.Add({"certificate", TCheckStatus::Ok, false, "", "", "",
                              {{"tls", p.Tls},
                               {"detail", p.TlsDetail},
                               {"subject", p.Subject},
                               {"issuer", p.Issuer},
                               {"not_after", p.NotAfter}}});
    const std::string who = "\"" + p.Subject + "\" issued by \"" + p.Issuer + "\", valid until " + p.NotAfter;
    if (p.Tls == "ok") {
        cert.Value = "verified for " + p.Host + ": " + who;
        return;
    }
    cert.Status = TCheckStatus::Fail;
    if (p.Tls == "expired") {
        cert.Value = "expired: " + who;
        // Validity is judged by this desk's clock: one set years ahead makes a good certificate
        // look expired. The clock item that follows helps to tell the two apart.
        cert.Action = "the service must renew its certificate; if it looks valid, check this desk's clock";
    } else if (p.Tls == "not-yet-valid") {
        cert.Value = "not yet valid: " + who;
        cert.Action = "check this desk's date and time";
    } else if (p.Tls == "wrong-host") {
        cert.Value = "wrong host: the certificate " + who + " is not for " + p.Host;
        cert.Action = "set RestIP to the name the certificate is made for, or have the service fix it";
    } else if (p.Tls == "unknown-ca") {
        cert.Value = "unknown CA: " + who;
        cert.Action = "install the service's CA on this desk, or name its file in CAFile of ver.ini";
    } else if (p.Tls == "handshake") {
        cert.Value = "no TLS 1.2 handshake";
        cert.Action = "the service must offer TLS 1.2; check that RestIP names the service's HTTPS port";
    } else {
        cert.Value = "not trusted: " + who;
        cert.Action = "have the service's certificate checked";
    }
    cert.Reason = p.TlsDetail;
}

void AddClockItem(TCheckSection& s, const TServiceProbe& p)
{
    TCheckItem& clock = s.Add({"clock", TCheckStatus::Ok, false, "", "", "", {{"have_date", p.HaveDate}}});
    if (!p.HaveDate) {
        clock.Status = TCheckStatus::Warn;
        clock.Value = "the server sent no Date";
        clock.Reason = "the clock cannot be compared";
        return;
    }
    clock.Data["offset_s"] = p.ClockOffsetS;
    // Thresholds apply to the size of the offset, its sign only to the wording. An offset of 45
    // means the server is ahead, so the desk is "45 s behind" and gets a warning; -301 is "ahead
    // of" and fails; 30 is still Ok.
    const long off = p.ClockOffsetS < 0 ? -p.ClockOffsetS : p.ClockOffsetS;
    clock.Value = off <= 2 ? "in step with the server (" + std::to_string(p.ClockOffsetS) + " s)"
                           : "this desk's clock is " + std::to_string(off) + " s " +
                                 (p.ClockOffsetS > 0 ? "behind" : "ahead of") + " the server";
    // Signed requests carry our time; the service refuses those outside its window.
    if (off > 300) {
        clock.Status = TCheckStatus::Fail;
        clock.Reason = "signed requests are refused when the clock is this far off";
    } else if (off > 30) {
        clock.Status = TCheckStatus::Warn;
        clock.Reason = "signed requests may be refused when the clock drifts further";
    }
    if (clock.Status != TCheckStatus::Ok)
        clock.Action = "set the desk's clock from the network (NTP), e.g. timedatectl set-ntp true";
}

} // namespace

// The order matters: without a host or a connection the later items would have nothing measured to
// show, so the section ends early.
TCheckSection ServiceSection(const std::string& url, const TServiceProbe& p)
{
    TCheckSection s{"service", "The service (RestIP)", {}, 0};
    if (!AddAddressItem(s, url, p) || !AddReachableItem(s, p))
        return s;
    if (p.Https)
        AddCertificateItem(s, p);
    AddClockItem(s, p);
    return s;
}

// The probe runs inside the measured time. Its 3000 ms bounds each connection attempt and each
// socket read or write, not the whole section.
TCheckSection CheckService(const TCheckContext& context)
{
    const auto start = TClock::now();
    TCheckSection s = ServiceSection(context.RestBaseUrl, ProbeService(context.RestBaseUrl, context.ExtraCAFile, 3000));
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel

/*
 * Relays TCP bytes from one background thread that owns the connection pairs, so the pairs need no
 * lock; the setters in the header reach it through atomics. The constructor binds a loopback
 * listener and starts the thread, which loops over poll with a 5 ms timeout and so notices changed
 * switches soon even on idle sockets. A round drops reset pairs, polls, tops up the rate
 * allowance, accepts one waiting connection and then moves bytes. Data passes through a small
 * buffer for each direction, and a side is read again once its buffer has been written on.
 */
#include "tests/push/TcpProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace orvel::test {

namespace {

// Small buffers on the relay's side, so a stall or a rate limit reaches the sender soon
// instead of disappearing into megabytes of loopback buffers.
constexpr int KBuffer = 16 * 1024;

void SetSmallBuffers(int fd)
{
    int n = KBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
}

void ResetAndClose(int fd)
{
    // Lingering switched on with a timeout of zero makes close() send a reset and discard unsent
    // bytes, where a plain close would end the connection in order.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// The steady clock keeps a change of the system time from upsetting the rate limit.
int64_t NowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct TPair {
    int Client = -1;
    int Server = -1;
    // The reset count when the pair was accepted; the pair is dropped once the current count
    // differs.
    int Generation = 0;
    std::vector<char> Up, Down; // bytes read, not yet written on
    double Tokens = 0;           // bytes the rate limit lets through now
};

} // namespace

TTcpProxy::TTcpProxy(int targetPort) : FTarget(targetPort)
{
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen(), because accepted sockets inherit the listener's buffer sizes.
    SetSmallBuffers(FListen);
    // The port stays 0, so the kernel picks a free one, and getsockname() reads it back for
    // Port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 8) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(FListen);
        // With -1 here no thread is started and Port() stays 0, which the destructor copes with.
        FListen = -1;
        return;
    }
    FPort = ntohs(a.sin_port);
    FThread = std::thread(&TTcpProxy::Serve, this);
}

TTcpProxy::~TTcpProxy()
{
    // The thread still polls the listener, so it has to be joined before that descriptor is
    // closed.
    FStop = true;
    if (FThread.joinable())
        FThread.join();
    if (FListen >= 0)
        ::close(FListen);
}

void TTcpProxy::Serve()
{
    std::deque<TPair> pairs;
    int64_t last = NowUs();
    char buf[KBuffer];
    // Marks the pair with -1 instead of erasing it, so indexes stay valid during a round; the
    // sweep at the start of the next round removes it.
    auto drop = [](TPair& p, bool reset) {
        for (int fd : {p.Client, p.Server})
            if (fd >= 0)
                reset ? ResetAndClose(fd) : (void)::close(fd);
        p.Client = p.Server = -1;
    };
    while (!FStop) {
        // Read once per round and given to a pair accepted in it. A Reset() that comes after this
        // read therefore also catches that new pair in the next round.
        const int generation = FResetGeneration.load();
        for (auto& p : pairs)
            if (p.Generation != generation)
                drop(p, true);
        std::erase_if(pairs, [](const TPair& p) { return p.Client < 0; });

        // The listener is entry 0, and pair i has its client at 1 + 2i and its server at 2 + 2i.
        // The transfer loop below relies on this order.
        std::vector<pollfd> fds{{FListen, POLLIN, 0}};
        const bool stalled = FStalled;
        for (auto& p : pairs) {
            // A stall stops reading, while bytes already buffered are still written on. The rate
            // limit holds back the client's side alone; the server's answers are not metered.
            const bool canRead = !stalled && (FKbps == 0 || p.Tokens >= 1);
            fds.push_back({p.Client, short((canRead && p.Up.empty() ? POLLIN : 0) | (p.Down.empty() ? 0 : POLLOUT)), 0});
            fds.push_back({p.Server, short((!stalled && p.Down.empty() ? POLLIN : 0) | (p.Up.empty() ? 0 : POLLOUT)), 0});
        }
        ::poll(fds.data(), fds.size(), 5);
        const int64_t now = NowUs();
        const double kbps = FKbps;
        // Kilobits per second become bytes for the time passed: 800 kbit/s over 5 ms adds 800 *
        // 1000 / 8 * 0.005 = 500 bytes. The cap of one buffer keeps an idle connection from saving
        // up a large burst.
        for (auto& p : pairs)
            p.Tokens = std::min(p.Tokens + kbps * 1000 / 8 * double(now - last) / 1e6, double(KBuffer));
        last = now;

        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Counted before the refusal and the connect, so Accepted() includes connections
                // that are reset at once.
                ++FAccepted;
                if (FRefusing) {
                    ResetAndClose(c);
                } else {
                    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    SetSmallBuffers(s);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    a.sin_port = htons(static_cast<uint16_t>(FTarget.load()));
                    // Both sockets are still blocking here, so the result is known at once. If the
                    // target does not answer, the client sees its accepted connection reset.
                    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                        ::close(s);
                        ResetAndClose(c);
                    } else {
                        ::fcntl(c, F_SETFL, O_NONBLOCK);
                        ::fcntl(s, F_SETFL, O_NONBLOCK);
                        TPair p;
                        p.Client = c;
                        p.Server = s;
                        p.Generation = generation;
                        p.Tokens = KBuffer;
                        pairs.push_back(std::move(p));
                    }
                }
            }
        }
        // A pair accepted in this round has no poll entries yet, and the second condition leaves
        // it for the next one. With one polled pair there are 3 entries: i = 0 gives 2 < 3, the
        // new i = 1 gives 4 < 3 and ends the loop.
        for (size_t i = 0; i < pairs.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
            TPair& p = pairs[i];
            const pollfd& cf = fds[1 + 2 * i];
            const pollfd& sf = fds[2 + 2 * i];
            bool closed = false;
            if (cf.revents & POLLIN) {
                size_t want = sizeof buf;
                if (kbps > 0)
                    want = std::min(want, static_cast<size_t>(p.Tokens));
                const ssize_t n = want ? ::read(p.Client, buf, want) : -1;
                if (n == 0 || (n < 0 && errno != EAGAIN && want))
                    closed = true;
                else if (n > 0) {
                    p.Up.insert(p.Up.end(), buf, buf + n);
                    p.Tokens -= double(n);
                }
            }
            if (sf.revents & POLLIN) {
                const ssize_t n = ::read(p.Server, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EAGAIN))
                    closed = true;
                else if (n > 0)
                    p.Down.insert(p.Down.end(), buf, buf + n);
            }
            if ((sf.revents & POLLOUT) && !p.Up.empty()) {
                const ssize_t n = ::write(p.Server, p.Up.data(), p.Up.size());
                if (n > 0)
                    p.Up.erase(p.Up.begin(), p.Up.begin() + n);
                else if (errno != EAGAIN)
                    closed = true;
            }
            if ((cf.revents & POLLOUT) && !p.Down.empty()) {
                const ssize_t n = ::write(p.Client, p.Down.data(), p.Down.size());
                if (n > 0)
                    p.Down.erase(p.Down.begin(), p.Down.begin() + n);
                else if (errno != EAGAIN)
                    closed = true;
            }
            if ((cf.revents | sf.revents) & POLLERR)
                closed = true;
            // poll reports a hang-up without being asked. If readable bytes are reported with it,
            // they are taken first and the pair closes in a later round.
            for (const pollfd* f : {&cf, &sf})
                if ((f->revents & POLLHUP) && !(f->revents & POLLIN))
                    closed = true;
            if (closed) {
                // What the sender said last (a TEARDOWN) still reaches the receiver.
                if (!p.Up.empty() && ::write(p.Server, p.Up.data(), p.Up.size()) < 0)
                    p.Up.clear();
                drop(p, false);
            }
        }
    }
    // Connections still open when the relay stops are reset, not closed in order.
    for (auto& p : pairs)
        drop(p, true);
}

} // namespace orvel::test

/*
 * Supplies the far ends that pushes talk to (an ffmpeg receiver, a silent listener, an RTSP server
 * that stalls, a scripted peer), a PulseAudio server, and helpers that measure a received file
 * with ffprobe and ffmpeg. The servers run as child processes share one pattern: spawn with a log
 * file, then poll until the server is ready, has ended or the deadline passes. The network servers
 * learn their port while starting, so a test asks for it afterwards. Failures come back as false,
 * null, empty, -1 or NaN values, and the test decides what they mean.
 */
#include "tests/support/PushTestUtil.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvel::test {

// Reads the kernel's socket table instead of connecting: ffmpeg's listen mode takes a single
// client, and a trial connection would use it up.
bool IsListening(int port)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(f, line)) {
        std::istringstream is(line);
        std::string sl, local, remote, state;
        is >> sl >> local >> remote >> state;
        // 0A is the listening state; a connection on the same local port in another state does not
        // count. The heading line is split the same way and matches nothing.
        if (local == want && state == "0A")
            return true;
    }
    return false;
}

TRtspReceiver::TRtspReceiver(const std::string& dir, bool arrivalTimes)
    : FDir(dir), FFile(dir + "/received.mkv"), FLog(dir + "/receiver.log"), FArrivalTimes(arrivalTimes)
{
}

// FreePort only finds a port, and another process may take it before ffmpeg binds it, hence up to
// five tries with a new port each. A failed spawn ends the attempts at once, since another port
// would not help.
bool TRtspReceiver::Start()
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        FPort = FreePort();
        std::vector<std::string> args = {"ffmpeg",   "-nostdin",       "-hide_banner", "-loglevel", "error",
                                         "-rtsp_flags", "listen", "-listen_timeout", "20"};
        // An input option, so it has to stand before -i. Packets are then stamped with the time
        // they arrive instead of the sender's timestamps.
        if (FArrivalTimes)
            args.insert(args.end(), {"-use_wallclock_as_timestamps", "1"});
        args.insert(args.end(), {"-i", Url(), "-c", "copy", "-y", FFile});
        if (!FChild.Spawn(args, FLog))
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (IsListening(FPort))
                return true;
            // -1 stands for a child that is still running.
            if (FChild.Wait(0) != -1)
                break; // the port was taken meanwhile: try another
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reached after an early exit and after the deadline alike. The old child has to be gone
        // before the next try, which writes the same output file and log.
        FChild.Kill(SIGKILL);
        FChild.Wait(5000);
    }
    return false;
}

std::string TRtspReceiver::Url() const { return "rtsp://127.0.0.1:" + std::to_string(FPort) + "/live"; }

std::string TRtspReceiver::Log() const
{
    std::ifstream f(FLog);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

namespace {
// Runs a program found on PATH without a shell and returns its standard output, so file names need
// no quoting. The exit status is dropped: a program that cannot start and one that prints nothing
// both give an empty string.
std::string RunCapture(const std::vector<std::string>& args)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed before reading. The read loop ends when the last
    // writer is gone, and with this copy open it would wait forever.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, n);
        // Reaped only after the output is drained: waiting first would hang as soon as the child
        // filled the pipe.
        int st;
        waitpid(pid, &st, 0);
    }
    close(fds[0]);
    return out;
}
} // namespace

nlohmann::json Probe(const std::string& file)
{
    std::string out = RunCapture({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                  "stream=codec_name,codec_type,width,height,avg_frame_rate,nb_read_packets,"
                                  "sample_rate:format=duration",
                                  "-of", "json", file});
    // With exceptions off, empty or broken output gives a discarded value, which StreamOf answers
    // with null.
    return nlohmann::json::parse(out, nullptr, false);
}

// Returns the first stream of the type as a pointer into probe, so the caller must keep probe
// alive while using it; passing a temporary leaves the pointer dangling.
const nlohmann::json* StreamOf(const nlohmann::json& probe, const std::string& type)
{
    if (!probe.is_object() || !probe.contains("streams"))
        return nullptr;
    for (const auto& s : probe["streams"])
        if (s.value("codec_type", "") == type)
            return &s;
    return nullptr;
}

// Times are in seconds and in the order the packets lie in the file, which need not be ascending
// when there are B-frames. Packets without a timestamp print N/A and are left out, so the count
// can be lower than the packet count.
std::vector<double> PacketTimes(const std::string& file, const std::string& stream)
{
    std::string out = RunCapture({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                  "packet=pts_time", "-of", "csv=p=0", file});
    std::vector<double> times;
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line))
        if (!line.empty() && line != "N/A")
            times.push_back(std::stod(line));
    return times;
}

// Nothing accepts here. The kernel completes the handshake from the listen queue, so a client
// connects and then gets no answer.
TSilentServer::TSilentServer()
{
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(FFd, 4) == 0) {
        socklen_t len = sizeof a;
        // Port 0 lets the kernel choose, and the choice has to be read back.
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
    }
}

TSilentServer::~TSilentServer()
{
    if (FFd >= 0)
        close(FFd);
}

TStallingRtspServer::TStallingRtspServer()
{
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096; // inherited by the accepted connection: a small window fills fast
    // Has to come before listen, because the window scaling is settled during the handshake.
    setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(FFd, 1) == 0) {
        socklen_t len = sizeof a;
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        // Started last, when the socket is listening and FPort is known.
        FThread = std::thread([this] { Serve(); });
    }
}

// The order matters: FStop first, so that Serve leaves its loops, then shutdown to wake a wait on
// the listening socket. The descriptor is closed only after the join, so its number cannot be
// reused while Serve still works with it.
TStallingRtspServer::~TStallingRtspServer()
{
    FStop = true;
    shutdown(FFd, SHUT_RDWR);
    if (FThread.joinable())
        FThread.join();
    close(FFd);
}

// Serves one connection: answers requests until RECORD, then stops reading, so the pusher's writes
// back up. The short poll timeouts let it notice FStop within about 50 ms.
void TStallingRtspServer::Serve()
{
    pollfd p{FFd, POLLIN, 0};
    // poll gives 0 on a timeout, so the loop ends on a connection, an error or a stop.
    while (!FStop && poll(&p, 1, 50) == 0) {
    }
    if (FStop)
        return;
    int c = accept(FFd, nullptr, nullptr);
    if (c < 0)
        return;
    std::string in;
    char buf[4096];
    while (!FStop && !FRecording) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0)
            continue;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
        // One recv may bring several requests or part of one. Complete ones are answered in turn,
        // and the rest stays in the buffer for the next recv.
        for (;;) {
            auto end = in.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            std::string head = in.substr(0, end + 4);
            size_t body = 0;
            if (auto cl = head.find("Content-Length:"); cl != std::string::npos)
                body = std::stoul(head.substr(cl + 15));
            // Waits for the whole body, such as the SDP of an ANNOUNCE: with end at 116 and a
            // Content-Length of 300, the request is complete at 420 bytes.
            if (in.size() < end + 4 + body)
                break;
            in.erase(0, end + 4 + body);
            std::string cseq = "0";
            // The reply must carry the request's number; stoi skips the space and stops at the
            // line's end.
            if (auto cs = head.find("CSeq:"); cs != std::string::npos)
                cseq = std::to_string(std::stoi(head.substr(cs + 5)));
            std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
            if (head.rfind("SETUP", 0) == 0) {
                auto t = head.find("Transport:");
                std::string transport = head.substr(t, head.find("\r\n", t) - t);
                // The client's own Transport line goes back unchanged, which grants the channels
                // it asked for.
                reply += transport + "\r\nSession: 12345678\r\n";
            } else if (head.rfind("OPTIONS", 0) == 0) {
                reply += "Public: ANNOUNCE, SETUP, RECORD, TEARDOWN\r\n";
            } else if (head.rfind("RECORD", 0) == 0) {
                reply += "Session: 12345678\r\n";
                // Set before the reply is sent, and it ends the outer loop once the buffered
                // requests are done.
                FRecording = true;
            }
            reply += "\r\n";
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    // Stalled: hold the connection open without reading until the test ends.
    while (!FStop)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(c);
}

namespace {
std::string ReadText(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
} // namespace

TRtspsPeer::TRtspsPeer(const TTempDir& dir, const std::string& cert, int forwardPort)
{
    // Numbers the peers across the process, so two with the same certificate in one directory keep
    // separate files: "a" gives events-a-1.jsonl, then events-a-2.jsonl.
    static std::atomic<int> serial{0};
    const std::string tag = cert + "-" + std::to_string(++serial);
    FEvents = dir.File("events-" + tag + ".jsonl");
    FLog = dir.File("peer-" + tag + ".log");
    std::vector<std::string> args = {"python3", ORVEL_RTSPS_PEER_SCRIPT, "--cert", dir.File(cert + ".pem"),
                                     "--key",   dir.File(cert + ".key"), "--events", FEvents};
    if (forwardPort)
        args.insert(args.end(), {"--forward", std::to_string(forwardPort)});
    if (!FChild.Spawn(args, FLog))
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && FChild.Wait(0) == -1) {
        std::ifstream log(FLog);
        std::string word;
        // The peer announces its port as "PORT <number>" at the start of its output. The log is
        // reopened each round because the line may not be there yet.
        if (log >> word >> FPort && word == "PORT")
            return;
        // Clears whatever a line with another first word left behind, so a peer that never
        // announces a port ends up with 0.
        FPort = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string TRtspsPeer::Log() const { return ReadText(FLog); }

// Reads the whole event file again on each call. A last line the peer is still writing does not
// parse and is skipped; a later call picks it up.
std::vector<nlohmann::json> TRtspsPeer::EventsNamed(const std::string& name) const
{
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadText(FEvents));
    for (std::string line; std::getline(in, line);) {
        auto e = nlohmann::json::parse(line, nullptr, false);
        if (e.is_object() && e.value("event", "") == name)
            out.push_back(std::move(e));
    }
    return out;
}

// Looks at least once, even with a timeout of 0, and an event logged before the call counts. It
// does not watch the child, so a peer that has died costs the full timeout.
bool TRtspsPeer::WaitFor(const std::string& name, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        if (!EventsNamed(name).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// An empty DISPLAY counts as none. No connection is tried.
bool HaveDisplay()
{
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

} // namespace orvel::test

namespace orvel::test {

// Averages a 4 by 4 patch with its top left corner at x, y into one pixel, which evens out coding
// noise, for the picture at the given second. The result stays at -1 for each channel when fewer
// than three bytes arrive, for instance when the time lies past the end.
std::array<int, 3> ReceivedColour(const std::string& file, int x, int y, double at)
{
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -nostdin -v error -ss %.2f -i '%s' -vf crop=4:4:%d:%d,scale=1:1 -frames:v 1 -f rawvideo "
                  "-pix_fmt rgb24 pipe:1",
                  at, file.c_str(), x, y);
    std::array<int, 3> rgb{-1, -1, -1};
    FILE* p = ::popen(cmd, "r");
    if (!p)
        return rgb;
    unsigned char px[3];
    if (std::fread(px, 1, 3, p) == 3)
        rgb = {px[0], px[1], px[2]};
    ::pclose(p);
    return rgb;
}

std::string ShellOutput(const std::string& cmd)
{
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        // The limit is checked before each read, so the result can pass 65536 by up to 4095 bytes.
        while (out.size() < 65536 && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

double MeanVolumeDb(const std::string& file)
{
    // The filter reports on the error output; the file goes in as an argument of its own.
    const std::string out = RunCapture({"sh", "-c",
                                        "exec ffmpeg -hide_banner -nostats -i \"$1\" -map 0:a:0 -af volumedetect "
                                        "-f null - 2>&1",
                                        "sh", file});
    const size_t at = out.find("mean_volume:");
    // NaN, as for a file without an audio stream, makes a range check in a test fail, where 0
    // would pass for a very loud signal.
    if (at == std::string::npos)
        return std::nan("");
    // 12 is the length of "mean_volume:". strtod skips the space and stops at the unit, so
    // "mean_volume: -20.5 dB" gives -20.5.
    return std::strtod(out.c_str() + at + 12, nullptr);
}

TPulseServer::TPulseServer(const TTempDir& dir)
    : FDir(dir.File("pulse-rt")), FSocket(dir.File("pulse-rt") + "/native"), FLog(dir.File("pulse.log"))
{
}

bool TPulseServer::Start()
{
    std::filesystem::create_directories(FDir);
    // The socket's module comes last: once it takes connections, the sources are there.
    // A test process that dies (a sanitizer stopping it) takes the server with it: the
    // server never ends on its own.
    if (!FChild.Spawn({"setpriv", "--pdeathsig", "KILL", "--", "env", "XDG_RUNTIME_DIR=" + FDir, "HOME=" + FDir, "pulseaudio", "-n", "--daemonize=no",
                       "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                       "-L", "module-null-sink sink_name=null", "-L",
                       "module-sine-source source_name=sine rate=48000 frequency=440", "-L",
                       "module-native-protocol-unix auth-anonymous=1 socket=" + FSocket},
                      FLog))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (FChild.Wait(0) != -1)
            return false; // it ended
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", FSocket.c_str());
        // Only a connection that succeeds proves the server ready; the socket's path existing
        // would not. Each round takes a new socket and closes it again.
        const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0)
            ::close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string TPulseServer::Log() const
{
    std::ifstream f(FLog);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// FHad tells a variable that was unset from one set to an empty string, so the destructor can
// bring back either. The old value is copied before setenv, which may invalidate the pointer
// getenv gave.
TScopedEnv::TScopedEnv(const char* name, const std::string& value) : FName(name)
{
    if (const char* old = std::getenv(name)) {
        FHad = true;
        FOld = old;
    }
    ::setenv(name, value.c_str(), 1);
}

// The environment belongs to the whole process, so nested scopes for one name must end in reverse
// order, as local variables do.
TScopedEnv::~TScopedEnv()
{
    if (FHad)
        ::setenv(FName.c_str(), FOld.c_str(), 1);
    else
        ::unsetenv(FName.c_str());
}

} // namespace orvel::test

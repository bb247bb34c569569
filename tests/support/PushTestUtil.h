// Helpers of the push tests (the encoder's and the push window's): a real RTSP receiver
// (the ffmpeg program listening on 127.0.0.1), ffprobe over what it recorded, and local
// TCP servers that never answer or stall. Temporary folders: TestSupport.h.
#pragma once

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

namespace orvel::test {

// True when something listens on 127.0.0.1:port (read from /proc/net/tcp, so the
// check does not itself connect).
bool IsListening(int port);

class TRtspReceiver {
public:
    // arrivalTimes: what it records carries the times the packets arrived (its own clock,
    // from the first packet) instead of the sender's.
    explicit TRtspReceiver(const std::string& dir, bool arrivalTimes = false);
    bool Start();
    std::string Url() const;
    int Port() const { return FPort; }
    const std::string& File() const { return FFile; }
    // Waits for the receiver to end by itself (after the sender's TEARDOWN).
    int WaitExit(int timeoutMs) { return FChild.Wait(timeoutMs); }
    void Kill() { FChild.Kill(9); }
    std::string Log() const;

private:
    std::string FDir, FFile, FLog;
    bool FArrivalTimes = false;
    int FPort = 0;
    TChild FChild;
};

// ffprobe's JSON for a file: streams (with counted packets) and format.
nlohmann::json Probe(const std::string& file);
// The first stream of a type ("video", "audio") in Probe's answer; null when it has none.
const nlohmann::json* StreamOf(const nlohmann::json& probe, const std::string& type);
// The presentation times of the packets of one stream ("v:0" or "a:0"), in seconds.
std::vector<double> PacketTimes(const std::string& file, const std::string& stream);

// Accepts TCP connections on 127.0.0.1 and never sends a byte.
class TSilentServer {
public:
    TSilentServer();
    ~TSilentServer();
    int Port() const { return FPort; }

private:
    int FFd = -1;
    int FPort = 0;
};

// Answers an RTSP publisher's handshake (OPTIONS, ANNOUNCE, SETUP, RECORD) on
// 127.0.0.1 and then never reads again, so the publisher's writes block.
class TStallingRtspServer {
public:
    TStallingRtspServer();
    ~TStallingRtspServer();
    int Port() const { return FPort; }
    bool Recording() const { return FRecording.load(); }

private:
    void Serve();
    int FFd = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FRecording{false};
    std::thread FThread;
};

// The TLS peer of the rtsps:// tests (tests/push/rtsps_peer.py), serving certificate
// "<cert>.pem"/"<cert>.key" of `dir` on 127.0.0.1; with forwardPort it relays everything
// to a plain RTSP server on that port. Port() is 0 when it did not start.
class TRtspsPeer {
public:
    TRtspsPeer(const TTempDir& dir, const std::string& cert, int forwardPort = 0);
    int Port() const { return FPort; }
    std::string Log() const;
    // Its events ({"event": "handshake" | "handshake-failed" | "request" | "teardown", ...}).
    std::vector<nlohmann::json> EventsNamed(const std::string& name) const;
    bool WaitFor(const std::string& name, int timeoutMs) const;

private:
    std::string FEvents, FLog;
    int FPort = 0;
    TChild FChild;
};

bool HaveDisplay();

// The colour (r, g, b) of the received picture around (x, y), about `at` seconds in;
// -1s when it could not be read.
std::array<int, 3> ReceivedColour(const std::string& file, int x, int y, double at);

// What a shell command wrote to its standard output, up to 64 KB.
std::string ShellOutput(const std::string& cmd);

// The mean volume of a file's first audio stream in dB (FFmpeg's volumedetect); NaN when
// it has none. Silence is -91 dB, a full-scale sine about -3 dB.
double MeanVolumeDb(const std::string& file);

// A PulseAudio server of the test's own in a private runtime folder under `dir`: a null
// output (whose monitor source is no microphone), a 440 Hz sine source named "sine"
// ("Sine source at 440 Hz") and the native protocol on its own socket, anonymous. It
// runs as the test's user (root on the test machines, which it only warns about) and is
// killed by its pid when destroyed.
class TPulseServer {
public:
    explicit TPulseServer(const TTempDir& dir);
    // Starts it and waits until its socket takes connections; false (see Log) otherwise.
    bool Start();
    // "unix:<socket>", as the library and PULSE_SERVER take it.
    std::string Address() const { return "unix:" + FSocket; }
    void Kill() { FChild.Kill(9); FChild.Wait(5000); }
    std::string Log() const;

private:
    std::string FDir, FSocket, FLog;
    TChild FChild;
};

// Sets an environment variable for the life of the object, then puts the old value back.
class TScopedEnv {
public:
    TScopedEnv(const char* name, const std::string& value);
    ~TScopedEnv();
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string FName, FOld;
    bool FHad = false;
};

} // namespace orvel::test

// TFFEncoder: runs push plans as tasks on its own worker thread over the
// FFmpeg libraries: capture (X11 screen, capture devices), H.264 / Opus encoding, RTSP
// (or file) output, with pause, resume, stop, preview pictures and progress.
//
// Created by: the window that pushes (or a test), on the UI thread.
// Called on: the UI thread for every operation. AddTask opens the inputs and sets up the
// output on the calling thread; the connection to the server is made on the worker. A
// plan that grabs the screen of a Wayland session is only kept by AddTask: the portal
// may wait for the user's choice, so the worker opens it and a failure there ends the
// task (OnTerminate) instead of failing AddTask.
// Events: OnPreviewBitmap, OnProgress, OnReconnect and OnTerminate run on the UI thread.
// The workers never wait for it: a preview picture, a progress or a reconnect report is
// a latest-only value the UI thread picks up (a newer one replaces one it has not taken
// yet, so a busy UI thread sees fewer of them and the push goes on untouched); only a
// task's end is handed over in order, after that task's last values. The picture handed
// to OnPreviewBitmap is the encoder's copy, valid until the next preview event. Event
// fields are read only on the UI thread, so a handler may be detached at any time there.
// Stop(true) on the UI thread waits for the tasks to end, then hands over their last
// events itself (so they are delivered before it returns) and nothing else: no other UI
// work (a window close, a page message, a deferred delete) can run inside the wait, so
// the encoder and its owner outlive the call. Called inside one of the handlers, it
// waits for the tasks as well and the events follow when the handler returns.
#pragma once

#include "platform/base/UiPoster.h"
#include "platform/encoder/PushPlan.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvel {

class TFFTask;
struct TFFTaskHooks;

// A picture in 32-bit BGRA, rows top-down, owned by the encoder.
struct TFFPicture {
    const uint8_t* Bits = nullptr;
    int Width = 0;
    int Height = 0;
    int Stride = 0; // bytes per row
};

struct TPreviewInfo {
    int TaskIndex = -1;
    const TFFPicture* Bitmap = nullptr; // null when the record carries no picture
    int64_t FrameNumber = 0;
    int64_t PTS = 0;                    // output time of the picture, microseconds
};

// The local recording of a task (TPushPlan::Record).
enum class TRecordState {
    Off,       // none asked for
    Recording, // being written
    Stopped,   // ended before the push did (RecordEnd says why); the file is complete
    Failed,    // could not be started (RecordEnd says why); the push goes on without it
    Finished,  // closed with the push's end
};
enum class TRecordEnd {
    None,
    LowSpace,     // the disk's free space fell below the floor
    WriteFailed,  // the file could not be written (a full disk, a removed stick, ...)
    CannotCreate, // the file could not be made (the folder is missing or not writable)
};

struct TRecordInfo {
    TRecordState State = TRecordState::Off;
    TRecordEnd End = TRecordEnd::None;
    std::string Path;
    int64_t Bytes = 0;          // written so far
    int64_t DurationUs = 0;     // of the stream in the file
    int64_t FreeBytes = -1;     // on its disk at the last look (-1: not looked yet)
    std::string Message;        // why it stopped or failed, for people
};

struct TProgressInfo {
    int TaskIndex = -1;
    int64_t FrameNumber = 0;     // video frames sent
    int FPS = 0;                 // frames per second over the pushed time
    int64_t CurrentSize = 0;     // bytes of encoded output
    int64_t CurrentDuration = 0; // output time, microseconds
    int64_t DroppedFrames = 0;   // pictures left out to catch up with a slow link
    int BitrateKbps = 0;         // sent over the last progress interval, kbit/s
    std::string VideoEncoder;    // the encoder in use now (it may have changed mid-push)
    TRecordInfo Record;          // the local recording, when the plan asked for one
};

// The server was lost mid-push and the task waits to connect again (Connected false), or
// has connected again (Connected true).
struct TReconnectInfo {
    int TaskIndex = -1;
    bool Connected = false;
    int Attempt = 0;     // the next attempt, 1 for the first
    int SecondsLeft = 0; // until it
    std::string Reason;  // why the connection was lost
};

// Why a task ended, for decisions (the message is for people).
enum class TPushEnd {
    Finished,        // the input ended
    Stopped,         // asked to stop
    ServerUnreachable, // the first connection failed or timed out
    ConnectionLost,  // the server went away mid-push (and no reconnection helped)
    InputFailed,     // a source could not be opened or stopped delivering
    DeviceBusy,      // the camera is in use by another program (its open was refused)
    EncodeFailed,    // no encoder could go on
};

struct TTerminateInfo {
    int TaskIndex = -1;
    bool Finished = false;       // ended without an error (input ended or stopped)
    bool Exception = false;      // ended by an error
    std::string ExceptionMsg;
    TPushEnd Reason = TPushEnd::Finished;
    TRecordInfo Record;          // the local recording as it ended
};

class EFFEncoderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TFFEncoderSettings {
    bool PreviewBitmap = true;
    int PreviewInterval = 100;   // ms between preview pictures
    int ProgressInterval = 500;  // ms between progress events
    // Preview pictures are scaled down, proportions kept, to fit this box (the size they
    // are shown at); 0: no limit that way.
    int PreviewMaxWidth = 0;
    int PreviewMaxHeight = 0;
    int ConnectTimeout = 10000;  // ms the server may take to accept the stream
    int StopTimeout = 3000;      // ms the closing handshake may take after a stop
    // After a push had connected, a lost connection (reset, write timeout, server gone)
    // is retried for up to this many seconds (waits of 2 s, then 1.5 times longer each,
    // at most 30 s); 0: the error ends the task.
    int ReconnectSeconds = 0;
    // ms one write to the server may block before the connection counts as lost.
    int WriteTimeout = 10000;
    // An rtsps:// output is verified against the system's roots plus this PEM file of
    // trusted CAs (empty: the system's roots only) and the address's host name.
    std::string ExtraCAFile;
    // The graphics vendor ("INTEL", "AMD", "NVIDIA" or empty): a hardware H.264 encoder
    // that cannot be opened falls back to VAAPI on Intel and AMD, then to libx264.
    std::string GpuVendor;
};

class TFFEncoder {
public:
    TFFEncoder();
    ~TFFEncoder();
    TFFEncoder(const TFFEncoder&) = delete;
    TFFEncoder& operator=(const TFFEncoder&) = delete;

    TFFEncoderSettings Settings;
    std::function<void(const TPreviewInfo&)> OnPreviewBitmap;
    std::function<void(const TProgressInfo&)> OnProgress;
    std::function<void(const TTerminateInfo&)> OnTerminate;
    // Each second of a wait to reconnect, and once when connected again (the newest only,
    // when the UI thread was busy).
    std::function<void(const TReconnectInfo&)> OnReconnect;

    static void DisableFPUExceptions();
    static bool AVLibLoaded();
    static bool LoadAVLib(const std::string& APath);

    // Throws EFFEncoderError("Cannot ClearTasks while working.") while a task runs.
    void ClearTasks();
    // The index of the new task (0 or more), or a negative number when an input or the
    // output cannot be set up (see LastError). The plan's command line goes to the debug
    // log first.
    int AddTask(const TPushPlan& APlan);
    void Start(int ATaskCount);
    void Pause();
    void Resume();
    bool Paused() const { return FPaused.load(); }
    void Stop(bool AWaitForStop);
    // A task waiting to reconnect tries at once.
    void RetryNow();

    bool Working() const;
    std::string LastError() const { return FLastError; }
    // The video encoder the last task added opened (it may have fallen back from the one
    // its command line names); empty after a failed AddTask or without video.
    std::string LastVideoEncoder() const { return FLastVideoEncoder; }

private:
    struct TMailbox;
    struct TLatest;
    struct TTaken;

    void WorkerLoop(int taskCount);
    // Workers: the hooks of one task run, which leave its values in the mailbox.
    TFFTaskHooks HooksFor(uint64_t run);
    void Leave(uint64_t run, const std::function<void(TLatest&)>& put);
    void LeaveEnd(uint64_t run, const TTerminateInfo& info);
    void Remind();
    // UI thread: hands over what the mailbox holds (fromReminder: inside the reminder).
    void RunPending(bool fromReminder);
    void Deliver(const TTaken& event);
    void JoinWorkers();

    // The events waiting for the UI thread; the reminders that make the UI thread take
    // them go through FPoster, which the destructor revokes first, so a reminder that
    // runs after the encoder is gone does nothing.
    std::unique_ptr<TMailbox> FMailbox;
    std::mutex& FLock;
    TUiPoster FPoster;
    std::deque<std::unique_ptr<TFFTask>> FPending;
    std::vector<TFFTask*> FRunning;
    std::vector<std::thread> FWorkers;
    int FActiveWorkers = 0;
    int FNextIndex = 0;
    uint64_t FRuns = 0; // tasks taken up by a worker, under FLock
    std::atomic<bool> FPaused{false};
    std::atomic<bool> FStopping{false};
    std::string FLastError;
    std::string FLastVideoEncoder;
};

} // namespace orvel

#include "platform/encoder/FFEncoder.h"

#include "platform/base/Dispatcher.h"
#include "platform/base/DebugOut.h"
#include "platform/encoder/FFLibrary.h"
#include "platform/encoder/FFTask.h"

#include <map>
#include <optional>

namespace orvel {

namespace {

IUiDispatcher* InstalledDispatcher()
{
    try {
        return &UiDispatcher();
    } catch (const std::logic_error&) {
        return nullptr;
    }
}

} // namespace

// The events on their way to the UI thread. A worker leaves each task's latest preview
// picture, progress and reconnect report here (a newer one replaces one not handed over
// yet) and goes on at once; a task's end is queued in order, after its last values. The
// UI thread takes them in a reminder posted through FPoster, or Stop(true) takes them
// itself without running anything else that is queued for the UI thread.
// One task's values not handed over yet. The preview's buffer circulates: the worker
// writes one, the mailbox keeps the latest, the UI thread holds the one shown.
struct TFFEncoder::TLatest {
    struct TPreview {
        TPreviewInfo Info;
        TFFPicture Picture;
        std::vector<uint8_t> Bits;
    };
    std::optional<TReconnectInfo> Reconnect;
    std::optional<TProgressInfo> Progress;
    bool HasPreview = false;
    TPreview Preview;
};

// An event the UI thread takes next.
struct TFFEncoder::TTaken {
    enum TKind { None, Reconnect, Progress, Preview, End } Kind = None;
    TReconnectInfo ReconnectInfo;
    TProgressInfo ProgressInfo;
    TTerminateInfo TerminateInfo;
};

struct TFFEncoder::TMailbox {
    struct TEnd {
        uint64_t Run = 0;
        TTerminateInfo Info;
    };

    std::mutex Lock;
    std::condition_variable Wake; // a worker ended
    std::map<uint64_t, TLatest> Latest; // by task run
    std::deque<TEnd> Ends;
    bool ReminderQueued = false;
    bool Closed = false; // the owner is going; nothing more is kept or handed over
    // UI thread only.
    int InHandler = 0;
    TLatest::TPreview Shown; // the picture of the last preview event, valid until the next one

    // Under Lock: something was left; true when a reminder has to go out for it.
    bool Left()
    {
        if (ReminderQueued)
            return false;
        ReminderQueued = true;
        return true;
    }

    // Under Lock: the next value of one run, in the order reconnect, progress, preview.
    TTaken TakeValue(TLatest& l)
    {
        TTaken t;
        if (l.Reconnect) {
            t.Kind = TTaken::Reconnect;
            t.ReconnectInfo = std::move(*l.Reconnect);
            l.Reconnect.reset();
        } else if (l.Progress) {
            t.Kind = TTaken::Progress;
            t.ProgressInfo = std::move(*l.Progress);
            l.Progress.reset();
        } else if (l.HasPreview) {
            // The buffer shown before goes back for the worker to fill again.
            t.Kind = TTaken::Preview;
            std::swap(Shown.Bits, l.Preview.Bits);
            Shown.Info = l.Preview.Info;
            Shown.Picture = l.Preview.Picture;
            Shown.Picture.Bits = Shown.Picture.Bits && !Shown.Bits.empty() ? Shown.Bits.data() : nullptr;
            Shown.Info.Bitmap = Shown.Picture.Bits ? &Shown.Picture : nullptr;
            l.HasPreview = false;
        }
        return t;
    }

    // Under Lock: the next event to hand over. The first ended task's last values, then
    // its end; then the values of the tasks still running.
    TTaken Take()
    {
        if (!Ends.empty()) {
            const uint64_t run = Ends.front().Run;
            if (auto it = Latest.find(run); it != Latest.end()) {
                if (TTaken t = TakeValue(it->second); t.Kind != TTaken::None)
                    return t;
                Latest.erase(it);
            }
            TTaken t;
            t.Kind = TTaken::End;
            t.TerminateInfo = std::move(Ends.front().Info);
            Ends.pop_front();
            return t;
        }
        for (auto& [run, l] : Latest)
            if (TTaken t = TakeValue(l); t.Kind != TTaken::None)
                return t;
        return {};
    }

    // Any thread: from now on nothing is kept or handed over.
    void Close()
    {
        {
            std::lock_guard<std::mutex> g(Lock);
            Closed = true;
            Latest.clear();
            Ends.clear();
        }
        Wake.notify_all();
    }
};

TFFEncoder::TFFEncoder() : FMailbox(std::make_unique<TMailbox>()), FLock(FMailbox->Lock) {}

TFFEncoder::~TFFEncoder()
{
    // Our owner is going away: its handlers must not run any more. Revoking the poster
    // waits for a reminder that runs the handlers now on the UI thread (when the encoder
    // goes on another thread); the events still waiting are dropped.
    FPoster.Revoke();
    FMailbox->Close();
    OnPreviewBitmap = nullptr;
    OnProgress = nullptr;
    OnTerminate = nullptr;
    OnReconnect = nullptr;
    Stop(true);
    JoinWorkers();
}

void TFFEncoder::DisableFPUExceptions() { TFFLibrary::DisableFPUExceptions(); }
bool TFFEncoder::AVLibLoaded() { return TFFLibrary::Loaded(); }
bool TFFEncoder::LoadAVLib(const std::string& APath) { return TFFLibrary::Load(APath); }

bool TFFEncoder::Working() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FActiveWorkers > 0;
}

void TFFEncoder::ClearTasks()
{
    std::deque<std::unique_ptr<TFFTask>> dropped;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (FActiveWorkers > 0)
            throw EFFEncoderError("Cannot ClearTasks while working.");
        dropped.swap(FPending);
        FNextIndex = 0;
    }
}

int TFFEncoder::AddTask(const TPushPlan& APlan)
{
    int index;
    {
        std::lock_guard<std::mutex> g(FLock);
        index = FNextIndex;
    }
    auto task = std::make_unique<TFFTask>(index, Settings);
    std::string error;
    FLastVideoEncoder.clear();
    OutputDebug("AddTask: " + APlan.CommandLine());
    if (!task->Open(APlan, error)) {
        FLastError = error;
        OutputDebug("AddTask: " + error);
        return -1;
    }
    FLastError.clear();
    FLastVideoEncoder = task->VideoEncoderName();
    std::lock_guard<std::mutex> g(FLock);
    if (index != FNextIndex) // a ClearTasks in between; renumber
        index = FNextIndex;
    ++FNextIndex;
    FPending.push_back(std::move(task));
    return index;
}

void TFFEncoder::Start(int ATaskCount)
{
    bool idle;
    {
        std::lock_guard<std::mutex> g(FLock);
        idle = FActiveWorkers == 0;
    }
    if (!idle)
        return; // already working; new tasks are taken up by the running workers
    JoinWorkers();
    std::lock_guard<std::mutex> g(FLock);
    if (FPending.empty())
        return;
    FStopping = false;
    FPaused = false;
    const int count = std::min<int>(std::max(1, ATaskCount), static_cast<int>(FPending.size()));
    FActiveWorkers = count;
    for (int i = 0; i < count; ++i)
        FWorkers.emplace_back(&TFFEncoder::WorkerLoop, this, count);
}

TFFTaskHooks TFFEncoder::HooksFor(uint64_t run)
{
    TFFTaskHooks hooks;
    hooks.Preview = [this, run](const TPreviewInfo& info, std::vector<uint8_t>& bits) {
        Leave(run, [&](TLatest& l) {
            // The worker's picture is kept; the buffer it gets back is one nobody reads.
            std::swap(l.Preview.Bits, bits);
            l.Preview.Info = info;
            l.Preview.Info.Bitmap = nullptr;
            l.Preview.Picture = info.Bitmap ? *info.Bitmap : TFFPicture{};
            l.HasPreview = true;
        });
    };
    hooks.Progress = [this, run](const TProgressInfo& info) {
        Leave(run, [&](TLatest& l) { l.Progress = info; });
    };
    hooks.Reconnect = [this, run](const TReconnectInfo& info) {
        Leave(run, [&](TLatest& l) { l.Reconnect = info; });
    };
    return hooks;
}

void TFFEncoder::WorkerLoop(int)
{
    for (;;) {
        std::unique_ptr<TFFTask> task;
        uint64_t run = 0;
        {
            std::lock_guard<std::mutex> g(FLock);
            if (!FStopping && !FPending.empty()) {
                task = std::move(FPending.front());
                FPending.pop_front();
                FRunning.push_back(task.get());
                run = ++FRuns;
                if (FPaused)
                    task->Pause();
            }
        }
        if (!task)
            break;
        const TFFTaskHooks hooks = HooksFor(run);
        task->Run(hooks);
        const TTerminateInfo result = task->Result();
        {
            std::lock_guard<std::mutex> g(FLock);
            std::erase(FRunning, task.get());
        }
        task.reset();
        if (result.Exception)
            OutputDebug("FFEncoder: task " + std::to_string(result.TaskIndex) + " failed: " + result.ExceptionMsg);
        LeaveEnd(run, result);
    }
    {
        std::lock_guard<std::mutex> g(FLock);
        --FActiveWorkers;
        if (FActiveWorkers == 0)
            FPaused = false;
    }
    FMailbox->Wake.notify_all();
}

void TFFEncoder::Leave(uint64_t run, const std::function<void(TLatest&)>& put)
{
    if (!InstalledDispatcher())
        return; // nobody to hand it to
    bool remind;
    {
        std::lock_guard<std::mutex> g(FMailbox->Lock);
        if (FMailbox->Closed)
            return;
        put(FMailbox->Latest[run]);
        remind = FMailbox->Left();
    }
    if (remind)
        Remind();
}

void TFFEncoder::LeaveEnd(uint64_t run, const TTerminateInfo& info)
{
    if (!InstalledDispatcher())
        return;
    bool remind;
    {
        std::lock_guard<std::mutex> g(FMailbox->Lock);
        if (FMailbox->Closed)
            return;
        FMailbox->Ends.push_back({run, info});
        remind = FMailbox->Left();
    }
    if (remind)
        Remind();
}

void TFFEncoder::Remind()
{
    // Only a reminder goes through the UI thread's queue: the events stay in the mailbox,
    // where Stop(true) finds them without running anything else that is queued. The
    // poster is revoked before the encoder goes, so a late reminder does nothing.
    try {
        FPoster.Post([this] { RunPending(true); });
    } catch (const std::exception& e) {
        OutputDebug(std::string("FFEncoder: an event could not be handed to the UI thread: ") + e.what());
        std::lock_guard<std::mutex> g(FMailbox->Lock);
        FMailbox->ReminderQueued = false;
    }
}

void TFFEncoder::RunPending(bool fromReminder)
{
    TMailbox& m = *FMailbox;
    // Inside one of our handlers (a nested event loop, a Stop there): the hand-over that
    // runs that handler goes on after it; the picture it shows stays untouched.
    if (m.InHandler > 0)
        return;
    for (;;) {
        TTaken t;
        {
            std::lock_guard<std::mutex> g(m.Lock);
            if (!m.Closed)
                t = m.Take();
            if (t.Kind == TTaken::None) {
                m.ReminderQueued = false;
                return;
            }
        }
        ++m.InHandler;
        try {
            Deliver(t);
        } catch (const std::exception& e) {
            OutputDebug(std::string("FFEncoder: an event handler failed: ") + e.what());
        } catch (...) {
            OutputDebug("FFEncoder: an event handler failed");
        }
        // A handler that destroyed the encoder: nothing of it may be touched any more.
        if (fromReminder && !TUiPoster::CallerAlive())
            return;
        --m.InHandler;
    }
}

void TFFEncoder::Deliver(const TTaken& t)
{
    // A handler may have been detached (on this thread) since the event was left.
    auto call = [](const auto& handler, const auto& info) {
        if (handler)
            handler(info);
    };
    switch (t.Kind) {
    case TTaken::Reconnect: call(OnReconnect, t.ReconnectInfo); break;
    case TTaken::Progress: call(OnProgress, t.ProgressInfo); break;
    case TTaken::Preview: call(OnPreviewBitmap, FMailbox->Shown.Info); break;
    case TTaken::End: call(OnTerminate, t.TerminateInfo); break;
    case TTaken::None: break;
    }
}

void TFFEncoder::Pause()
{
    std::lock_guard<std::mutex> g(FLock);
    if (FActiveWorkers == 0 || FPaused)
        return;
    FPaused = true;
    for (TFFTask* t : FRunning)
        t->Pause();
}

void TFFEncoder::RetryNow()
{
    std::lock_guard<std::mutex> g(FLock);
    for (TFFTask* t : FRunning)
        t->RetryNow();
}

void TFFEncoder::Resume()
{
    std::lock_guard<std::mutex> g(FLock);
    if (!FPaused)
        return;
    FPaused = false;
    for (TFFTask* t : FRunning)
        t->Resume();
}

void TFFEncoder::Stop(bool AWaitForStop)
{
    std::deque<std::unique_ptr<TFFTask>> dropped;
    bool idle;
    {
        std::lock_guard<std::mutex> g(FLock);
        idle = FActiveWorkers == 0 && FPending.empty();
        if (!idle) {
            FStopping = true;
            dropped.swap(FPending);
            for (TFFTask* t : FRunning)
                t->RequestStop();
        }
    }
    dropped.clear();
    if (!AWaitForStop)
        return;
    // The workers never wait for the UI thread, so this wait ends without it. Then the
    // tasks' last values and ends are handed over here, and nothing else that is queued
    // for the UI thread runs inside the call (inside one of our handlers they follow
    // when the handler returns).
    if (!idle) {
        std::unique_lock<std::mutex> lock(FLock);
        FMailbox->Wake.wait(lock, [this] { return FActiveWorkers == 0; });
        lock.unlock();
        JoinWorkers();
    }
    if (IUiDispatcher* ui = InstalledDispatcher(); ui && ui->IsUiThread())
        RunPending(false);
}

void TFFEncoder::JoinWorkers()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (FActiveWorkers > 0)
            return;
        workers.swap(FWorkers);
    }
    for (auto& t : workers)
        if (t.joinable())
            t.join();
}

} // namespace orvel

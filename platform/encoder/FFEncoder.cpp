#include "platform/encoder/FFEncoder.h"

#include "platform/base/Dispatcher.h"
#include "platform/base/DebugOut.h"
#include "platform/encoder/FFLibrary.h"
#include "platform/encoder/FFTask.h"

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

// The events on their way to the UI thread. A worker puts its call here, queues a
// reminder to the UI thread and waits until the call has run; Stop(true) on the UI
// thread runs the waiting calls itself instead of letting the UI thread's queue run.
struct TFFEncoder::TMailbox {
    struct TCall {
        const std::function<void()>* Fn;
        bool Done = false;
    };

    std::mutex Lock;
    std::condition_variable Wake; // a call arrived or ran, or a worker ended
    std::deque<std::shared_ptr<TCall>> Calls;
    bool Closed = false; // under Lock: the owner is going; calls are released unrun
    int InHandler = 0; // UI thread only

    // Any thread: from now on no call runs; the workers waiting for theirs go on.
    void Close()
    {
        {
            std::lock_guard<std::mutex> g(Lock);
            Closed = true;
            for (auto& call : Calls)
                call->Done = true;
            Calls.clear();
        }
        Wake.notify_all();
    }

    // UI thread: runs the calls waiting now, in order.
    void RunPending()
    {
        for (;;) {
            std::shared_ptr<TCall> call;
            {
                std::lock_guard<std::mutex> g(Lock);
                if (Calls.empty())
                    return;
                call = std::move(Calls.front());
                Calls.pop_front();
            }
            ++InHandler;
            try {
                (*call->Fn)();
            } catch (const std::exception& e) {
                OutputDebug(std::string("FFEncoder: an event handler failed: ") + e.what());
            } catch (...) {
                OutputDebug("FFEncoder: an event handler failed");
            }
            --InHandler;
            {
                std::lock_guard<std::mutex> g(Lock);
                call->Done = true;
            }
            Wake.notify_all();
        }
    }
};

TFFEncoder::TFFEncoder() : FMailbox(std::make_unique<TMailbox>()), FLock(FMailbox->Lock) {}

TFFEncoder::~TFFEncoder()
{
    // Our owner is going away: its handlers must not run any more. Revoking the poster
    // waits for a reminder that runs the handlers now on the UI thread (when the encoder
    // goes on another thread); the events still waiting are released unrun.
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

void TFFEncoder::WorkerLoop(int)
{
    TFFTaskHooks hooks;
    hooks.Preview = [this](const TPreviewInfo& info) {
        Emit([&] {
            if (OnPreviewBitmap)
                OnPreviewBitmap(info);
        });
    };
    hooks.Progress = [this](const TProgressInfo& info) {
        Emit([&] {
            if (OnProgress)
                OnProgress(info);
        });
    };
    hooks.Reconnect = [this](const TReconnectInfo& info) {
        Emit([&] {
            if (OnReconnect)
                OnReconnect(info);
        });
    };
    for (;;) {
        std::unique_ptr<TFFTask> task;
        {
            std::lock_guard<std::mutex> g(FLock);
            if (!FStopping && !FPending.empty()) {
                task = std::move(FPending.front());
                FPending.pop_front();
                FRunning.push_back(task.get());
                if (FPaused)
                    task->Pause();
            }
        }
        if (!task)
            break;
        task->Run(hooks);
        const TTerminateInfo result = task->Result();
        {
            std::lock_guard<std::mutex> g(FLock);
            std::erase(FRunning, task.get());
        }
        task.reset();
        if (result.Exception)
            OutputDebug("FFEncoder: task " + std::to_string(result.TaskIndex) + " failed: " + result.ExceptionMsg);
        Emit([&] {
            if (OnTerminate)
                OnTerminate(result);
        });
    }
    {
        std::lock_guard<std::mutex> g(FLock);
        --FActiveWorkers;
        if (FActiveWorkers == 0)
            FPaused = false;
    }
    FMailbox->Wake.notify_all();
}

void TFFEncoder::Emit(const std::function<void()>& fn)
{
    IUiDispatcher* ui = InstalledDispatcher();
    if (!ui)
        return;
    auto call = std::make_shared<TMailbox::TCall>();
    call->Fn = &fn;
    {
        std::lock_guard<std::mutex> g(FMailbox->Lock);
        if (FMailbox->Closed)
            return;
        FMailbox->Calls.push_back(call);
    }
    FMailbox->Wake.notify_all(); // a Stop waiting on the UI thread runs it at once
    // Only a reminder goes through the UI thread's queue: the call itself stays in the
    // mailbox, where Stop(true) finds it without running anything else that is queued.
    TMailbox* mailbox = FMailbox.get();
    try {
        FPoster.Post([mailbox] { mailbox->RunPending(); });
    } catch (const std::exception& e) {
        OutputDebug(std::string("FFEncoder: an event could not be handed to the UI thread: ") + e.what());
        std::lock_guard<std::mutex> g(FMailbox->Lock);
        std::erase(FMailbox->Calls, call);
        return;
    }
    // The encoder outlives this wait: Stop and the destructor wait for the workers, and
    // on the UI thread they run the call themselves (or the destructor releases it).
    std::unique_lock<std::mutex> lock(FMailbox->Lock);
    FMailbox->Wake.wait(lock, [&] { return call->Done; });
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
    {
        std::lock_guard<std::mutex> g(FLock);
        if (FActiveWorkers == 0 && FPending.empty())
            return;
        FStopping = true;
        dropped.swap(FPending);
        for (TFFTask* t : FRunning)
            t->RequestStop();
    }
    dropped.clear();
    if (!AWaitForStop)
        return;
    IUiDispatcher* ui = InstalledDispatcher();
    const bool onUi = ui && ui->IsUiThread();
    if (onUi && FMailbox->InHandler > 0) {
        // Called from one of our own handlers: the worker waits for that handler, so
        // waiting here would never end. The task ends on its own shortly.
        OutputDebug("FFEncoder: Stop called from an event handler; not waiting");
        return;
    }
    // Only our own events run during the wait (on the UI thread); everything else that
    // is queued for the UI thread waits until the stop is over.
    std::unique_lock<std::mutex> lock(FLock);
    while (FActiveWorkers > 0) {
        if (onUi && !FMailbox->Calls.empty()) {
            lock.unlock();
            FMailbox->RunPending();
            lock.lock();
            continue;
        }
        FMailbox->Wake.wait(lock);
    }
    lock.unlock();
    JoinWorkers();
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

// Test access to the camera component's private parts, and the small helpers the camera
// and frame tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/camera/DirectShowCamera.h"
#include "platform/base/Dispatcher.h"

namespace orvel {

class TDirectShowCameraTestPeer {
public:
    explicit TDirectShowCameraTestPeer(TDirectShowCamera& c) : C(c) {}

    void DoFrame(int32_t w, int32_t h, const std::vector<uint8_t>& data) { C.DoFrame(w, h, data.data(), long(data.size())); }
    void DoFrame(int32_t w, int32_t h, const uint8_t* data, long len) { C.DoFrame(w, h, data, len); }
    void SetSubType(const std::string& s) { C.FCurrentSubType = s; }
    const std::string& SubType() { return C.FCurrentSubType; }
    void SetFrameInterval(int64_t ms) { C.FFrameInterval = ms; }
    int64_t LastFrameTime() { return C.FLastFrameTime.load(); }
    int64_t LastFrameReceivedTime() { return C.FLastFrameReceivedTime.load(); }
    int32_t RxFrameCount() { return C.FRxFrameCount.load(); }
    int32_t QueuePending() { return C.FQueuePending.load(); }
    bool FrameReady()
    {
        std::lock_guard<std::mutex> g(C.FFrameLock);
        return C.FFrameReady;
    }
    // The YUV buffer's frame bytes (without the scaler's spare room).
    std::vector<uint8_t> YUV()
    {
        std::lock_guard<std::mutex> g(C.FFrameLock);
        return std::vector<uint8_t>(C.FYUVBuffer.begin(), C.FYUVBuffer.begin() + ptrdiff_t(C.FYUVSize));
    }
    int32_t YWidth() { return C.FYWidth; }
    int32_t YHeight() { return C.FYHeight; }
    void InitSwScale(int32_t w, int32_t h)
    {
        std::lock_guard<std::mutex> g(C.FFrameLock);
        C.InitSwScale(w, h);
    }
    bool HasSwsContext()
    {
        std::lock_guard<std::mutex> g(C.FFrameLock);
        return C.FSwsCtx != nullptr;
    }
    bool SwScaleLoaded()
    {
        std::lock_guard<std::mutex> g(C.FFrameLock);
        return C.SwScaleLoaded();
    }
    // Puts a luma plane in place (chroma grey) and runs the motion detector on it.
    void DetectMotionOn(int32_t w, int32_t h, const std::vector<uint8_t>& luma)
    {
        std::lock_guard<std::mutex> g(C.FFrameLock);
        C.EnsureYUVBuffer(w, h);
        std::copy(luma.begin(), luma.end(), C.FYUVBuffer.begin());
        C.DetectMotion();
    }
    int32_t MotionFlag() { return C.FMotionFlag.load(); }
    TBitmapPool& Pool() { return *C.FBitmapPool; }
    void SetPoolSize(int32_t w, int32_t h) { C.FBitmapPool->SetSize(w, h); }
    int32_t InDoFrame() { return C.FInDoFrame.load(); }
    bool Reconnecting() { return C.FReconnecting.load(); }
    std::string RestartDeviceName()
    {
        std::lock_guard<std::mutex> g(C.FRestartLock);
        return C.FRestartDeviceName;
    }
    int32_t RestartWidth() { return C.FRestartWidth; }
    double MinAccept() { return C.FMinAcceptFPS.load(); }
    int64_t FrameInterval() { return C.FFrameInterval.load(); }
    uint32_t LastStopTime() { return C.FLastStopTime.load(); }
    void SetLastStopTime(uint32_t t) { C.FLastStopTime = t; }
    bool OpenWithCandidates(const std::string& n, int32_t w, int32_t h, int32_t fps) { return C.OpenWithCandidates(n, w, h, fps); }
    void CloseGraph() { C.CloseGraph(); }
    const TCameraFormatArray& LastFormats() { return C.FLastFormats; }
    const std::string& LastDeviceName() { return C.FLastDeviceName; }
    bool HasMonitor() { return C.FMonitorThread != nullptr; }

    TDirectShowCamera& C;
};

// Runs fn on a thread of its own and waits for it (the test thread is the UI thread, and
// a call queued from it would run at once).
inline void OnOtherThread(const std::function<void()>& fn)
{
    std::thread t(fn);
    t.join();
}

} // namespace orvel

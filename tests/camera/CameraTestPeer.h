// Test access to the camera component's private parts, and the small helpers the camera
// and frame tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/camera/Camera.h"
#include "core/camera/FramePipeline.h"
#include "core/camera/Reconnection.h"
#include "platform/base/Dispatcher.h"

namespace orvel {

class TCameraTestPeer {
public:
    explicit TCameraTestPeer(TCamera& c) : C(c), F(c.FFrames), S(*c.FSession), R(*c.FReconnection) {}

    // The frame pipeline.
    void DoFrame(int32_t w, int32_t h, const std::vector<uint8_t>& data) { F.DoFrame(w, h, data.data(), long(data.size())); }
    void DoFrame(int32_t w, int32_t h, const uint8_t* data, long len) { F.DoFrame(w, h, data, len); }
    void SetSubType(const std::string& s) { F.SetLayout(s); }
    void SetFrameInterval(int64_t ms) { F.FFrameInterval = ms; }
    int64_t LastFrameTime() { return F.FLastFrameTime.load(); }
    int64_t LastFrameReceivedTime() { return F.FLastFrameReceivedTime.load(); }
    int32_t RxFrameCount() { return F.FRxFrameCount.load(); }
    int32_t QueuePending() { return F.FQueuePending.load(); }
    bool FrameReady()
    {
        std::lock_guard<std::mutex> g(F.FFrameLock);
        return F.FFrameReady;
    }
    // The YUV buffer's frame bytes (without the scaler's spare room).
    std::vector<uint8_t> YUV()
    {
        std::lock_guard<std::mutex> g(F.FFrameLock);
        return std::vector<uint8_t>(F.FYUVBuffer.begin(), F.FYUVBuffer.begin() + ptrdiff_t(F.FYUVSize));
    }
    int32_t YWidth() { return F.FYWidth; }
    int32_t YHeight() { return F.FYHeight; }
    void InitSwScale(int32_t w, int32_t h)
    {
        std::lock_guard<std::mutex> g(F.FFrameLock);
        F.InitSwScale(w, h);
    }
    bool HasSwsContext()
    {
        std::lock_guard<std::mutex> g(F.FFrameLock);
        return F.FScaler.HasContext();
    }
    bool SwScaleLoaded()
    {
        std::lock_guard<std::mutex> g(F.FFrameLock);
        return F.FScaler.Loaded();
    }
    // Puts a luma plane in place (chroma grey) and runs the motion detector on it.
    void DetectMotionOn(int32_t w, int32_t h, const std::vector<uint8_t>& luma)
    {
        std::lock_guard<std::mutex> g(F.FFrameLock);
        F.EnsureYUVBuffer(w, h);
        std::copy(luma.begin(), luma.end(), F.FYUVBuffer.begin());
        F.DetectMotion();
    }
    int32_t MotionFlag() { return F.FMotionFlag.load(); }
    TBitmapPool& Pool() { return *F.FBitmapPool; }
    void SetPoolSize(int32_t w, int32_t h) { F.FBitmapPool->SetSize(w, h); }
    int32_t InDoFrame() { return F.FInDoFrame.load(); }
    int64_t FrameInterval() { return F.FFrameInterval.load(); }

    // Reconnection.
    bool Reconnecting() { return R.Reconnecting(); }
    std::string RestartDeviceName() { return R.RestartParams().DeviceName; }
    int32_t RestartWidth() { return R.RestartParams().Width; }
    bool HasMonitor() { return R.MonitorRunning(); }

    // The graph session.
    double MinAccept() { return S.MinAcceptFPS.load(); }
    uint32_t LastStopTime() { return S.LastStopTime(); }
    bool OpenWithCandidates(const std::string& n, int32_t w, int32_t h, int32_t fps) { return S.OpenWithCandidates(n, w, h, fps); }
    void CloseDevice() { S.CloseDevice(); }
    std::string LastDeviceName() { return S.StoredFormatsDevice(); }

    TCamera& C;
    TFramePipeline& F;
    TCameraSession& S;
    TCameraReconnection& R;
};

// Runs fn on a thread of its own and waits for it (the test thread is the UI thread, and
// a call queued from it would run at once).
inline void OnOtherThread(const std::function<void()>& fn)
{
    std::thread t(fn);
    t.join();
}

} // namespace orvel

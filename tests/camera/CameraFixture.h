// A camera component over virtual cameras, with the test UI loop and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/camera/Camera.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/support/SimDevices.h"

namespace orvel {

struct TOpenResult {
    std::string Device;
    bool Ok;
    std::string Error;
};

class CameraFixture : public ::testing::Test {
protected:
    // Devices for this test; the camera is made on first use.
    void UseDevices(const std::string& text)
    {
        Sim = test::SimDevices(text);
        FUseSim = std::make_unique<TScopedCaptureBackend>(Sim);
        ClearCachedFormat();
        Cam = std::make_unique<TCamera>();
        Cam->SetVerifyDuration(300);
        Cam->SetMinReopenInterval(100);
        Cam->SetOpenRetryDelay(100);
        Cam->SetMonitorTimings(TCameraMonitorTimings{20, 50});
        Cam->SetOnOpened([this](TCamera*, const std::string& d, bool ok, const std::string& e) {
            OpenedWhileOpening = OpenedWhileOpening || Cam->Opening();
            Opened.push_back({d, ok, e});
            Events.push_back(std::string("opened:") + (ok ? "ok" : "fail"));
        });
        Cam->SetOnDeviceState([this](TCamera*, const std::string& d, bool c) {
            States.push_back(c);
            Events.push_back(std::string("state:") + (c ? "up" : "down"));
        });
    }

    ~CameraFixture() override
    {
        Cam.reset();
        FUi.Pump();
        FUseSim.reset();
        ClearCachedFormat();
    }

    bool Until(const std::function<bool()>& pred, int ms = 30000) { return FUi.PumpUntil(pred, ms); }
    // Pumps for a while (to show that something does not happen).
    void PumpFor(int ms) { FUi.PumpUntil([] { return false; }, ms); }
    bool WaitOpened(size_t n = 1) { return Until([&] { return Opened.size() >= n; }); }
    // The device monitor's thread runs: it logs each start and each stop.
    bool MonitorRunning() { return Log.Count("设备监控线程已启动") > Log.Count("设备监控线程已停止"); }
    // Waits, without running them, until n calls are queued for the UI thread.
    bool WaitQueued(size_t n, int ms = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (FUi.PendingCount() < n) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return FUi.PendingCount() == n;
    }

    TManualDispatcher FUi;
    TScopedUiDispatcher FUseUi{FUi};
    TDebugCapture Log;
    std::shared_ptr<TSimCaptureBackend> Sim;
    std::unique_ptr<TScopedCaptureBackend> FUseSim;
    std::unique_ptr<TCamera> Cam;
    std::vector<TOpenResult> Opened;
    std::vector<bool> States;
    std::vector<std::string> Events;
    bool OpenedWhileOpening = false;
};

} // namespace orvel

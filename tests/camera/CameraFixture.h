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
    TCameraErrc Reason;
};

class CameraFixture : public ::testing::Test {
protected:
    // Devices for this test; the camera is made on first use.
    void UseDevices(const std::string& text)
    {
        Sim = test::SimDevices(text);
        ClearCachedFormat();
        Cam = std::make_unique<TCamera>(TCameraServices{Sim});
        Cam->SetVerifyDuration(300);
        Cam->SetMinReopenInterval(100);
        Cam->SetOpenRetryDelay(100);
        Cam->SetMonitorTimings(TCameraMonitorTimings{20, 50});
        Cam->SetOnOpened([this](TCamera*, const std::string& d, const TCameraOpenResult& r) {
            OpenedWhileOpening = OpenedWhileOpening || Cam->Opening();
            Opened.push_back({d, r.Ok(), r.Message, r.Reason});
            Events.push_back(std::string("opened:") + (r.Ok() ? "ok" : "fail"));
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
        ClearCachedFormat();
    }

    // Streams the named virtual camera as another program would (the device then refuses
    // a second stream); the stream ends with the returned device's Stop.
    std::shared_ptr<ICaptureDevice> HoldElsewhere(const std::string& name)
    {
        std::vector<TCaptureDeviceInfo> devices;
        Sim->ListDevices(TCaptureKind::Video, devices);
        for (const auto& d : devices) {
            TCaptureError error;
            auto device = d.Name == name ? Sim->OpenDevice(d, error) : nullptr;
            if (device && !device->Start(0, {[](const TCaptureFrame&) {}, nullptr}))
                return device;
        }
        ADD_FAILURE() << "cannot stream " << name;
        return nullptr;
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
    std::unique_ptr<TCamera> Cam;
    std::vector<TOpenResult> Opened;
    std::vector<bool> States;
    std::vector<std::string> Events;
    bool OpenedWhileOpening = false;
};

} // namespace orvel

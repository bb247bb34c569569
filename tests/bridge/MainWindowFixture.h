// A main window for the bridge and push window tests, started with an argument (no
// version check) on virtual capture devices; whatever windows the test opened are closed
// and freed at the end.
#pragma once

#include "client/CameraWindow.h"
#include "client/PushWindow.h"
#include "client/MainWindow.h"
#include "core/camera/CameraFormats.h"
#include "tests/bridge/WindowTestSupport.h"

#include <memory>
#include <string>

namespace orvel::test {

class TMainWindowFixture : public TWindowFixture {
protected:
    void StartMainWindow(const std::string& devices)
    {
        ClearCachedFormat();
        UseDevices(devices);
        TCameraWindow::SetMessageBox([](QWidget*, const std::string&) {});
        App = TClientApp::FromCommandLine({"OrvelTeacher", "error"});
        Form = std::make_unique<TMainWindow>(App);
        Form->OpenURL = "http://127.0.0.1:8080/app/index.html";
    }

    void TearDown() override
    {
        if (Form && Form->PushWindow())
            Form->PushWindow()->close();
        if (Form && Form->CameraWindow())
            Form->CameraWindow()->close();
        Settle();
        Form.reset();
        TWindowFixture::TearDown();
        TCameraWindow::SetMessageBox(nullptr);
        ClearCachedFormat();
    }

    TClientApp App; // outlives the window
    std::unique_ptr<TMainWindow> Form;
};

} // namespace orvel::test

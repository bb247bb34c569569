// A main window for the bridge and push window tests, started with an argument (no
// version check) on virtual capture devices; whatever windows the test opened are closed
// and freed at the end.
#pragma once

#include "client/frm_Camera.h"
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
        TfrmCamera::SetMessageBox([](QWidget*, const std::string&) {});
        Form = std::make_unique<TMainWindow>(QStringList{QStringLiteral("OrvelTeacher"), QStringLiteral("error")});
        frmMain = Form.get();
        Form->OpenURL = "http://127.0.0.1:8080/app/index.html";
    }

    void TearDown() override
    {
        if (frmLivePusher)
            frmLivePusher->close();
        if (frmCamera)
            frmCamera->close();
        Settle();
        frmMain = nullptr;
        Form.reset();
        TWindowFixture::TearDown();
        TfrmCamera::SetMessageBox(nullptr);
        ClearCachedFormat();
    }

    std::unique_ptr<TMainWindow> Form;
};

} // namespace orvel::test

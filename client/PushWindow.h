// The live push window: a large borderless, always-on-top window that shows the
// encoder's preview, lets the teacher pick camera, microphone and what of the screen to
// push (the whole desktop, a monitor, one window or an area), whether a copy of the push
// is recorded on this computer, pause and resume the stream, and shows one status line. It is scaled to the screen and never larger than
// its available area. While a screen push runs it steps aside for the compact live bar
// (TPushBar), which can open it again.
//
// Created by: the main window for the page bridge, with no owner, hidden; the bridge
// sets PushUrl and PushType, shows it and calls StartPush, or calls StopPush. Closing it
// (StopPush or a close request) stops the encoder, tells OnClosed (the main window then
// closes the camera window) and frees the window.
// UI thread only. The encoder's events arrive on the UI thread through the UI
// dispatcher, which must be installed before a push starts.
#pragma once

#include "client/WindowDrag.h"
#include "core/push/PushJob.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11Windows.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QMouseEvent;
class QPushButton;

namespace orvel {

struct TClientApp;
class TFFEncoder;
class TFFPushEncoder;
class TPushJob;
class TPushBar;
struct TPushRequest;
class TSysfsDisplayControllers;
struct TPreviewInfo;
struct TProgressInfo;
struct TRecordInfo;
struct TTerminateInfo;
struct TReconnectInfo;

class TPushWindow : public QWidget {
public:
    // `app` outlives the window: its saved devices and folders.
    explicit TPushWindow(TClientApp& app, QWidget* parent = nullptr);
    ~TPushWindow() override;

    // Saves the chosen devices and the address, then starts the encoder. A start while a
    // push runs is refused by the encoder with an exception, which goes to the caller.
    void StartPush();
    // Stops the encoder (waiting) and closes the window.
    void StopPush();
    // The top-level windows the screen list offers to share, by X11 id, in its order.
    std::vector<uint32_t> OfferedWindows() const;

    std::string PushUrl;
    std::string PushType; // "1": camera push; anything else: screen push
    // Called once, when the window closes (before it is freed).
    std::function<void()> OnClosed;

    TFFEncoder& FFEncoder() { return *FEncoder; }
    // The command line of the push started last (empty before the first).
    const std::string& CommandLine() const { return FCommandLine; }
    // The recording the push started last asked for, as its plan carries it (none: it
    // records nothing).
    const std::optional<TRecordPlan>& Recording() const { return FRecord; }
    // The layout's scale, screen width / 1920, fixed when the window is shown.
    double LayoutScale() const { return FScale; }
    // The last preview picture (null before the first).
    const QImage& Preview() const { return FPreview; }

    QWidget* ShadowBox = nullptr;
    QWidget* Card = nullptr;
    QWidget* TopBar = nullptr;
    QLabel* CameraLabel = nullptr;
    QComboBox* CameraList = nullptr;
    QLabel* MicrophoneLabel = nullptr;
    QComboBox* MicrophoneList = nullptr;
    QPushButton* PauseButton = nullptr;
    // "录制到本机": each push from now on is also written to a file in the recording
    // folder (Win.ini [Setting] RecordPush).
    QCheckBox* RecordSwitch = nullptr;
    QWidget* PreviewBox = nullptr;
    QLabel* StatusLabel = nullptr;
    // Shown while a lost push waits to connect again.
    QPushButton* RetryButton = nullptr;
    // The screen a screen push grabs on an X11 desktop of two or more monitors: the
    // whole desktop or one monitor; hidden otherwise.
    // On X11 it also lists each top-level window by title and "An area…" (always shown
    // there); hidden on Wayland, where the portal asks.
    QLabel* ScreenLabel = nullptr;
    QComboBox* ScreenList = nullptr;
    // Shown during a screen push: back to the compact bar.
    QPushButton* CompactButton = nullptr;
    // The compact bar of the running screen push (null before the first).
    TPushBar* Bar() const { return FBar.get(); }
    // Steps aside for the bar (a screen push only) / comes back from it.
    void ShowCompact();
    void ShowFull();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    class TPreviewImage;

    void CreateControls();
    void CreatePanels();
    void CreateDeviceLists();
    void CreateButtonsAndStatus();
    void CreateRecordSwitch();
    void ShowFirstTime();
    void StopEncoderBeforeClose();
    void CloseCameraWindow();
    void LayoutControls();
    void SaveDeviceSettings();
    void PauseClicked();
    void DeviceChosen();
    void FillScreens();
    std::vector<std::string> ListScreenChoices();
    std::vector<uint32_t> OwnWindows();
    void ScreenChosen();
    void PickArea();
    void SaveScreenChoice(const std::string& monitor, const x11::TTopLevelWindow& window, const std::string& area);
    void ChooseScreen(TPushRequest& request);
    void AskForRecording(TPushRequest& request);
    QString WithRecordNote(const QString& status) const;
    QString RecordProgressText(const TRecordInfo& record);
    QString RecordEndText(const TRecordInfo& record);
    void EncoderPreview(const TPreviewInfo& info);
    void EncoderProgress(const TProgressInfo& info);
    void EncoderEnded(const TTerminateInfo& info);
    void EncoderReconnecting(const TReconnectInfo& info);

    TClientApp& FApp;
    std::unique_ptr<TFFEncoder> FEncoder;
    std::unique_ptr<TFFPushEncoder> FPushEncoder;
    std::unique_ptr<TSysfsDisplayControllers> FDisplayControllers;
    std::unique_ptr<TPushJob> FJob;
    std::string FCommandLine;
    TPushDevices FDevices; // the lists' devices, in the lists' order
    std::string FEncoderInUse; // of the push started last
    std::optional<TRecordPlan> FRecord; // of the push started last
    std::string FRecordNote;            // why that push records nothing though asked to
    bool FRecordEndLogged = false;      // its recording's early end is in the debug log
    // What each entry of ScreenList stands for.
    struct TScreenChoice {
        enum TKind { Desktop, OneMonitor, OneWindow, OneArea, PickArea } Kind = Desktop;
        x11::TMonitor Monitor;
        x11::TTopLevelWindow Window;
        QRect Area;
    };
    std::vector<TScreenChoice> FScreenChoices;
    std::vector<x11::TMonitor> FMonitors;
    int FScreenIndex = 0; // the entry chosen before "An area…"
    std::unique_ptr<TPushBar> FBar;
    QPointer<QWidget> FPicker; // the area picker while it is open
    bool FScreenListBound = false;
    bool FScreenPush = false; // the push started last pushes the screen
    QRect FPushedArea;        // of that push, on the screen (empty: unknown)
    QImage FPreview;
    double FScale = 1.0;
    bool FShown = false;
    bool FClosed = false;
    TWindowDrag* FDrag = nullptr; // a child of this window
};

} // namespace orvel

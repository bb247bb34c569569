// The camera overlay window: a small borderless, always-on-top window without a taskbar
// button that shows the teacher's own camera (the first one listed), mirrored, in a
// rectangle with curved corners. A camera that another program holds is said in a box
// (as is no camera at all); other failed opens only reach the debug log.
//
// Created by: the main window's ShowCameraWindow, with no owner; closed by it (also when
// the push window closes), and then tells OnClosed and frees itself. UI thread only; the
// camera component's events arrive there through the UI dispatcher, which must be
// installed before the window is shown.
#pragma once

#include "client/WindowDrag.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QMouseEvent;

namespace orvel {

// A camera that another program holds, as the windows say it (the overlay's box, the push
// window's status line); each adds where to go on from there.
inline constexpr char KCameraInUseText[] = "摄像头正被其他程序占用，请关闭正在使用摄像头的程序";

class TBitmap;
class TCamera;
class TCameraShare;
struct TCameraOpenResult;

class TCameraWindow : public QWidget {
public:
    explicit TCameraWindow(QWidget* parent = nullptr);
    ~TCameraWindow() override;

    // The picture that the rectangle shows (null until the first frame).
    const QImage& Picture() const { return FFill; }
    TCamera* Camera() const { return FCamera.get(); }
    QWidget* PictureControl() const { return FPicture; }

    // Shows an information box with an OK button; replaceable so tests answer it.
    using TMessageBox = std::function<void(QWidget* parent, const std::string& text)>;
    static void SetMessageBox(TMessageBox box);

    // Called once, when the window closes (or is freed without closing).
    std::function<void()> OnClosed;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    class TPicture;

    void ShowFirstTime();
    void LetGoOfTheCamera();
    void OpenCamera();
    void UpdatePreviewSize();
    void CameraFrame(TCamera* Sender, TBitmap* Bitmap);
    void CameraOpened(TCamera* Sender, const std::string& DeviceName, const TCameraOpenResult& Result);
    void CameraDeviceState(TCamera* Sender, const std::string& DeviceName, bool Connected);

    QWidget* FPicture = nullptr; // a TPicture
    QImage FFill;
    std::shared_ptr<TCamera> FCamera;
    // The running camera offered to a camera push; a push that joined it keeps it running
    // after this window closes.
    std::shared_ptr<TCameraShare> FShare;
    bool FShown = false;
    bool FClosed = false;
    TWindowDrag* FDrag = nullptr; // a child of this window
};

} // namespace orvel

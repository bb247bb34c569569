// The compact live bar of a screen push. While the screen is pushed, the large push
// window would cover what the students see (and show its own preview of itself): it
// steps aside and this small always-on-top bar stays, at the top edge of the screen by
// default: a live dot, a "REC" mark while the push is also recorded on this computer, the
// time, bitrate and dropped pictures (or the reconnect countdown), pause / resume, a small thumbnail of what is sent (it can be hidden) and a
// button that opens the full window again. It can be dragged by its background; its
// place and the thumbnail switch are kept in Win.ini [Setting] (BarLeft, BarTop,
// BarThumbnail).
//
// Created by: the push window, without a parent (a window of its own), and deleted by
// it. UI thread only: the push window feeds it from its encoder handlers; its buttons
// call OnPause and OnOpenWindow.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QScreen;

namespace orvel {

class TWindowDrag;

// Where a window at `own` (screen coordinates) appears in a picture of `pushed` (the
// pushed part of the screen) drawn at `drawn`: that part is blanked, so that a picture of
// the screen never shows a smaller copy of itself. Empty when it does not appear (or
// the pushed part is unknown).
QRect OwnPlaceInPicture(const QRect& pushed, const QRect& own, const QRect& drawn);

class TPushBar : public QWidget {
public:
    // iniPath: Win.ini, where the place and the thumbnail switch are kept. Without
    // thumbnailOffered (the bar's place in what is sent is unknown, so the thumbnail could
    // not blank it) neither the thumbnail nor its switch is shown; the kept switch stays.
    explicit TPushBar(std::string iniPath, bool thumbnailOffered = true);
    ~TPushBar() override;

    // Shows the bar at its remembered place, else in the middle of the top edge of
    // `screen`'s available area; always wholly inside that area.
    void ShowOn(const QScreen* screen);

    // What the push sends: a picture of the pushed part of the screen (a copy is kept);
    // `pushed` is that part in screen coordinates (empty: unknown, e.g. one window).
    void ShowPicture(const QImage& picture);
    void SetPushedArea(const QRect& pushed) { FPushed = pushed; }
    void ShowProgress(int64_t timeUs, int bitrateKbps, int64_t dropped);
    void ShowReconnecting(int secondsLeft, int attempt);
    // Any other news (connected again, the push's end with its error): the dot turns
    // grey when `live` is false.
    void ShowText(const QString& text, bool live);
    void SetPaused(bool paused);
    // The "REC" mark: shown while the push's recording is being written.
    void ShowRecording(bool recording);

    std::function<void()> OnPause;
    std::function<void()> OnOpenWindow;

    QWidget* Thumbnail = nullptr;
    QWidget* LiveDot = nullptr;
    QLabel* RecordMark = nullptr;
    QLabel* StatusLabel = nullptr;
    QPushButton* PauseButton = nullptr;
    QPushButton* ThumbnailButton = nullptr;
    QPushButton* OpenButton = nullptr;

protected:
    void moveEvent(QMoveEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class TThumbnail;
    class TDot;

    void CreateControls();
    void LayoutControls();
    void SetThumbnailShown(bool shown);
    void SetDot(QRgb colour);
    void SavePlace();

    std::string FIniPath;
    QImage FPicture;
    QRect FPushed;
    bool FPaused = false;
    bool FPlaced = false; // shown at its place: later moves are the user's
    QTimer FSaveTimer;
    TWindowDrag* FDrag = nullptr;
};

} // namespace orvel

// The update prompt: a small borderless window in the bottom-right corner of the work
// area that tells the teacher a new version exists.
//
// Created by the main window (ShowUpdateFrm) on the UI thread, without owner; frees
// itself when closed and clears `frmUpdate`. Everything here runs on the UI thread.
#pragma once

#include "client/WindowDrag.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace orvel {

class TfrmUpdate;
extern TfrmUpdate* frmUpdate;

struct TUpdatePromptActions {
    std::function<void()> UpdateNow; // "立即升级": hand over to the updater
    std::function<void()> Skip;      // "跳 过" and the close button, after the prompt closed
};

class TfrmUpdate final : public QWidget {
    Q_OBJECT
public:
    // appPath: program folder with trailing separator (the icon "favicon.ico" is there);
    // servicePhone: the number shown after "服务电话：".
    TfrmUpdate(TUpdatePromptActions actions, QString appPath, QString servicePhone);
    ~TfrmUpdate() override;

    // Moves the prompt to its corner of the work area of the primary screen.
    void PlaceInCorner();
    double Scale() const { return FScale; }

    QWidget* Layout1 = nullptr;
    QWidget* Rectangle1 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label1 = nullptr;
    QWidget* Line1 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Image_Logo = nullptr;
    QPushButton* btn_LoginOut = nullptr;
    QPushButton* btn_Update = nullptr;
    QPushButton* Btn_Close = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void FormCreate();
    void FormShow();
    void Btn_CloseClick();
    void btn_LoginOutClick();
    void btn_UpdateClick();
    void CloseThen(std::function<void()> after);

    TUpdatePromptActions FActions;
    QString FAppPath;
    QString FServicePhone;
    double FScale = 1.0;
    bool FIconLoaded = false;
    TWindowDrag* FDrag = nullptr; // a child of this window
};

} // namespace orvel

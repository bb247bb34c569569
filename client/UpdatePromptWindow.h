// The update prompt: a small borderless window in the bottom-right corner of the work
// area that tells the teacher a new version exists.
//
// Created by the main window (ShowUpdatePrompt) on the UI thread, without owner; frees
// itself when closed. Everything here runs on the UI thread.
#pragma once

#include "client/WindowDrag.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace orvel {

struct TUpdatePromptActions {
    std::function<void()> UpdateNow; // "立即升级": hand over to the updater
    std::function<void()> Skip;      // "跳 过" and the close button, after the prompt closed
};

class TUpdatePromptWindow final : public QWidget {
    Q_OBJECT
public:
    // appPath: program folder with trailing separator (the icon "favicon.ico" is there);
    // servicePhone: the number shown after "服务电话：".
    TUpdatePromptWindow(TUpdatePromptActions actions, QString appPath, QString servicePhone);
    ~TUpdatePromptWindow() override;

    // Moves the prompt to its corner of the work area of the primary screen.
    void PlaceInCorner();
    double Scale() const { return FScale; }

    QWidget* ShadowBox = nullptr;
    QWidget* Card = nullptr;
    QLabel* TitleLabel = nullptr;
    QLabel* BrandLabel = nullptr;
    QWidget* AccentLine = nullptr;
    QLabel* MessageLabel = nullptr;
    QLabel* PhoneLabel = nullptr;
    QLabel* LogoImage = nullptr;
    QPushButton* SkipButton = nullptr;
    QPushButton* UpdateButton = nullptr;
    QPushButton* CloseButton = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void BuildControls();
    void LoadIcon();
    void CloseClicked();
    void SkipClicked();
    void UpdateClicked();
    void CloseThen(std::function<void()> after);

    TUpdatePromptActions FActions;
    QString FAppPath;
    QString FServicePhone;
    double FScale = 1.0;
    bool FIconLoaded = false;
    TWindowDrag* FDrag = nullptr; // a child of this window
};

} // namespace orvel

// The web view's page: window.open and target=_blank links open in a window of their
// own, as a browser control's popups do. The popups share the profile and close with
// the view, which keeps the list of them.
//
// Created by: the web view (and by a page for its popups). UI thread only.
#pragma once

#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

#include <vector>

namespace orvel {

class TWebPage : public QWebEnginePage {
public:
    TWebPage(QWebEngineProfile* profile, QObject* parent, std::vector<QPointer<QWidget>>* popups)
        : QWebEnginePage(profile, parent), FPopups(popups)
    {
    }

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    std::vector<QPointer<QWidget>>* FPopups;
};

} // namespace orvel

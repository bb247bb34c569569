/*
 * Answers the engine's request for a new window with a fresh top-level view, returning its page
 * for the engine to load into.
 */
#include "client/WebPage.h"

#include <QWebEngineView>

namespace orvel {

QWebEnginePage* TWebPage::createWindow(WebWindowType)
{
    auto* view = new QWebEngineView;
    view->setAttribute(Qt::WA_DeleteOnClose);
    auto* page = new TWebPage(profile(), view, FPopups);
    view->setPage(page);
    connect(page, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);
    connect(page, &QWebEnginePage::titleChanged, view, &QWidget::setWindowTitle);
    view->resize(1024, 768);
    view->show();
    // Closed popups delete themselves and leave null entries; dropping them here keeps the list
    // from growing.
    std::erase_if(*FPopups, [](const QPointer<QWidget>& p) { return p.isNull(); });
    FPopups->push_back(view);
    return page;
}

} // namespace orvel

// The object that the page's side of the bridge (window.chrome.webview) talks to through
// the web channel: the page posts its messages and its "content loaded" report here, and
// the view's messages to the page leave through `message`.
//
// Created by: the web view, for each browser start. UI thread only.
#pragma once

#include <QObject>
#include <QString>

namespace orvel {

class TWebView;

class TWebViewHost : public QObject {
    Q_OBJECT
public:
    explicit TWebViewHost(TWebView* owner) : FOwner(owner) {}

public slots:
    void postMessage(const QString& json);
    void domContentLoaded(const QString& documentUrl);

signals:
    void message(const QString& json);

private:
    TWebView* FOwner;
};

} // namespace orvel

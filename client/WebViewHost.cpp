/*
 * Passes the page's calls on to the owning view, converting only the argument types.
 */
#include "client/WebViewHost.h"

#include "client/WebView.h"

#include <QUrl>

namespace orvel {

void TWebViewHost::postMessage(const QString& json) { FOwner->DeliverMessage(json.toStdString()); }

void TWebViewHost::domContentLoaded(const QString& documentUrl) { FOwner->DeliverDomContentLoaded(QUrl(documentUrl)); }

} // namespace orvel

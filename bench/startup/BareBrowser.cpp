// The least a Qt WebEngine window needs to show a page: a persistent profile in the
// given folder, one view, the address loaded at once. The start-up benchmark measures the
// client against it. The page's certificate is accepted when it is issued by the CA given
// with --ca-pem (the demo service's own CA; matched by name, this is a benchmark), so the page loads over the same TLS.
#include <QApplication>
#include <QFile>
#include <QSslCertificate>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bare_browser <url> <data folder> [--ca-pem <file>]\n");
        return 2;
    }
    QList<QSslCertificate> trusted;
    if (int i = args.indexOf(QStringLiteral("--ca-pem")); i > 0 && i + 1 < args.size())
        trusted = QSslCertificate::fromPath(args.at(i + 1));

    QWebEngineProfile profile(QStringLiteral("BareBrowser"));
    profile.setPersistentStoragePath(args.at(2) + QStringLiteral("/WebEngine"));
    profile.setCachePath(args.at(2) + QStringLiteral("/WebEngine/Cache"));
    QWebEnginePage page(&profile);
    QObject::connect(&page, &QWebEnginePage::certificateError, [&trusted](QWebEngineCertificateError error) {
        const auto chain = error.certificateChain();
        for (const QSslCertificate& ca : trusted)
            if (!chain.isEmpty() && (chain.last() == ca || chain.last().issuerDisplayName() == ca.subjectDisplayName())) {
                error.acceptCertificate();
                return;
            }
        error.rejectCertificate();
    });
    QWebEngineView view;
    view.setPage(&page);
    view.resize(920, 656);
    view.show();
    page.load(QUrl(args.at(1)));
    const int rc = app.exec();
    view.setPage(nullptr);
    return rc;
}

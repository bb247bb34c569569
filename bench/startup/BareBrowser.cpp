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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
// The same start-up marks as the client's (ORVEL_TRACE_START), for the benchmark's side-by-side.
void Mark(const char* what)
{
    static const bool on = std::getenv("ORVEL_TRACE_START") != nullptr;
    if (on)
        std::fprintf(stderr, "start: %.6f %s\n",
                     std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), what);
}
} // namespace

int main(int argc, char** argv)
{
    Mark("main");
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    Mark("application");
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
    Mark("page made");
    QWebEngineView view;
    view.setPage(&page);
    view.resize(920, 656);
    view.show();
    Mark("view shown");
    page.load(QUrl(args.at(1)));
    Mark("navigate");
    QObject::connect(&page, &QWebEnginePage::certificateError, [] { Mark("certificate check"); });
    QObject::connect(&page, &QWebEnginePage::loadFinished, [] { Mark("load finished"); });
    const int rc = app.exec();
    view.setPage(nullptr);
    return rc;
}

// Shows the main window once on whatever screen the platform offers and prints the
// loading panel's measures as JSON, so a test can look at the panel on screens of
// other sizes than the one it runs on.
#include "client/MainWindow.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>

#include <nlohmann/json.hpp>

#include <iostream>

int main(int argc, char** argv)
{
    using namespace orvel;
    QApplication app(argc, argv);
    TClientApp values = TClientApp::FromCommandLine({"OrvelTeacher"});
    TMainWindow form(values);
    form.show();
    QCoreApplication::processEvents();

    auto rect = [](const QWidget* w) { return nlohmann::json{w->x(), w->y(), w->width(), w->height()}; };
    const QLabel* label = form.LoadingLabel();
    const QWidget* layout = label->parentWidget();
    const QWidget* image = nullptr;
    for (const QLabel* l : layout->findChildren<QLabel*>())
        if (l != label)
            image = l;
    nlohmann::json out{
        {"screen", form.screen()->geometry().width()},
        {"layout", rect(layout)},
        {"panel", rect(form.LoadingPanel())},
        {"label", rect(label)},
        {"font", label->font().pixelSize()},
        {"image", image ? rect(image) : nlohmann::json()},
    };
    std::cout << out.dump() << std::endl;
    return 0;
}

// The update prompt on a real display (the shared Xvfb of the test run, no window manager).
#include "client/UpdatePromptWindow.h"
#include "core/startup/UpdatePrompt.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace orvel;

namespace {

// The button callbacks hold a reference to this, so it must outlive the prompt that was made with
// it.
struct Counters {
    int updates = 0;
    int skips = 0;
};

// The caller gets a plain pointer but must not delete it: the prompt frees itself after it is
// closed. The default folder has no icon file, so such a prompt shows no logo.
TUpdatePromptWindow* MakePrompt(Counters& c, const QString& appPath = QStringLiteral("/nonexistent/"))
{
    TUpdatePromptActions a;
    a.UpdateNow = [&c] { ++c.updates; };
    a.Skip = [&c] { ++c.skips; };
    return new TUpdatePromptWindow(std::move(a), appPath, QStringLiteral("400-000-0000"));
}

// Lets closes, deferred deletes and queued calls run.
void Settle()
{
    // Deferred deletes are sent by hand because processEvents does not run those posted outside an
    // event loop. Several rounds are made since one event may post the next.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

TEST(UpdatePromptWindow, DesignSizeForTheScreenPlacedInTheWorkAreaCorner)
{
    Counters c;
    // Turns null when the window is destroyed, which is how the test sees that the prompt freed
    // itself.
    QPointer<TUpdatePromptWindow> p = MakePrompt(c);
    p->PlaceInCorner();
    p->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(p));
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect work = screen->availableGeometry();
    // The size follows the width of the full screen, while the position comes from the work area.
    // Passing the work area's width for both would give another size wherever a side panel takes
    // room.
    const TPromptBounds b =
        UpdatePromptBounds(screen->geometry().width(), work.left(), work.top(), work.width(), work.height());
    EXPECT_EQ(p->size(), QSize(b.Width, b.Height));
    EXPECT_EQ(p->pos(), QPoint(b.Left, b.Top));
    if (screen->geometry().width() == 1920) {
        EXPECT_EQ(p->size(), QSize(453, 260));
    }
    EXPECT_EQ(p->windowTitle(), QStringLiteral("系统升级"));
    EXPECT_EQ(p->UpdateButton->text(), QStringLiteral("立即升级"));
    EXPECT_EQ(p->SkipButton->text(), QStringLiteral("跳 过"));

    // A person can look at it.
    if (const char* dir = std::getenv("ORVEL_SCREENSHOTS")) {
        std::filesystem::create_directories(dir);
        p->grab().save(QString::fromUtf8(dir) + QStringLiteral("/update-prompt.png"));
    }
    p->close();
    Settle();
    EXPECT_TRUE(p.isNull()) << "the prompt frees itself when closed";
}

TEST(UpdatePromptWindow, ButtonsCloseFreeAndAct)
{
    struct {
        const char* button;
        // Closing by the corner button counts as a skip, so each way out of the prompt leads to
        // exactly one action.
        int updates, skips;
    } cases[] = {{"UpdateButton", 1, 0}, {"SkipButton", 0, 1}, {"CloseButton", 0, 1}};
    for (const auto& k : cases) {
        Counters c;
        QPointer<TUpdatePromptWindow> p = MakePrompt(c);
        p->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(p));
        // Looks the button up by its Qt object name, so renaming it in the window breaks this test
        // although it still compiles.
        auto* b = p->findChild<QPushButton*>(QString::fromUtf8(k.button));
        ASSERT_NE(b, nullptr) << k.button;
        QTest::mouseClick(b, Qt::LeftButton);
        Settle();
        EXPECT_TRUE(p.isNull()) << k.button << ": the prompt must free itself";
        EXPECT_EQ(c.updates, k.updates) << k.button;
        EXPECT_EQ(c.skips, k.skips) << k.button;
    }
}

TEST(UpdatePromptWindow, LogoOnlyWhenTheIconFileExists)
{
    test::TTempDir dir("orvel-prompt");
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    ASSERT_TRUE(icon.save(QString::fromStdString(dir.File("favicon.ico")), "ICO"));

    Counters c;
    TUpdatePromptWindow* with = MakePrompt(c, QString::fromStdString(dir.Folder()));
    with->show();
    EXPECT_FALSE(with->LogoImage->pixmap().isNull());
    with->close();
    // After this the pointer is dangling; the second half uses a prompt of its own.
    Settle();

    TUpdatePromptWindow* without = MakePrompt(c, QStringLiteral("/nonexistent/"));
    without->show();
    EXPECT_TRUE(without->LogoImage->pixmap().isNull());
    without->close();
    Settle();
}

void Press(QWidget* w, QPoint local)
{
    QMouseEvent e(QEvent::MouseButtonPress, local, w->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

void MoveTo(QWidget* w, QPoint local)
{
    // A move has no button of its own; the held left button is given only in the set of pressed
    // buttons, and that is what makes it a drag.
    QMouseEvent e(QEvent::MouseMove, local, w->mapToGlobal(local), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

void Release(QWidget* w, QPoint local)
{
    QMouseEvent e(QEvent::MouseButtonRelease, local, w->mapToGlobal(local), Qt::LeftButton, Qt::NoButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

TEST(UpdatePromptWindow, DraggedByItsBackgroundOnly)
{
    Counters c;
    TUpdatePromptWindow* p = MakePrompt(c);
    p->move(300, 300);
    p->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(p));
    const QPoint start = p->pos();

    // On a label: no drag.
    QWidget* card = p->Card;
    const QPoint onLabel = p->MessageLabel->geometry().center();
    // The event goes to the card although a label lies at that point, so the prompt itself has to
    // look at what is under the pointer.
    Press(card, onLabel);
    MoveTo(card, onLabel + QPoint(40, 30));
    Release(card, onLabel + QPoint(40, 30));
    EXPECT_EQ(p->pos(), start);

    // On the white background: the window follows (with a window manager, the manager
    // moves it instead; bare Xvfb has none).
    const QPoint empty(card->width() - 5, card->height() / 2 - 40);
    // Guards the choice of the point: if a later layout put a child there, the test would stop
    // here instead of reporting a broken drag.
    ASSERT_EQ(card->childAt(empty), nullptr);
    Press(card, empty);
    MoveTo(card, empty + QPoint(40, 30));
    // The window has moved by now, so the same local point maps to a global one 40,30 further on.
    // The release must not move the window again.
    Release(card, empty + QPoint(40, 30));
    QCoreApplication::processEvents();
    EXPECT_EQ(p->pos(), start + QPoint(40, 30));
    p->close();
    Settle();
}

} // namespace

// GoogleTest takes its own flags out of the arguments first, so Qt sees only the rest. The one
// QApplication is created here and lives until the last test has run.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (at build time) needs no display.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

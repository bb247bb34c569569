#include "platform/ui/QtDispatcher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QThread>

#include <exception>
#include <future>

namespace orvel {

TQtDispatcher::TQtDispatcher() : FContext(new QObject) {}

TQtDispatcher::~TQtDispatcher() { delete FContext; }

bool TQtDispatcher::IsUiThread() const { return QThread::currentThread() == FContext->thread(); }

void TQtDispatcher::Queue(std::function<void()> fn)
{
    if (IsUiThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(FContext, std::move(fn), Qt::QueuedConnection);
}

void TQtDispatcher::Synchronize(std::function<void()> fn)
{
    if (IsUiThread()) {
        fn();
        return;
    }
    // A promise instead of BlockingQueuedConnection, so the exception travels back.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    QMetaObject::invokeMethod(
        FContext,
        [fn = std::move(fn), done]() {
            try {
                fn();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    result.get();
}

void TQtDispatcher::ProcessPending(int maxMs)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (maxMs <= 0)
        return;
    // A short nested loop: calls that arrive while we wait run too, as they would in a
    // message-pumping wait.
    QEventLoop loop;
    QTimer::singleShot(maxMs, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace orvel

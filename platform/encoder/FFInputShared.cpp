/*
 * Keeps one process-wide map from name to running camera, plus one opener function, all behind a
 * single mutex. Lookups hand out shared ownership, so a camera found here stays alive even if it
 * is withdrawn or replaced afterwards.
 */
#include "platform/encoder/FFInputShared.h"

#include <map>
#include <mutex>

namespace orvel {

namespace {

std::mutex GLock;
TFFCameraOpener GOpener; // under GLock

std::map<std::string, std::shared_ptr<IFFRunningCamera>>& Published()
{
    static std::map<std::string, std::shared_ptr<IFFRunningCamera>> cameras;
    return cameras;
}

} // namespace

void PublishRunningCamera(const std::string& name, std::shared_ptr<IFFRunningCamera> camera)
{
    std::shared_ptr<IFFRunningCamera> old;
    std::lock_guard<std::mutex> g(GLock);
    auto& slot = Published()[name];
    old.swap(slot); // released after the lock
    slot = std::move(camera);
}

void WithdrawRunningCamera(const std::string& name, const IFFRunningCamera* camera)
{
    // Declared before the guard, so it is destroyed after the mutex is unlocked; a camera whose
    // destructor calls back into these functions would otherwise deadlock.
    std::shared_ptr<IFFRunningCamera> old;
    std::lock_guard<std::mutex> g(GLock);
    auto it = Published().find(name);
    if (it == Published().end() || it->second.get() != camera)
        return;
    old = std::move(it->second);
    Published().erase(it);
}

std::shared_ptr<IFFRunningCamera> FindRunningCamera(const std::string& name)
{
    std::lock_guard<std::mutex> g(GLock);
    auto it = Published().find(name);
    return it == Published().end() ? nullptr : it->second;
}

void SetRunningCameraOpener(TFFCameraOpener opener)
{
    std::lock_guard<std::mutex> g(GLock);
    GOpener = std::move(opener);
}

TFFCameraOpener RunningCameraOpener()
{
    std::lock_guard<std::mutex> g(GLock);
    // Returns a copy, so the caller runs the opener without holding the lock.
    return GOpener;
}

} // namespace orvel

/*
 * Sends one version request on a worker thread and turns the reply into values stored in the app
 * and at most one call on the start-up host. The worker's callback reaches this object through a
 * weak pointer to a shared cell holding its address, so a late reply is dropped.
 */
#include "client/ServerLink.h"

#include "client/ClientApp.h"
#include "core/net/HttpRequestThread.h"
#include "core/net/RestSettings.h"
#include "core/startup/VersionCheck.h"
#include "platform/base/DebugOut.h"
#include "platform/base/StartTrace.h"

#include <system_error>

namespace orvel {

namespace {
constexpr const char* kVersionPath = "/sys/checkVersion";
constexpr const char* kVersionQuery = "schoolid=0&flag=15";
} // namespace

TServerLink::TServerLink(TClientApp& app, IStartupHost* host) : FApp(app), FHost(host), FSelf(std::make_shared<TServerLink*>(this)) {}

// The cell is cleared as well as released, which covers a callback still holding a strong
// reference.
TServerLink::~TServerLink() { *FSelf = nullptr; }

void TServerLink::GetVersion()
{
    TraceStart("version request");
    std::weak_ptr<TServerLink*> self = FSelf;
    auto* worker = new THttpRequestThread(FApp.RestBaseUrl + kVersionPath, kVersionQuery, "Get",
                                          LoadRestSettings(FApp.AppPath), [self](THttpRequestThread& w) {
                                              if (auto alive = self.lock(); alive && *alive)
                                                  (*alive)->HandleResponse(w);
                                          });
    try {
        worker->Start();
    } catch (const std::system_error& e) {
        // Only a thread that could not be created is deleted here; after a successful Start this
        // method no longer touches the worker.
        delete worker;
        OutputDebug(std::string("version check not started: ") + e.what());
    }
}

void TServerLink::HandleResponse(THttpRequestThread& worker)
{
    TraceStart("version reply");
    const TVersionReply r = EvaluateVersionReply(worker.Command, worker.ResponseText, FApp.ClientVersion, FApp.ProgramFolder());
    // An unusable reply leaves the earlier values as they were.
    if (!r.Stored)
        return;
    FApp.ServerVersion = r.ServerVersion;
    FApp.MainUrl = r.MainUrl;
    if (!r.HasUrl)
        return;
    FApp.UpdateUrl = r.UpdateUrl;
    if (!FHost)
        return;
    // The host is called last, when the app already holds the reply's values.
    switch (r.Action) {
    case TStartupAction::ShowUrl:
        FHost->ShowUrl();
        break;
    case TStartupAction::ShowUpdatePrompt:
        FHost->ShowUpdatePrompt();
        break;
    case TStartupAction::RunUpdater:
        FHost->StartUpdater();
        break;
    case TStartupAction::None:
        break;
    }
}

} // namespace orvel

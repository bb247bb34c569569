// One signed REST request on a thread of its own.
//
// Created by: the server link object on the UI thread, with `new`, then Start().
// Threads: Execute runs on the worker's own (detached) thread; the response handler
// runs on the UI thread through UiDispatcher().Synchronize while the worker waits, so
// it may read the worker's public fields and touch UI state. After Start the worker
// owns itself: it deletes itself when Execute ends; nobody else may delete it (a worker
// that was never started is deleted by its creator).
//
// Execute: browser-like headers, the signature headers, GET of FUrl (+ "?" + FPostCmd
// when that is not empty). A body longer than 10 characters goes to the handler. When
// the server answers with HTTP status 401, exactly one more try with fresh signature
// headers; any other failure (another status, a transport error, an error thrown by the
// handler), and any failure of that second try, ends the request: the caller hears
// nothing, the debug channel gets one line (the command and the status or the error's
// words, never a secret). With a secret missing, or an address that is not https:// (the
// credential and signature never go out in clear), no request is made and one debug line
// names the setting at fault.
#pragma once

#include "core/net/RequestSigning.h"
#include "core/net/RestSettings.h"

#include <functional>
#include <memory>
#include <string>

namespace orvel {

class THttpClient;
class THttpRequestThread;

// The reply dispatcher; reads Command and ResponseText. UI thread.
using TResponseHandler = std::function<void(THttpRequestThread& worker)>;

class THttpRequestThread {
public:
    // AMethod: the method name; only "Get" sends anything.
    THttpRequestThread(const std::string& AUrl, const std::string& APostCmd, const std::string& AMethod,
                       TRestSettings settings, TResponseHandler handler);
    virtual ~THttpRequestThread();
    THttpRequestThread(const THttpRequestThread&) = delete;
    THttpRequestThread& operator=(const THttpRequestThread&) = delete;

    // Before Start: where timestamps and nonces come from (default: the system's).
    void SetSignSource(std::shared_ptr<ISignSource> source) { FSignSource = std::move(source); }

    // Runs Execute on a new detached thread; from here on the worker owns itself.
    // Throws std::system_error when no thread can be made (the caller still owns it).
    void Start();

    // Runs on the worker thread after the worker has been deleted (do not touch it).
    std::function<void()> OnTerminate;

    // Handed to the dispatcher (UI thread).
    std::string ResponseText;
    std::string Command;

protected:
    virtual void Execute();

private:
    enum class TTry { Delivered, Unauthorized, Failed };

    void Run();
    // False (with one debug line) when the settings forbid sending.
    bool MaySend() const;
    // One GET and its delivery; Unauthorized only for a 401 when another try may follow.
    TTry TryGetAndDeliver(const std::string& address, bool lastTry);
    void SetBrowserHeaders();
    void SetSignedHeaders(const std::string& P);
    void GetAndDeliver(const std::string& address);
    void DeliverResponse();

    std::string FUrl;
    std::string FPostCmd;
    std::string FMothed;
    std::string RespsonStr;
    std::unique_ptr<THttpClient> HttpClient;
    TRestSettings FSettings;
    TResponseHandler FHandler;
    std::shared_ptr<ISignSource> FSignSource;
};

} // namespace orvel

// The HTTPS client that both programs use, over libcurl (OpenSSL) and zlib.
//
// Created by: a REST worker (a fresh client per request) or the updater window (one
// long-lived client). One thread at a time calls Get; Abort may be called from any
// thread. Progress events run on the thread that called Get.
//
// Rules the callers rely on:
//  - https: TLS 1.2 only, client mode; the server certificate is verified against the
//    system's trusted roots (plus one optional extra CA file) and the requested host
//    name; a failed verification fails the request. Nothing turns verification off.
//  - http: plain, no TLS.
//  - Get yields the complete body or throws THttpError whose message contains the
//    reply's status line (for example "HTTP/1.1 401 Unauthorized") for statuses of 400
//    and above, or the transport error; never a partial body without an error.
//  - gzip and deflate replies arrive decoded, and are asked for, while decoding is on;
//    with it off no compression is asked for.
//  - A timeout (connection, silence, whole request) fails with TimedOut() set.
//  - Redirects are followed (at most 5); a request that began on https never follows
//    a redirect to plain http.
//  - HTTP/1.1 on the wire, so the status line in an error keeps its reason text.
//  - No proxy is used, whatever the environment says.
//  - SIGPIPE never ends the process (libcurl runs without signals and the process
//    ignores SIGPIPE from the first client on).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvel {

class THttpError : public std::runtime_error {
public:
    THttpError(const std::string& message, int status = 0) : std::runtime_error(message), FStatus(status) {}
    // HTTP status when the server answered with an error status, 0 for transport errors.
    int Status() const { return FStatus; }
    bool Aborted() const { return FAborted; }
    void SetAborted() { FAborted = true; }
    // The connection, the server's silence or the whole transfer took too long.
    bool TimedOut() const { return FTimedOut; }
    void SetTimedOut() { FTimedOut = true; }

private:
    int FStatus;
    bool FAborted = false;
    bool FTimedOut = false;
};

enum class TWorkMode { Read, Write };

class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Standard fields (User-Agent, Accept, Accept-Language, Accept-Encoding,
    // Accept-Charset, Content-Type, Connection, Cache-Control) and custom ones alike:
    // SetHeader replaces the value of an existing name (ASCII case-insensitive) in place
    // or appends it; AddHeader always appends.
    // A name or value holding CR or LF is refused with std::invalid_argument.
    void SetHeader(const std::string& name, const std::string& value);
    void AddHeader(const std::string& name, const std::string& value);
    void ClearHeaders();
    // Drops every header of this name (ASCII case-insensitive).
    void RemoveHeader(const std::string& name);
    const std::vector<std::pair<std::string, std::string>>& Headers() const { return FHeaders; }

    // Accept gzip/deflate and decode them (on by default).
    void SetDecompress(bool on) { FDecompress = on; }
    // Keep cookies the server sets and send them back on later requests of this client.
    void SetCookiesEnabled(bool on) { FCookies = on; }
    // One extra PEM file of trusted CAs, on top of the system's roots (empty: none).
    void SetExtraCAFile(const std::string& path) { FExtraCAFile = path; }
    // Gives up when the connection, TLS handshake included, is not made within this
    // time (0: libcurl's default).
    void SetConnectTimeoutMs(long ms) { FConnectTimeoutMs = ms; }
    // Gives up when, once connected, no byte of the reply arrives for this long
    // (0: wait as long as the server keeps the connection).
    void SetStallTimeoutMs(long ms) { FStallTimeoutMs = ms; }
    // Gives up when the whole request, connection included, takes longer (0: no limit).
    void SetTotalTimeoutMs(long ms) { FTotalTimeoutMs = ms; }

    // Blocking GET; the body goes to `out` as it arrives. Throws THttpError.
    // A caller that needs all-or-nothing writes `out` to a temporary place (the
    // updater) or uses the string form below.
    void Get(const std::string& url, std::ostream& out);
    // Blocking GET into memory; returns the complete body. Throws THttpError.
    std::string Get(const std::string& url);

    // The final reply of the transfer under way or last made (after redirects): its
    // status (0 before any) and the value of a header (ASCII case-insensitive name, the
    // first of that name; "" when absent). Valid from OnWorkBegin on; same thread as Get.
    int ReplyStatus() const;
    std::string ReplyHeader(const std::string& name) const;

    // Ends a transfer under way (or the next one that starts before Reset) with a
    // THttpError whose Aborted() is true. Any thread.
    void Abort();
    void ResetAbort();

    // Progress, on the thread that called Get. Begin comes with the first byte of the
    // final reply's body (or at its end when the body is empty), with the expected size
    // from Content-Length, or -1 when unknown or when the body arrives compressed (the
    // counts are of decoded bytes). Work counts the bytes handed to the caller so far in
    // this transfer, never decreasing. End follows every Begin, also when the transfer
    // fails. An exception thrown by a handler ends the transfer and comes out of Get.
    std::function<void(TWorkMode mode, int64_t expected)> OnWorkBegin;
    std::function<void(TWorkMode mode, int64_t transferred)> OnWork;
    std::function<void(TWorkMode mode)> OnWorkEnd;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    std::vector<std::pair<std::string, std::string>> FHeaders;
    bool FDecompress = true;
    bool FCookies = false;
    std::string FExtraCAFile;
    long FConnectTimeoutMs = 0;
    long FStallTimeoutMs = 0;
    long FTotalTimeoutMs = 0;
    std::atomic<bool> FAbort{false};
};

// The extra CA file named by "CAFile" in section "Setting" of appPath + "ver.ini"; a
// relative name is taken from appPath (which ends with a separator). Empty: none set.
std::string ReadCAFileSetting(const std::string& appPath);

} // namespace orvel

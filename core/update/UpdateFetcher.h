// One file of an update run fetched into place: a resumable download (its partial file
// in the state folder), up to TTransferLimits::Tries attempts with a growing wait
// between them, each asking only for what is still missing.
//
// Created by the updater's worker for each file and called on it; `waitCancelled` and
// `onProgress` run on the worker too.
#pragma once

#include "core/update/DownloadFile.h"
#include "core/update/UpdateRules.h"
#include "core/update/UpdateTransfer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvel {

// One fetch: what it is called (for messages), where from, and what it must be.
struct TFetchRequest {
    std::string Name;
    std::string Address;
    TTransferOptions Options;
    uint64_t MaxBytes = 0;        // more fails the transfer at once (0: no limit)
    std::optional<uint64_t> Size; // exactly this many bytes
    std::string Sha256;           // hex; empty: not checked
    std::string NotFoundText;     // shown when the server has no such file
    uint64_t SpaceNeeded = 0;     // bytes the rest of the run needs on disk (0: unknown)
    // Set: the download is resumable and kept here while incomplete.
    std::optional<std::filesystem::path> PartFile;
};

class TUpdateFetcher {
public:
    // `waitCancelled(ms)` waits up to ms and is true once the run is cancelled;
    // `onProgress(bytes)` learns the bytes of the file received so far, those kept
    // from an earlier attempt included.
    TUpdateFetcher(IUpdateTransfer& transfer, const TTransferLimits& limits, std::function<bool(int)> waitCancelled,
                   std::function<void(int64_t)> onProgress);

    // Fetches into `target`. Throws what ended the last attempt: a disk that is full
    // becomes a TUpdateError saying how much is needed.
    void Fetch(const TFetchRequest& fetch, const std::filesystem::path& target);
    // Attempts the last Fetch made (1 for the first).
    int Attempts() const { return FAttempts; }

private:
    void Attempt(const TFetchRequest& fetch, const std::filesystem::path& target);
    // Whether an attempt that failed so is worth another.
    static bool WorthAnother(const std::exception& e, bool resumed);

    IUpdateTransfer& FTransfer;
    TTransferLimits FLimits;
    std::function<bool(int)> FWaitCancelled;
    std::function<void(int64_t)> FOnProgress;
    int FAttempts = 0;
};

} // namespace orvel

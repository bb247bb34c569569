#include "core/update/UpdateFetcher.h"

#include "core/update/UpdateStateFolder.h"
#include "platform/base/DebugOut.h"

#include <cerrno>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace orvel {

TUpdateFetcher::TUpdateFetcher(IUpdateTransfer& transfer, const TTransferLimits& limits,
                               std::function<bool(int)> waitCancelled, std::function<void(int64_t)> onProgress)
    : FTransfer(transfer), FLimits(limits), FWaitCancelled(std::move(waitCancelled)),
      FOnProgress(std::move(onProgress))
{
}

void TUpdateFetcher::Fetch(const TFetchRequest& fetch, const fs::path& target)
{
    const int tries = fetch.PartFile && FLimits.Tries > 1 ? FLimits.Tries : 1;
    for (FAttempts = 1;; ++FAttempts) {
        bool resumed = false;
        try {
            resumed = fetch.PartFile && UsablePartialBytes({*fetch.PartFile, fetch.Address, fetch.Size.value_or(0),
                                                            fetch.Sha256}) > 0;
            Attempt(fetch, target);
            return;
        } catch (const std::exception& e) {
            if (FAttempts >= tries || !WorthAnother(e, resumed))
                throw;
            OutputDebug("orveldw: " + fetch.Address + ", attempt " + std::to_string(FAttempts) + " of " +
                        std::to_string(tries) + " failed: " + e.what());
        }
        // A link that just dropped often needs a moment; each wait is longer.
        if (FWaitCancelled(FLimits.RetryWaitMs * FAttempts))
            throw TTransferError(TTransferError::TKind::Aborted, "cancelled");
    }
}

bool TUpdateFetcher::WorthAnother(const std::exception& e, bool resumed)
{
    if (auto* t = dynamic_cast<const TTransferError*>(&e)) {
        using K = TTransferError::TKind;
        return t->Kind() == K::Other || t->Kind() == K::TimedOut || t->Kind() == K::RangeRefused;
    }
    // A resumed file that does not check out may have been spoilt before; whole once more.
    if (auto* u = dynamic_cast<const TUpdateError*>(&e))
        return resumed && u->Kind() == TUpdateError::TKind::DigestMismatch;
    return false;
}

void TUpdateFetcher::Attempt(const TFetchRequest& fetch, const fs::path& target)
{
    std::unique_ptr<TDownloadFile> file;
    try {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (fetch.PartFile)
            file = std::make_unique<TDownloadFile>(
                target, TPartialDownload{*fetch.PartFile, fetch.Address, fetch.Size.value_or(0), fetch.Sha256});
        else
            file = std::make_unique<TDownloadFile>(target);
        TTransferOptions options = fetch.Options;
        options.ExpectedSize = fetch.Size;
        options.ResumeFrom = file->ResumeFrom();
        options.IfRange = file->Validator();
        uint64_t offset = 0;
        options.OnReply = [&](const TTransferReply& reply) {
            file->BeginBody(reply.Offset, reply.Validator);
            offset = reply.Offset;
            if (offset > 0)
                OutputDebug("orveldw: " + fetch.Name + " continues from byte " + std::to_string(offset));
        };
        auto onWork = [&](int64_t received) {
            const uint64_t got = offset + (received < 0 ? 0 : static_cast<uint64_t>(received));
            if (fetch.Size && got > *fetch.Size)
                throw TTransferError(TTransferError::TKind::WrongSize, fetch.Name + " is longer than the manifest's " +
                                                                           std::to_string(*fetch.Size) + " bytes");
            if (fetch.MaxBytes > 0 && got > fetch.MaxBytes)
                throw TUpdateError(fetch.Name + " is longer than " + std::to_string(fetch.MaxBytes) + " bytes",
                                   UpdateText::BadManifest);
            if (FOnProgress)
                FOnProgress(static_cast<int64_t>(got));
        };
        FTransfer.Get(fetch.Address, file->Stream(), onWork, options);
        file->Commit(fetch.Sha256, fetch.Size);
    } catch (const std::exception& e) {
        const int writeError = file ? file->WriteError() : 0;
        const uint64_t got = file ? file->Size() : 0;
        // Bytes of a file that is not the one the manifest lists are of no later use; nor
        // is a beginning whose rest the server refused: asked for again, the same rest
        // would be refused in every later attempt and run, so the file starts whole.
        using K = TTransferError::TKind;
        if (auto* t = dynamic_cast<const TTransferError*>(&e);
            file && t && (t->Kind() == K::WrongSize || t->Kind() == K::NotFound || t->Kind() == K::RangeRefused))
            file->DropPartial();
        if (writeError != ENOSPC && writeError != EDQUOT)
            throw;
        // A full disk troubles the whole desktop: what was received goes, and the free
        // figure is what is left without it.
        file->DropPartial();
        file.reset();
        // The transfer only knows it could not store the body; say why.
        const uint64_t needed = fetch.SpaceNeeded > 0 ? fetch.SpaceNeeded : got + kUpdateSpaceReserve;
        const uint64_t available = FreeBytes(target.parent_path()).value_or(0);
        throw TUpdateError(NoSpaceMessage(target.parent_path().string(), needed, available) + " (" + e.what() + ")",
                           UpdateText::NoSpace(needed, available));
    }
}

} // namespace orvel

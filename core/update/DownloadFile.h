// Downloads that appear under their real name only when complete and checked.
//
// Called on the updater's worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace orvel {

// A file being downloaded: written to a hidden temporary file beside the target, with
// its SHA-256 computed on the way (no second read), and renamed over the target by
// Commit. Destroyed without a commit, it removes the temporary file, so no half file
// ever stands under the real name.
class TDownloadFile {
public:
    // Creates the temporary file. Throws TUpdateError when it cannot.
    explicit TDownloadFile(std::filesystem::path target);
    ~TDownloadFile();
    TDownloadFile(const TDownloadFile&) = delete;
    TDownloadFile& operator=(const TDownloadFile&) = delete;

    std::ostream& Stream();
    const std::filesystem::path& TempPath() const { return FTemp; }
    // errno of the first write that failed (ENOSPC: the disk is full), 0 when none did.
    int WriteError() const;
    // Bytes written so far.
    uint64_t Size() const;
    // Flushes, checks the size and the SHA-256 (hex, any case) when given, and renames
    // into place. Throws TUpdateError on a write error, TTransferError (WrongSize) on a
    // size that differs, TUpdateError on a digest that does not match.
    void Commit(const std::string& expectedSha256 = {}, std::optional<uint64_t> expectedSize = std::nullopt);

private:
    class TBuf;
    std::filesystem::path FTarget;
    std::filesystem::path FTemp;
    std::unique_ptr<TBuf> FBuf;
    std::unique_ptr<std::ostream> FStream;
    bool FCommitted = false;
};

// Lower-case hex SHA-256 of a file. Throws TUpdateError when it cannot be read.
std::string Sha256File(const std::filesystem::path& file);

} // namespace orvel

// Downloads that appear under their real name only when complete and checked, and that
// a later attempt (in the same run or the next) can continue where one stopped.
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

class THashingWriter;

// What a resumable download must turn out to be, and where what it received is kept
// until it is complete: PartFile, with its record PartFile + ".meta" (the address, the
// size, the SHA-256 and the server's validator) beside it, in the updater's state folder.
struct TPartialDownload {
    std::filesystem::path PartFile;
    std::string Address;
    uint64_t Size = 0;
    std::string Sha256; // hex, any case; "" when the manifest gives none
};

// Where the partial download of the update folder's file `relPath` is kept below
// `partialDir`: a name made from the path, so one file has one partial file.
std::filesystem::path PartFileFor(const std::filesystem::path& partialDir, const std::string& relPath);

// The record's file beside a partial download.
std::filesystem::path PartRecordPath(const std::filesystem::path& partFile);

// Bytes a later attempt can continue from: the partial file's length when its record
// names the same address, size, SHA-256 and a validator, and it is shorter than the
// size; otherwise 0, and a partial file and record that do not fit are removed.
uint64_t UsablePartialBytes(const TPartialDownload& partial);

// A file being downloaded, with its SHA-256 computed on the way (no second read), and
// renamed over the target by Commit.
// Plain: written to a hidden temporary file beside the target, removed when destroyed
// without a commit, so no half file ever stands under the real name.
// Resumable: written to the partial file, which stays (with its record) when destroyed
// without a commit once the server named a validator, for a later attempt to continue.
class TDownloadFile {
public:
    // Creates the temporary file. Throws TUpdateError when it cannot.
    explicit TDownloadFile(std::filesystem::path target);
    // Opens the partial file (continuing it when UsablePartialBytes allows). Throws
    // TUpdateError when it cannot. `partial.PartFile` must be on the target's file system.
    TDownloadFile(std::filesystem::path target, TPartialDownload partial);
    ~TDownloadFile();
    TDownloadFile(const TDownloadFile&) = delete;
    TDownloadFile& operator=(const TDownloadFile&) = delete;

    // Where the transfer should start (0: the whole file) and the validator to send
    // with it (If-Range).
    uint64_t ResumeFrom() const { return FResumeFrom; }
    const std::string& Validator() const { return FValidator; }
    // Before the body's first byte: the body starts at `offset` (ResumeFrom, or 0 for
    // the whole file), and the file now has `validator`. The record is written before
    // any byte, so a kill at any point leaves a partial file its record describes.
    // Throws TTransferError (RangeRefused) when the rest belongs to a file with another
    // validator; what was received is then dropped.
    void BeginBody(uint64_t offset, const std::string& validator);

    std::ostream& Stream();
    const std::filesystem::path& TempPath() const { return FTemp; }
    // errno of the first write that failed (ENOSPC: the disk is full), 0 when none did.
    int WriteError() const;
    // Bytes of the file so far, those continued from an earlier attempt included.
    uint64_t Size() const;
    // Flushes, checks the size and the SHA-256 (hex, any case) when given, and renames
    // into place. Throws TUpdateError on a write error, TTransferError (WrongSize) on a
    // size that differs, TUpdateError (DigestMismatch) on a digest that does not match;
    // a resumable download's partial file is dropped on any of these.
    void Commit(const std::string& expectedSha256 = {}, std::optional<uint64_t> expectedSize = std::nullopt);

    // What was received goes with the object, never kept for a later attempt.
    void DropPartial();

private:
    void Open(int fd);
    void WriteRecord();

    std::filesystem::path FTarget;
    std::filesystem::path FTemp;
    std::optional<TPartialDownload> FPartial;
    uint64_t FResumeFrom = 0;
    std::string FValidator;
    bool FKeep = false; // a resumable download whose record is written
    std::unique_ptr<THashingWriter> FBuf;
    std::unique_ptr<std::ostream> FStream;
    bool FCommitted = false;
};

// Lower-case hex SHA-256 of a file. Throws TUpdateError when it cannot be read.
std::string Sha256File(const std::filesystem::path& file);

} // namespace orvel

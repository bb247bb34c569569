/*
 * Bytes of a download go through a hashing stream buffer into a temporary or partial file, which
 * takes the real name by a rename once the size and digest given to Commit have been compared. A
 * resumable download has a text record beside its partial file saying which address, size, digest
 * and validator the bytes belong to; the constructor reads it to find the offset, and BeginBody
 * replaces it. The order is constructor, BeginBody, writes to Stream, Commit. FKeep and FCommitted
 * carry the outcome to the destructor, which removes what cannot be continued.
 */
#include "core/update/DownloadFile.h"

#include "core/update/FileOps.h"
#include "core/update/HashingWriter.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateTransfer.h"
#include "platform/base/AsciiText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace orvel {

namespace {

// The record of a partial download: one value a line, in this order.
struct TPartRecord {
    std::string Address;
    uint64_t Size = 0;
    std::string Sha256;
    std::string Validator;
};

std::optional<TPartRecord> ReadRecord(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    TPartRecord r;
    std::string size;
    // The digits are checked first because stoull alone would accept "-1" or "12abc". A missing
    // line makes the whole record count as absent.
    if (!std::getline(in, r.Address) || !std::getline(in, size) || !std::getline(in, r.Sha256) ||
        !std::getline(in, r.Validator) || size.empty() || size.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    r.Size = std::stoull(size);
    return r;
}

// An empty validator never fits: without one the server cannot be asked whether the rest still
// belongs to the same file.
bool Fits(const TPartRecord& r, const TPartialDownload& p)
{
    return r.Address == p.Address && r.Size == p.Size && ToLowerAscii(r.Sha256) == ToLowerAscii(p.Sha256) &&
           !r.Validator.empty();
}

// A value that cannot go on one line of the record cannot be kept there.
bool OneLine(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

} // namespace

fs::path PartFileFor(const fs::path& partialDir, const std::string& relPath)
{
    // Hashing the path gives a flat name of 32 hex digits plus ".part", so a path with slashes
    // needs no subfolders here.
    TDigest ctx = NewSha256();
    EVP_DigestUpdate(ctx.get(), relPath.data(), relPath.size());
    return partialDir / (FinalHex(ctx.get()).substr(0, 32) + ".part");
}

fs::path PartRecordPath(const fs::path& partFile)
{
    fs::path p = partFile;
    // Appends to the name itself, so "x.part" becomes "x.part.meta"; the / operator would make a
    // path below it.
    p += ".meta";
    return p;
}

uint64_t UsablePartialBytes(const TPartialDownload& partial)
{
    const auto record = ReadRecord(PartRecordPath(partial.PartFile));
    const auto st = Lstat(partial.PartFile);
    // With a Size of 1000, a regular file of 400 bytes gives 400, while one of 0 or 1000 bytes
    // gives 0 and is removed with its record. Lstat does not follow links, so a symbolic link is
    // not taken for a partial file.
    if (record && st && S_ISREG(st->st_mode) && Fits(*record, partial) && st->st_size > 0 &&
        static_cast<uint64_t>(st->st_size) < partial.Size)
        return static_cast<uint64_t>(st->st_size);
    std::error_code ec;
    fs::remove(partial.PartFile, ec);
    fs::remove(PartRecordPath(partial.PartFile), ec);
    return 0;
}

TDownloadFile::TDownloadFile(fs::path target) : FTarget(std::move(target))
{
    int fd = -1;
    FTemp = CreateTempBeside(FTarget, fd);
    Open(fd);
}

TDownloadFile::TDownloadFile(fs::path target, TPartialDownload partial)
    : FTarget(std::move(target)), FTemp(partial.PartFile), FPartial(std::move(partial))
{
    // Must run before the open below: it removes a partial file that does not fit, so that O_CREAT
    // then starts an empty one.
    FResumeFrom = UsablePartialBytes(*FPartial);
    if (FResumeFrom > 0) {
        FValidator = ReadRecord(PartRecordPath(FTemp))->Validator;
        FKeep = true; // what is there stays for a later attempt, whatever this one does
    }
    // There is no O_TRUNC, since the bytes to continue from must survive the open. O_NOFOLLOW
    // makes it fail on a symbolic link.
    int fd = ::open(FTemp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw TUpdateError(Errno("cannot open " + FTemp.string()));
    Open(fd);
}

void TDownloadFile::Open(int fd)
{
    // The file is created 0600; a finished download gets the usual mode.
    ::fchmod(fd, 0644);
    FBuf = std::make_unique<THashingWriter>(fd);
    FStream = std::make_unique<std::ostream>(FBuf.get());
}

TDownloadFile::~TDownloadFile()
{
    if (FCommitted)
        return;
    // What is buffered reaches the file first: a partial file is kept whole.
    FStream.reset();
    FBuf.reset();
    std::error_code ec;
    if (!FKeep) {
        fs::remove(FTemp, ec);
        if (FPartial)
            fs::remove(PartRecordPath(FTemp), ec);
    }
}

void TDownloadFile::BeginBody(uint64_t offset, const std::string& validator)
{
    if (!FPartial) {
        if (offset > 0)
            throw TTransferError(TTransferError::TKind::RangeRefused, "a part of " + FTarget.filename().string() +
                                                                          " came, the whole file was asked for");
        return;
    }
    // A resume from 400 is accepted only if the body starts at 400 and the validator is unchanged;
    // otherwise bytes of two different files would be joined.
    if (offset > 0 && (offset != FResumeFrom || validator != FValidator)) {
        DropPartial();
        throw TTransferError(TTransferError::TKind::RangeRefused,
                             "the rest of " + FTarget.filename().string() + " belongs to a changed file");
    }
    // Offset 0 also comes when a resume was wanted but the whole file is sent, so the buffer
    // starts over instead of appending.
    if (offset == 0)
        FBuf->Restart();
    else
        FBuf->Continue(offset);
    FValidator = validator;
    // The record is read back line by line, so a line break inside a value would shift every value
    // after it.
    if (FValidator.empty() || !OneLine(FValidator) || !OneLine(FPartial->Address)) {
        // Nothing to ask a later attempt's rest with: this attempt's bytes go with it.
        FKeep = false;
        std::error_code ec;
        fs::remove(PartRecordPath(FTemp), ec);
        return;
    }
    // FKeep is set only after the record is written: if that throws on a fresh download, the
    // destructor still removes the file that has no record.
    WriteRecord();
    FKeep = true;
}

void TDownloadFile::WriteRecord()
{
    // Written beside the record and renamed over it, so a reader finds either the old record or
    // the new one, never half of one.
    const fs::path record = PartRecordPath(FTemp);
    int fd = -1;
    const fs::path temp = CreateTempBeside(record, fd);
    std::ostringstream text;
    text << FPartial->Address << "\n" << FPartial->Size << "\n" << FPartial->Sha256 << "\n" << FValidator << "\n";
    const std::string s = text.str();
    const bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), record.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw TUpdateError(Errno("cannot write " + record.string()));
    }
}

void TDownloadFile::DropPartial()
{
    // Only the record goes now; the data file follows in the destructor. If the process ends in
    // between, UsablePartialBytes finds no record and discards the file.
    FKeep = false;
    std::error_code ec;
    fs::remove(PartRecordPath(FTemp), ec);
}

std::ostream& TDownloadFile::Stream() { return *FStream; }

uint64_t TDownloadFile::Size() const { return FBuf->Size(); }

int TDownloadFile::WriteError() const { return FBuf ? FBuf->WriteError() : 0; }

void TDownloadFile::Commit(const std::string& expectedSha256, std::optional<uint64_t> expectedSize)
{
    FStream->flush();
    const bool written = static_cast<bool>(*FStream) && !FBuf->Failed();
    // Close stands first in the condition so that it runs even when an earlier write has failed.
    if (!FBuf->Close() || !written)
        throw TUpdateError("cannot write " + FTemp.string());
    // A file that is not what the manifest says is never continued.
    if (expectedSize && FBuf->Size() != *expectedSize) {
        DropPartial();
        throw TTransferError(TTransferError::TKind::WrongSize,
                             FTarget.filename().string() + " has " + std::to_string(FBuf->Size()) +
                                 " bytes, the manifest says " + std::to_string(*expectedSize));
    }
    // An empty expected digest skips this check. The computed one is lower case, so only the
    // expected one is converted.
    if (!expectedSha256.empty() && ToLowerAscii(expectedSha256) != FBuf->Digest()) {
        DropPartial();
        throw TUpdateError(TUpdateError::TKind::DigestMismatch,
                           "SHA-256 of " + FTarget.filename().string() + " does not match the manifest");
    }
    std::error_code ec;
    // Replaces an existing target in one step. If it fails, FCommitted stays false and the
    // destructor decides by FKeep what remains.
    fs::rename(FTemp, FTarget, ec);
    if (ec)
        throw TUpdateError("cannot store " + FTarget.string() + ": " + ec.message());
    FCommitted = true;
    // The record goes last, as the partial file no longer exists under its old name; a failure
    // here is ignored because the download is already in place.
    if (FPartial)
        fs::remove(PartRecordPath(FTemp), ec);
}

std::string Sha256File(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw TUpdateError("cannot read " + file.string());
    TDigest ctx = NewSha256();
    std::vector<char> buf(256 * 1024);
    while (in) {
        // The last read usually comes up short and sets the fail state, yet gcount still tells
        // what arrived: a file of 300 KiB is hashed as 256 and then 44.
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    // Reaching the end also stops the loop, so only bad() tells a real read error from it.
    if (in.bad())
        throw TUpdateError("cannot read " + file.string());
    return FinalHex(ctx.get());
}

} // namespace orvel

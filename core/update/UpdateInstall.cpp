#include "core/update/UpdateInstall.h"

#include "platform/base/AsciiText.h"
#include "core/update/UpdateRules.h"
#include "core/update/UpdateTransfer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace orvel {

namespace {

// A fresh, exclusive temporary name beside `target`.
fs::path CreateTempBeside(const fs::path& target, int& fdOut)
{
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".orvel-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        throw TUpdateError("cannot create a temporary file beside " + target.string() + ": " + std::strerror(errno));
    fdOut = fd;
    return fs::path(buf.data());
}

std::string Hex(const unsigned char* md, unsigned int len)
{
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

using TDigest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

TDigest NewSha256()
{
    TDigest ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw TUpdateError("SHA-256 is not available");
    return ctx;
}

std::string FinalHex(EVP_MD_CTX* ctx)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return Hex(md, len);
}

} // namespace

// Buffers the body and has it hashed and written to the temporary file's descriptor. A
// body larger than one buffer is hashed and written on a thread of its own while the next
// buffer fills, so the transfer's thread only copies (hashing 200 MB alone takes ~0.17 s
// of one core). A smaller body is handled at the end, on the caller's thread.
class TDownloadFile::TBuf final : public std::streambuf {
public:
    explicit TBuf(int fd) : FFd(fd), FDigest(NewSha256())
    {
        for (int i = 0; i < kBuffers; ++i) {
            FBuffers[i].resize(kBufferSize);
            FFree.push_back(i);
        }
        TakeFreeBuffer();
    }
    ~TBuf() override { Close(); }

    uint64_t Size() const { return FAccepted + static_cast<uint64_t>(pptr() - pbase()); }
    bool Failed() const { return FFailed.load(); }
    int WriteError() const { return FErrno.load(); }
    // Once closed.
    std::string Digest() { return FinalHex(FDigest.get()); }
    // Hands over what is buffered, waits for it to be written and closes the descriptor;
    // false when a write or the close failed.
    bool Close()
    {
        if (FFd < 0)
            return !FFailed;
        HandOver(/*mayStartWorker=*/false);
        StopWorker();
        if (::close(FFd) != 0) {
            int expected = 0;
            FErrno.compare_exchange_strong(expected, errno);
            FFailed = true;
        }
        FFd = -1;
        return !FFailed;
    }

protected:
    int_type overflow(int_type ch) override
    {
        if (!HandOver(/*mayStartWorker=*/true))
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    int sync() override
    {
        if (FFd < 0)
            return FFailed ? -1 : 0;
        HandOver(/*mayStartWorker=*/false);
        std::unique_lock<std::mutex> g(FLock);
        FChanged.wait(g, [this] { return FFull.empty() && !FBusy; });
        return FFailed ? -1 : 0;
    }

private:
    static constexpr size_t kBufferSize = 256 * 1024;
    static constexpr int kBuffers = 4;

    void TakeFreeBuffer()
    {
        std::unique_lock<std::mutex> g(FLock);
        FChanged.wait(g, [this] { return !FFree.empty(); });
        FCurrent = FFree.front();
        FFree.pop_front();
        char* p = FBuffers[FCurrent].data();
        setp(p, p + kBufferSize);
    }

    // Passes the filled part of the current buffer on; false once anything has failed. Only
    // a full buffer starts the worker: what is handed over at the end of a small body is
    // done at once.
    bool HandOver(bool mayStartWorker)
    {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        FAccepted += n;
        if (!FWorker.joinable() && mayStartWorker && n > 0) {
            try {
                FWorker = std::thread([this] { Work(); });
            } catch (const std::system_error&) {
                // No thread to be had: the caller's thread does the work.
            }
        }
        if (!FWorker.joinable()) {
            if (n > 0)
                Process(pbase(), n);
            setp(pbase(), pbase() + kBufferSize);
            return !FFailed;
        }
        if (n > 0) {
            {
                std::lock_guard<std::mutex> g(FLock);
                FFull.emplace_back(FCurrent, n);
            }
            FChanged.notify_all();
            TakeFreeBuffer();
        } else {
            setp(pbase(), pbase() + kBufferSize);
        }
        return !FFailed;
    }

    void Work()
    {
        std::unique_lock<std::mutex> g(FLock);
        for (;;) {
            FChanged.wait(g, [this] { return !FFull.empty() || FStop; });
            if (FFull.empty())
                return;
            const auto [index, n] = FFull.front();
            FFull.pop_front();
            FBusy = true;
            g.unlock();
            Process(FBuffers[index].data(), n);
            g.lock();
            FBusy = false;
            FFree.push_back(index);
            FChanged.notify_all();
        }
    }

    void StopWorker()
    {
        if (!FWorker.joinable())
            return;
        {
            std::lock_guard<std::mutex> g(FLock);
            FStop = true;
        }
        FChanged.notify_all();
        FWorker.join();
    }

    // Hashes and writes one piece; after a failure pieces are only counted.
    void Process(const char* p, size_t n)
    {
        if (FFailed)
            return;
        EVP_DigestUpdate(FDigest.get(), p, n);
        while (n > 0) {
            ssize_t w = ::write(FFd, p, n);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                FErrno = errno;
                FFailed = true;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    int FFd;
    TDigest FDigest;
    std::array<std::vector<char>, kBuffers> FBuffers;
    int FCurrent = 0;
    uint64_t FAccepted = 0; // bytes handed over
    std::atomic<bool> FFailed{false};
    std::atomic<int> FErrno{0};

    std::thread FWorker;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<int> FFree;
    std::deque<std::pair<int, size_t>> FFull;
    bool FBusy = false; // the worker is at a piece
    bool FStop = false;
};

TDownloadFile::TDownloadFile(fs::path target) : FTarget(std::move(target))
{
    int fd = -1;
    FTemp = CreateTempBeside(FTarget, fd);
    // mkostemp creates the file 0600; a finished download gets the usual mode.
    ::fchmod(fd, 0644);
    FBuf = std::make_unique<TBuf>(fd);
    FStream = std::make_unique<std::ostream>(FBuf.get());
}

TDownloadFile::~TDownloadFile()
{
    if (!FCommitted) {
        FStream.reset();
        FBuf.reset();
        std::error_code ec;
        fs::remove(FTemp, ec);
    }
}

std::ostream& TDownloadFile::Stream() { return *FStream; }

uint64_t TDownloadFile::Size() const { return FBuf->Size(); }

int TDownloadFile::WriteError() const { return FBuf ? FBuf->WriteError() : 0; }

void TDownloadFile::Commit(const std::string& expectedSha256, std::optional<uint64_t> expectedSize)
{
    FStream->flush();
    const bool written = static_cast<bool>(*FStream) && !FBuf->Failed();
    if (!FBuf->Close() || !written)
        throw TUpdateError("cannot write " + FTemp.string());
    if (expectedSize && FBuf->Size() != *expectedSize)
        throw TTransferError(TTransferError::TKind::WrongSize,
                             FTarget.filename().string() + " has " + std::to_string(FBuf->Size()) +
                                 " bytes, the manifest says " + std::to_string(*expectedSize));
    if (!expectedSha256.empty() && ToLowerAscii(expectedSha256) != FBuf->Digest())
        throw TUpdateError("SHA-256 of " + FTarget.filename().string() + " does not match the manifest");
    std::error_code ec;
    fs::rename(FTemp, FTarget, ec);
    if (ec)
        throw TUpdateError("cannot store " + FTarget.string() + ": " + ec.message());
    FCommitted = true;
}

std::string Sha256File(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw TUpdateError("cannot read " + file.string());
    TDigest ctx = NewSha256();
    std::vector<char> buf(256 * 1024);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad())
        throw TUpdateError("cannot read " + file.string());
    return FinalHex(ctx.get());
}

// ---- the run's state folder and lock ----------------------------------------------------

std::optional<uint64_t> FreeBytes(const fs::path& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

fs::path PrepareStateFolder(const fs::path& updateDir)
{
    const fs::path state = updateDir / kStateFolderName;
    if (::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST)
        throw TUpdateError("cannot create " + state.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw TUpdateError(state.string() + " is not a folder");
    return state;
}

bool TRunLock::TryTake(const fs::path& lockFile)
{
    Release();
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw TUpdateError("cannot open " + lockFile.string() + ": " + std::strerror(errno));
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return false;
        throw TUpdateError("cannot lock " + lockFile.string() + ": " + std::strerror(err));
    }
    FFd = fd;
    return true;
}

void TRunLock::Release()
{
    int fd = FFd.exchange(-1);
    if (fd >= 0)
        ::close(fd); // ends the flock
}

// ---- install with undo ---------------------------------------------------------------

namespace {

constexpr const char* kJournalName = "install.journal";
constexpr const char* kBackupName = "backup";
// ver.ini as it was before the install recorded the new version.
constexpr const char* kSavedVersionName = "ver.ini.saved";

// Journal lines, each written before its change:
//   "D <path>"  a folder is about to be created
//   "B <path>"  the file there is about to move to the backup (and be replaced)
//   "A <path>"  a file is about to be added where there was none
//   "V saved"   ver.ini is about to get the new version; its old content is in the
//               state folder ("V absent": there was no ver.ini)
// Paths are relative to the program folder, with "/".
constexpr char kMadeFolder = 'D';
constexpr char kBackedUp = 'B';
constexpr char kAdded = 'A';
constexpr char kVersion = 'V';
constexpr const char* kVersionSaved = "saved";
constexpr const char* kVersionAbsent = "absent";

// ver.ini and the update folder belong to the updater: no install step touches them.
bool IsUpdatersOwn(const std::string& rel)
{
    const std::string first = rel.substr(0, rel.find('/'));
    return EqualsNoCaseAscii(rel, kVersionFileName) || EqualsNoCaseAscii(first, kUpdateFolderName);
}

bool IsSafeRelative(const std::string& rel)
{
    if (rel.empty() || rel[0] == '/' || rel.find('\n') != std::string::npos || rel.find('\0') != std::string::npos)
        return false;
    for (const auto& part : fs::path(rel))
        if (part == ".." || part == ".")
            return false;
    return true;
}

// lstat: the entry itself, never what a symlink points to. nullopt when absent.
std::optional<struct stat> Lstat(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Renames without replacing anything that stands at `to`.
bool RenameNoReplace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: the caller has just seen `to` absent.
    if (Lstat(to)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// A folder descriptor, closed with the object.
class TDirFd {
public:
    explicit TDirFd(int fd = -1) : FFd(fd) {}
    ~TDirFd()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TDirFd(TDirFd&& o) noexcept : FFd(std::exchange(o.FFd, -1)) {}
    TDirFd& operator=(TDirFd&& o) noexcept
    {
        std::swap(FFd, o.FFd);
        return *this;
    }
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }

private:
    int FFd;
};

// The folder that holds `rel` below `root`, opened one part at a time without following
// a symbolic link (ELOOP or ENOTDIR in errno when a part is one, ENOENT when missing).
// `leaf` gets the last part.
TDirFd OpenParentNoFollow(const fs::path& root, const std::string& rel, std::string& leaf)
{
    TDirFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid())
        return dir;
    size_t start = 0;
    for (size_t slash = rel.find('/'); slash != std::string::npos; start = slash + 1, slash = rel.find('/', start)) {
        const std::string part = rel.substr(start, slash - start);
        TDirFd next(::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid())
            return next;
        dir = std::move(next);
    }
    leaf = rel.substr(start);
    return dir;
}

std::string NoFollowError(const std::string& rel)
{
    if (errno == ELOOP || errno == ENOTDIR)
        return " " + rel + ": a folder on the way is a symbolic link (not followed)";
    return Errno(" " + rel);
}

// Copies `file` to `to` (through a temporary file renamed into place, with the same
// permissions, on disk before it counts); false when `file` does not exist.
bool SaveCopy(const fs::path& file, const fs::path& to)
{
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (errno == ENOENT)
            return false;
        throw TUpdateError(Errno("cannot read " + file.string()));
    }
    struct stat st {};
    ::fstat(in, &st);
    int out = -1;
    fs::path temp;
    try {
        temp = CreateTempBeside(to, out);
    } catch (...) {
        ::close(in);
        throw;
    }
    ::fchmod(out, st.st_mode & 07777);
    int err = 0;
    char buf[64 * 1024];
    while (err == 0) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        for (ssize_t done = 0; err == 0 && done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR)
                err = errno;
            else if (w > 0)
                done += w;
        }
    }
    if (err == 0 && ::fsync(out) != 0)
        err = errno;
    ::close(in);
    if (::close(out) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), to.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        throw TUpdateError("cannot save a copy of " + file.string() + ": " + std::strerror(err));
    }
    return true;
}

class TJournal {
public:
    explicit TJournal(const fs::path& file) : FFile(file)
    {
        FFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
        if (FFd < 0)
            throw TUpdateError(Errno("cannot create " + file.string()));
    }
    ~TJournal() { Close(); }
    void Close()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }
    void Add(char kind, const std::string& rel)
    {
        std::string line = std::string(1, kind) + " " + rel + "\n";
        // One write of a short line: a kill leaves it whole or absent (a torn last line
        // is ignored by the recovery, and its change was never made).
        if (::write(FFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw TUpdateError(Errno("cannot write " + FFile.string()));
    }

private:
    fs::path FFile;
    int FFd = -1;
};

// The files below `source`, as relative paths with "/", in path order.
std::vector<std::string> ListSourceFiles(const fs::path& source)
{
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(source, ec), end;
    if (ec)
        throw TUpdateError("cannot list " + source.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec)
            throw TUpdateError("cannot list " + source.string() + ": " + ec.message());
        fs::file_status st = it->symlink_status(ec);
        if (ec)
            throw TUpdateError("cannot read " + it->path().string() + ": " + ec.message());
        if (fs::is_directory(st))
            continue;
        std::string rel = it->path().lexically_relative(source).generic_string();
        if (!fs::is_regular_file(st) || !IsSafeRelative(rel))
            throw TUpdateError("the update folder holds " + it->path().string() + ", which is not a plain file");
        if (IsUpdatersOwn(rel))
            throw TUpdateError("the update holds " + rel + ", which belongs to the updater; nothing is installed");
        files.push_back(rel);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The folders on the way to `rel` ("a", "a/b" for "a/b/c").
std::vector<std::string> ParentFolders(const std::string& rel)
{
    std::vector<std::string> out;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        out.push_back(rel.substr(0, slash));
    return out;
}

// Where an install keeps its journal, the files it moved aside and the old ver.ini.
struct TInstallPaths {
    TInstallPaths(const fs::path& target, const fs::path& workDir)
        : Target(target), JournalFile(workDir / kJournalName), Backup(workDir / kBackupName),
          SavedVersion(workDir / kSavedVersionName)
    {
    }
    fs::path Target;
    fs::path JournalFile;
    fs::path Backup;
    fs::path SavedVersion;
};

// Nothing changes before every folder on the way has been looked at: one that is a
// symbolic link would carry the update outside the program folder.
void CheckNoLinkedFolders(const std::vector<std::string>& files, const fs::path& target)
{
    std::set<std::string> checked;
    for (const std::string& rel : files) {
        for (const std::string& folder : ParentFolders(rel)) {
            if (!checked.insert(folder).second)
                continue;
            auto st = Lstat(target / folder);
            if (st && S_ISLNK(st->st_mode))
                throw TUpdateError("the folder " + folder + " in the program folder is a symbolic link; the update "
                                   "does not follow it");
        }
    }
}

// One install's steps, each written to the journal before its change.
class TInstall {
public:
    TInstall(const fs::path& source, const fs::path& target, const fs::path& workDir, const TInstallControl& control)
        : FSource(source), FWorkDir(workDir), FPaths(target, workDir), FControl(control)
    {
    }
    const TInstallPaths& Paths() const { return FPaths; }

    void PrepareFolders()
    {
        std::error_code ec;
        fs::create_directories(FWorkDir, ec);
        fs::remove_all(FPaths.Backup, ec); // left by an earlier install that had finished
        fs::remove(FPaths.SavedVersion, ec);
        fs::create_directories(FPaths.Target, ec);
        if (!fs::is_directory(FPaths.Target))
            throw TUpdateError("the program folder " + FPaths.Target.string() + " cannot be made");
    }

    // A cancel asked for: the changes so far are undone.
    bool UndoIfCancelled(TJournal& journal)
    {
        if (!(FControl.Cancel && FControl.Cancel->load()))
            return false;
        journal.Close();
        Undo();
        return true;
    }

    void InstallFile(TJournal& journal, size_t i, const std::string& rel)
    {
        Step(i, TInstallStep::BeforeBackup);
        MakeParentFolders(journal, rel);
        const fs::path to = FPaths.Target / rel;
        const fs::path from = FSource / rel;
        auto old = Lstat(to);
        if (old && S_ISDIR(old->st_mode))
            throw TUpdateError("a folder stands where " + rel + " goes");
        if (old) {
            journal.Add(kBackedUp, rel);
            const fs::path saved = FPaths.Backup / rel;
            std::error_code ec;
            fs::create_directories(saved.parent_path(), ec);
            if (::rename(to.c_str(), saved.c_str()) != 0)
                throw TUpdateError(Errno("cannot move " + to.string() + " aside"));
            if (S_ISREG(old->st_mode))
                ::chmod(from.c_str(), old->st_mode & 07777);
        } else {
            journal.Add(kAdded, rel);
        }
        Step(i, TInstallStep::BeforeMoveIn);
        if (!RenameNoReplace(from, to))
            throw TUpdateError(Errno("cannot put " + rel + " in place"));
    }

    void RecordVersion(TJournal& journal, size_t fileCount)
    {
        Step(fileCount, TInstallStep::BeforeVersion);
        const bool existed = SaveCopy(FPaths.Target / kVersionFileName, FPaths.SavedVersion);
        journal.Add(kVersion, existed ? kVersionSaved : kVersionAbsent);
        FControl.RecordVersion();
        Step(fileCount, TInstallStep::VersionRecorded);
    }

    [[noreturn]] void UndoAfterFailure(TJournal& journal, const std::string& why)
    {
        journal.Close();
        try {
            Undo();
        } catch (const std::exception& e2) {
            throw TUpdateError(why + "; undoing the install failed too: " + e2.what());
        }
        throw TUpdateError(why + " (the program folder is as it was)");
    }

    // The install, version included, is complete once the journal is gone; the backup
    // and the saved version file are only clutter.
    void Complete(TJournal& journal, size_t fileCount)
    {
        journal.Close();
        if (::unlink(FPaths.JournalFile.c_str()) != 0)
            throw TUpdateError(Errno("cannot remove " + FPaths.JournalFile.string()));
        Step(fileCount, TInstallStep::JournalRemoved);
        std::error_code ec;
        fs::remove_all(FPaths.Backup, ec);
        fs::remove(FPaths.SavedVersion, ec);
    }

private:
    void Step(size_t i, TInstallStep s)
    {
        if (FControl.OnStep)
            FControl.OnStep(i, s);
    }

    // The journal knows every change so far; the same steps undo a killed run.
    void Undo() { RecoverInterruptedInstall(FPaths.Target, FWorkDir); }

    void MakeParentFolders(TJournal& journal, const std::string& rel)
    {
        for (const std::string& folder : ParentFolders(rel)) {
            auto st = Lstat(FPaths.Target / folder);
            if (st && S_ISDIR(st->st_mode))
                continue;
            if (st)
                throw TUpdateError(folder + " in the program folder is not a folder");
            journal.Add(kMadeFolder, folder);
            if (::mkdir((FPaths.Target / folder).c_str(), 0755) != 0)
                throw TUpdateError(Errno("cannot create " + (FPaths.Target / folder).string()));
        }
    }

    fs::path FSource;
    fs::path FWorkDir;
    TInstallPaths FPaths;
    const TInstallControl& FControl;
};

// The journal's steps in the order they were written; torn or foreign lines are left out.
std::vector<std::pair<char, std::string>> ReadJournal(const fs::path& journalFile)
{
    std::ifstream in(journalFile, std::ios::binary);
    if (!in)
        throw TUpdateError("cannot read " + journalFile.string());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();

    std::vector<std::pair<char, std::string>> steps;
    size_t pos = 0;
    for (size_t nl = all.find('\n', pos); nl != std::string::npos; pos = nl + 1, nl = all.find('\n', pos)) {
        std::string line = all.substr(pos, nl - pos);
        if (line.size() < 3 || line[1] != ' ')
            continue;
        std::string rel = line.substr(2);
        if (line[0] == kVersion && (rel == kVersionSaved || rel == kVersionAbsent))
            steps.emplace_back(line[0], rel);
        else if ((line[0] == kMadeFolder || line[0] == kBackedUp || line[0] == kAdded) && IsSafeRelative(rel) &&
                 !IsUpdatersOwn(rel))
            steps.emplace_back(line[0], rel);
    }
    return steps;
}

// Each undo step returns what it could not undo (empty when all went well).

std::string UndoVersion(const TInstallPaths& p, const std::string& how)
{
    const fs::path versionFile = p.Target / kVersionFileName;
    if (how == kVersionAbsent) {
        if (::unlink(versionFile.c_str()) != 0 && errno != ENOENT)
            return Errno(" " + versionFile.string());
    } else if (Lstat(p.SavedVersion) && ::rename(p.SavedVersion.c_str(), versionFile.c_str()) != 0) {
        return Errno(" " + versionFile.string());
    }
    return {};
}

std::string UndoBackup(const TInstallPaths& p, const std::string& rel)
{
    std::string leaf;
    TDirFd from = OpenParentNoFollow(p.Backup, rel, leaf);
    struct stat st {};
    if (!from.Valid() || ::fstatat(from.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {}; // never moved aside
    std::string toLeaf;
    TDirFd to = OpenParentNoFollow(p.Target, rel, toLeaf);
    if (!to.Valid())
        return NoFollowError(rel);
    if (::renameat(from.Get(), leaf.c_str(), to.Get(), toLeaf.c_str()) != 0)
        return Errno(" " + rel);
    return {};
}

std::string UndoAdded(const TInstallPaths& p, const std::string& rel)
{
    std::string leaf;
    TDirFd dir = OpenParentNoFollow(p.Target, rel, leaf);
    struct stat st {};
    if (!dir.Valid()) {
        if (errno != ENOENT)
            return NoFollowError(rel);
    } else if (::fstatat(dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
               ::unlinkat(dir.Get(), leaf.c_str(), 0) != 0) {
        return Errno(" " + rel);
    }
    return {};
}

void UndoMadeFolder(const TInstallPaths& p, const std::string& rel)
{
    std::string leaf;
    TDirFd dir = OpenParentNoFollow(p.Target, rel, leaf);
    // Left when something else has been put in it meanwhile (or it is a link).
    if (dir.Valid())
        ::unlinkat(dir.Get(), leaf.c_str(), AT_REMOVEDIR);
}

std::string UndoStep(const TInstallPaths& p, char kind, const std::string& rel)
{
    switch (kind) {
    case kVersion: return UndoVersion(p, rel);
    case kBackedUp: return UndoBackup(p, rel);
    case kAdded: return UndoAdded(p, rel);
    case kMadeFolder: UndoMadeFolder(p, rel); break;
    }
    return {};
}

} // namespace

TInstallResult InstallFolder(const fs::path& source, const fs::path& target, const fs::path& workDir,
                             const TInstallControl& control)
{
    auto sourceStat = Lstat(source);
    if (!sourceStat || !S_ISDIR(sourceStat->st_mode))
        throw TUpdateError("update folder " + source.string() + " does not exist");
    TInstall install(source, target, workDir, control);
    if (Lstat(install.Paths().JournalFile))
        throw TUpdateError("an interrupted install in " + target.string() + " has not been undone");

    const std::vector<std::string> files = ListSourceFiles(source);
    CheckNoLinkedFolders(files, target);
    install.PrepareFolders();

    TJournal journal(install.Paths().JournalFile);
    try {
        for (size_t i = 0; i < files.size(); ++i) {
            if (install.UndoIfCancelled(journal))
                return TInstallResult::Cancelled;
            install.InstallFile(journal, i, files[i]);
        }
        if (control.RecordVersion) {
            if (install.UndoIfCancelled(journal))
                return TInstallResult::Cancelled;
            install.RecordVersion(journal, files.size());
        }
    } catch (const std::exception& e) {
        install.UndoAfterFailure(journal, e.what());
    }
    install.Complete(journal, files.size());
    return TInstallResult::Installed;
}

bool RecoverInterruptedInstall(const fs::path& target, const fs::path& workDir)
{
    const TInstallPaths p(target, workDir);
    std::error_code ec;
    if (!Lstat(p.JournalFile)) {
        // A finished install killed while it tidied up.
        fs::remove_all(p.Backup, ec);
        fs::remove(p.SavedVersion, ec);
        return false;
    }
    const std::vector<std::pair<char, std::string>> steps = ReadJournal(p.JournalFile);
    std::string failed;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        failed += UndoStep(p, it->first, it->second);
    if (!failed.empty())
        throw TUpdateError("cannot undo the interrupted install in " + target.string() + ":" + failed);
    ::unlink(p.JournalFile.c_str());
    fs::remove_all(p.Backup, ec);
    fs::remove(p.SavedVersion, ec);
    return true;
}

void DeleteFolder(const fs::path& folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void MakeExecutable(const fs::path& file)
{
    std::error_code ec;
    fs::perms p = fs::status(file, ec).permissions();
    if (ec)
        return;
    fs::perms add = fs::perms::none;
    if ((p & fs::perms::owner_read) != fs::perms::none)
        add |= fs::perms::owner_exec;
    if ((p & fs::perms::group_read) != fs::perms::none)
        add |= fs::perms::group_exec;
    if ((p & fs::perms::others_read) != fs::perms::none)
        add |= fs::perms::others_exec;
    fs::permissions(file, add, fs::perm_options::add, ec);
}

} // namespace orvel

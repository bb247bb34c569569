#include "core/update/UpdateInstall.h"

#include "platform/base/AsciiText.h"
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
#include <sys/stat.h>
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
        if (::close(FFd) != 0)
            FFailed = true;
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

// ---- install with undo ---------------------------------------------------------------

namespace {

constexpr const char* kJournalName = "install.journal";
constexpr const char* kBackupName = "backup";

// Journal lines, each written before its change:
//   "D <path>"  a folder is about to be created
//   "B <path>"  the file there is about to move to the backup (and be replaced)
//   "A <path>"  a file is about to be added where there was none
// Paths are relative to the program folder, with "/".
constexpr char kMadeFolder = 'D';
constexpr char kBackedUp = 'B';
constexpr char kAdded = 'A';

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

} // namespace

TInstallResult InstallFolder(const fs::path& source, const fs::path& target, const fs::path& workDir,
                             const TInstallControl& control)
{
    auto sourceStat = Lstat(source);
    if (!sourceStat || !S_ISDIR(sourceStat->st_mode))
        throw TUpdateError("update folder " + source.string() + " does not exist");
    const fs::path journalFile = workDir / kJournalName;
    const fs::path backup = workDir / kBackupName;
    if (Lstat(journalFile))
        throw TUpdateError("an interrupted install in " + target.string() + " has not been undone");

    const std::vector<std::string> files = ListSourceFiles(source);
    // Nothing changes before every folder on the way has been looked at: one that is a
    // symbolic link would carry the update outside the program folder.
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

    std::error_code ec;
    fs::create_directories(workDir, ec);
    fs::remove_all(backup, ec); // left by an earlier install that had finished
    fs::create_directories(target, ec);
    if (!fs::is_directory(target))
        throw TUpdateError("the program folder " + target.string() + " cannot be made");

    auto undo = [&] {
        // The journal knows every change so far; the same steps undo a killed run.
        RecoverInterruptedInstall(target, workDir);
    };

    TJournal journal(journalFile);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& rel = files[i];
        try {
            if (control.Cancel && control.Cancel->load()) {
                journal.Close();
                undo();
                return TInstallResult::Cancelled;
            }
            if (control.OnStep)
                control.OnStep(i, TInstallStep::BeforeBackup);
            for (const std::string& folder : ParentFolders(rel)) {
                auto st = Lstat(target / folder);
                if (st && S_ISDIR(st->st_mode))
                    continue;
                if (st)
                    throw TUpdateError(folder + " in the program folder is not a folder");
                journal.Add(kMadeFolder, folder);
                if (::mkdir((target / folder).c_str(), 0755) != 0)
                    throw TUpdateError(Errno("cannot create " + (target / folder).string()));
            }
            const fs::path to = target / rel;
            const fs::path from = source / rel;
            auto old = Lstat(to);
            if (old && S_ISDIR(old->st_mode))
                throw TUpdateError("a folder stands where " + rel + " goes");
            if (old) {
                journal.Add(kBackedUp, rel);
                const fs::path saved = backup / rel;
                fs::create_directories(saved.parent_path(), ec);
                if (::rename(to.c_str(), saved.c_str()) != 0)
                    throw TUpdateError(Errno("cannot move " + to.string() + " aside"));
                if (S_ISREG(old->st_mode))
                    ::chmod(from.c_str(), old->st_mode & 07777);
            } else {
                journal.Add(kAdded, rel);
            }
            if (control.OnStep)
                control.OnStep(i, TInstallStep::BeforeMoveIn);
            if (!RenameNoReplace(from, to))
                throw TUpdateError(Errno("cannot put " + rel + " in place"));
        } catch (const std::exception& e) {
            journal.Close();
            std::string why = e.what();
            try {
                undo();
            } catch (const std::exception& e2) {
                throw TUpdateError(why + "; undoing the install failed too: " + e2.what());
            }
            throw TUpdateError(why + " (the program folder is as it was)");
        }
    }
    journal.Close();
    // The install is complete once the journal is gone; the backup is only clutter.
    if (::unlink(journalFile.c_str()) != 0)
        throw TUpdateError(Errno("cannot remove " + journalFile.string()));
    fs::remove_all(backup, ec);
    return TInstallResult::Installed;
}

bool RecoverInterruptedInstall(const fs::path& target, const fs::path& workDir)
{
    const fs::path journalFile = workDir / kJournalName;
    const fs::path backup = workDir / kBackupName;
    if (!Lstat(journalFile))
        return false;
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
        if ((line[0] == kMadeFolder || line[0] == kBackedUp || line[0] == kAdded) && IsSafeRelative(rel))
            steps.emplace_back(line[0], rel);
    }

    std::string failed;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const fs::path at = target / it->second;
        switch (it->first) {
        case kBackedUp: {
            const fs::path saved = backup / it->second;
            if (Lstat(saved) && ::rename(saved.c_str(), at.c_str()) != 0)
                failed += Errno(" " + it->second);
            break;
        }
        case kAdded: {
            auto st = Lstat(at);
            if (st && !S_ISDIR(st->st_mode) && ::unlink(at.c_str()) != 0)
                failed += Errno(" " + it->second);
            break;
        }
        case kMadeFolder:
            // Left when something else has been put in it meanwhile.
            ::rmdir(at.c_str());
            break;
        }
    }
    if (!failed.empty())
        throw TUpdateError("cannot undo the interrupted install in " + target.string() + ":" + failed);
    ::unlink(journalFile.c_str());
    std::error_code ec;
    fs::remove_all(backup, ec);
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

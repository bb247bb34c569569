#include "core/update/UpdateInstall.h"

#include "platform/base/AsciiText.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

TDownloadFile::TDownloadFile(fs::path target) : FTarget(std::move(target))
{
    int fd = -1;
    FTemp = CreateTempBeside(FTarget, fd);
    // mkostemp creates the file 0600; a finished download gets the usual mode.
    ::fchmod(fd, 0644);
    ::close(fd);
    FStream.open(FTemp, std::ios::binary | std::ios::trunc);
    if (!FStream) {
        std::error_code ec;
        fs::remove(FTemp, ec);
        throw TUpdateError("cannot write " + FTemp.string());
    }
}

TDownloadFile::~TDownloadFile()
{
    if (!FCommitted) {
        FStream.close();
        std::error_code ec;
        fs::remove(FTemp, ec);
    }
}

void TDownloadFile::Commit(const std::string& expectedSha256)
{
    FStream.flush();
    bool ok = static_cast<bool>(FStream);
    FStream.close();
    if (!ok || FStream.fail())
        throw TUpdateError("cannot write " + FTemp.string());
    if (!expectedSha256.empty()) {
        std::string actual = Sha256File(FTemp);
        if (ToLowerAscii(expectedSha256) != actual)
            throw TUpdateError("SHA-256 of " + FTarget.filename().string() + " does not match the manifest");
    }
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
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw TUpdateError("SHA-256 is not available");
    char buf[64 * 1024];
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
    }
    if (in.bad())
        throw TUpdateError("cannot read " + file.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

namespace {

bool CopyOneFile(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    fs::file_status targetStatus = fs::symlink_status(target, ec);
    int fd = -1;
    fs::path temp;
    try {
        temp = CreateTempBeside(target, fd);
    } catch (const TUpdateError&) {
        return false;
    }
    ::close(fd);
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        fs::perms perms = fs::is_regular_file(targetStatus) ? targetStatus.permissions()
                                                            : fs::status(source, ec).permissions();
        if (!ec)
            fs::permissions(temp, perms, ec);
    }
    if (!ec)
        fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}

bool CopyTree(const fs::path& source, const fs::path& target, const std::atomic<bool>* cancel)
{
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec)
        return false;
    fs::create_directories(target, ec);
    if (ec)
        return false;
    bool ok = true;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        if (cancel && cancel->load())
            return false;
        const fs::path& entry = it->path();
        fs::path to = target / entry.filename();
        std::error_code sec;
        fs::file_status st = fs::symlink_status(entry, sec);
        if (sec) {
            ok = false;
        } else if (fs::is_directory(st)) {
            fs::create_directories(to, sec);
            if (!CopyTree(entry, to, cancel))
                ok = false;
        } else if (!CopyOneFile(entry, to)) {
            ok = false;
        }
    }
    if (ec)
        ok = false;
    return ok;
}

} // namespace

bool CopyFolder(const fs::path& source, const fs::path& target, const std::atomic<bool>* cancel)
{
    std::error_code ec;
    if (!fs::is_directory(source, ec))
        throw TUpdateError("update folder " + source.string() + " does not exist");
    return CopyTree(source, target, cancel);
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

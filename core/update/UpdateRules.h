// The updater's small rules: the base address, which manifest entries are taken, where
// an entry is stored and fetched from, and how far the progress bar stands.
//
// Pure functions and a value type; any thread.
#pragma once

#include "core/update/UpdateManifest.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel {

// The update address with its last "/"-separated piece removed. Runs of blanks end a
// piece as "/" does (blanks around a "/" do not make an extra piece); two "/" in a row
// give an empty piece; fewer than two pieces give "".
// "https://h/upd/Update.xml" -> "https://h/upd", "https://h/upd/" -> "https://h/upd".
std::string GetBaseURL(const std::string& updateAddress);

// True when a manifest path ("Name" or "Dest", parts separated by "\" or "/") stays
// inside its folder: it does not begin with a separator, holds no colon (a drive or a
// stream name) and has no ".." part.
bool IsSafeEntryPath(const std::string& path);

// The selection test: the entry's version orders after the installed version as plain
// text and its name and folder stay inside their folders.
bool IsNewerEntry(const TRecFile& entry, const std::string& localVersion);

// "Size" as a decimal whole number (surrounding blanks allowed). Throws TUpdateError.
uint64_t ParseFileSize(const std::string& size);

// A manifest folder ("a\b") as a relative path ("a/b"); "" stays "".
std::filesystem::path ManifestPath(const std::string& manifestPath);

// BaseURL + "/" + Dest (with "/" for "\") + "/" + Name, each part percent-encoded where
// a URL path cannot carry the character as it is. An empty Dest gives "//".
std::string FileAddress(const std::string& baseURL, const TRecFile& entry);

// Names the run relies on. Only what lies under kProgramSubfolder of the update folder
// goes into the program folder; the updater's own state (the run's lock, the install
// journal, the backup, the saved version file) lives in kStateFolderName of the update
// folder, which no manifest entry may name.
inline constexpr const char* kProgramSubfolder = "orvel";
inline constexpr const char* kUpdateFolderName = "Update";
inline constexpr const char* kStateFolderName = ".orveldw";
inline constexpr const char* kVersionFileName = "ver.ini";
// In the state folder: downloads not yet complete, and the highest manifest serial
// accepted so far.
inline constexpr const char* kPartialFolderName = "partial";
inline constexpr const char* kAcceptedSerialName = "manifest.serial";
// Room a run keeps on the disk beyond its downloads: the version file's rewrite, the
// journal, the saved version file.
inline constexpr uint64_t kUpdateSpaceReserve = 1024 * 1024;

// Why an entry may not be taken although its paths stay inside their folders: it would
// land in the updater's state folder, or install over ver.ini (which holds the update's
// trust settings, UpdatePublicKey and CAFile, and the signing secrets) or into the
// program folder's update folder. Empty when the entry is fine. Names are compared
// without regard to ASCII case, so a case-blind file system cannot be used around it.
std::string ReservedEntryReason(const TRecFile& entry);

// How long one transfer may take as a whole, start to last byte (the silence and connect
// limits of the transfer apply besides). A dripping server is stopped by these.
struct TTransferLimits {
    long ManifestMs = 60000; // the manifest and its signature, each
    // A file: FileBaseMs + its size at FileBytesPerSecond (60 s + size / 50 kB/s: a
    // 200 MB update may take up to 68 minutes, a link of 400 kbit/s still gets through).
    long FileBaseMs = 60000;
    uint64_t FileBytesPerSecond = 50000;
    // Attempts per file before the run gives up, each continuing what the ones before
    // received; the k-th wait before the next is k * RetryWaitMs.
    int Tries = 3;
    int RetryWaitMs = 2000;
};
// FileBaseMs + size / FileBytesPerSecond, in ms, capped at 30 days.
long FileTimeLimitMs(const TTransferLimits& limits, uint64_t size);

// "not enough free space in <folder>: N MB needed, M MB free" (MB of 2^20 bytes; needed
// rounded up, free rounded down).
std::string NoSpaceMessage(const std::string& folder, uint64_t needed, uint64_t available);

// "正在下载升级文件...(k/n)"
std::string DownloadStatusText(int k, int n);

// True for an address whose scheme is https (any case).
bool IsHttpsAddress(const std::string& address);

// The progress bar during the download pass: whole part of (worked + received) /
// total * 100, moving only while counting is on and the total is above 0. The bytes of
// the current transfer count at most up to the entry's declared size, so a file larger
// than announced cannot push the bar ahead of the next entry's start, and the bar
// never moves backwards.
class TProgressRule {
public:
    void Begin(uint64_t total);
    // Before each download: the sizes of the entries already done and the declared size
    // of the current one.
    void StartEntry(uint64_t worked, uint64_t declaredSize);
    // A new bar position when the bar moves forward, otherwise nothing.
    std::optional<int> Work(int64_t received);
    int Position() const { return FPosition; }

private:
    uint64_t FTotal = 0;
    uint64_t FWorked = 0;
    uint64_t FCurrentSize = 0;
    int FPosition = 0;
};

// Status texts of the run.
namespace UpdateText {
inline constexpr const char* Connecting = "正在连接服务器...";
inline constexpr const char* Searching = "正在查找升级文件...";
inline constexpr const char* UpToDate = "系统已经是最新版...";
inline constexpr const char* DownloadDone = "下载升级文件完成...";
inline constexpr const char* Installing = "开始进行系统升级...";
inline constexpr const char* CopyFailed = "拷贝升级文件失败...";
inline constexpr const char* Finished = "系统升级完成，请重新登录...";
inline constexpr const char* CannotConnect = "无法连接服务器...";
// Reasons a run ends early, shown instead of CannotConnect.
inline constexpr const char* NotHttps = "升级地址不安全（不是 https）...";
inline constexpr const char* BadPublicKey = "升级公钥设置无效...";
inline constexpr const char* SignatureMissing = "升级清单缺少签名...";
inline constexpr const char* SignatureWrong = "升级清单签名无效...";
inline constexpr const char* DigestMissing = "升级清单缺少文件校验值...";
inline constexpr const char* BadManifest = "升级清单无效...";
// A second run on the same program folder while one is under way.
inline constexpr const char* AnotherRun = "另一个升级程序正在运行...";
// An install interrupted earlier cannot be undone (its backup is kept).
inline constexpr const char* RecoveryFailed = "上次中断的升级无法还原...";
// "下载超时：<name>" and the like: the file the run ended on.
std::string TimedOut(const std::string& name);
std::string WrongSize(const std::string& name);
std::string WrongDigest(const std::string& name);
// A signed manifest older than one accepted before, or expired (with the dates).
std::string Rollback(const std::string& serial, uint64_t accepted, const std::string& expires);
std::string Expired(const std::string& expires, const std::string& now);
// "磁盘空间不足：需要 N MB，可用 M MB"
std::string NoSpace(uint64_t needed, uint64_t available);
} // namespace UpdateText

} // namespace orvel

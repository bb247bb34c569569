/*
 * Builds OpenSSL stores of trusted roots and shares them between callers, so the roots are not
 * read again for each connection. TrustedRoots examines the extra CA file, looks for a store kept
 * under that path and file state, and on a miss builds one from the system's roots plus the extra
 * file. The map and its lock serve the whole process. A failed build is not kept, so the next call
 * tries again.
 */
#include "platform/net/TrustStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace orvel {

namespace {

struct TStoreKey {
    std::string Path;
    long long MTimeNs = 0;
    // Stays -1 when the path is empty or stat fails, which keeps it apart from an empty file's 0.
    long long Size = -1;
    unsigned long long Inode = 0; // a file replaced by a rename is another file
    bool operator<(const TStoreKey& o) const
    {
        return std::tie(Path, MTimeNs, Size, Inode) < std::tie(o.Path, o.MTimeNs, o.Size, o.Inode);
    }
};

std::mutex GStoreLock;
std::map<TStoreKey, std::shared_ptr<X509_STORE>> GStores;

// "0123abcd.0": the name OpenSSL looks a root up by (its subject's hash).
bool IsHashLinkName(const char* name)
{
    int i = 0;
    // strchr also matches the terminating zero, so the second test is what stops a name shorter
    // than eight characters.
    for (; i < 8; ++i)
        if (!std::strchr("0123456789abcdef", name[i]) || name[i] == '\0')
            return false;
    if (name[i++] != '.' || name[i] == '\0')
        return false;
    for (; name[i] != '\0'; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// The system's hashed roots folder, or empty where there is none to rely on: a roots file
// named by the environment stands for itself, and a folder without hash links is useless.
std::string HashedRootsFolder()
{
    if (std::getenv(X509_get_default_cert_file_env()))
        return {};
    const char* fromEnv = std::getenv(X509_get_default_cert_dir_env());
    std::string dir = fromEnv ? fromEnv : X509_get_default_cert_dir();
    if (dir.empty() || dir.find(':') != std::string::npos)
        return {};
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return {};
    bool hashed = false;
    while (const dirent* e = ::readdir(d))
        if (IsHashLinkName(e->d_name)) {
            hashed = true;
            break;
        }
    ::closedir(d);
    return hashed ? dir : std::string();
}

bool AddSystemRoots(X509_STORE* store)
{
    const std::string folder = HashedRootsFolder();
    // With a hashed folder OpenSSL reads a root only when a chain needs it; otherwise its default
    // file and folder are used.
    if (folder.empty())
        return X509_STORE_set_default_paths(store) == 1;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    return lookup && X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM) == 1;
}

} // namespace

std::shared_ptr<X509_STORE> TrustedRoots(const std::string& extraCAFile, std::string& error)
{
    TStoreKey key{extraCAFile};
    struct stat st {};
    if (!extraCAFile.empty() && ::stat(extraCAFile.c_str(), &st) == 0) {
        key.MTimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        key.Size = static_cast<long long>(st.st_size);
        key.Inode = static_cast<unsigned long long>(st.st_ino);
    }
    // Held through the build, so threads that ask together for the same roots share one store.
    std::lock_guard<std::mutex> g(GStoreLock);
    if (auto it = GStores.find(key); it != GStores.end())
        return it->second;
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store || !AddSystemRoots(store.get())) {
        ERR_clear_error();
        error = "cannot load the system's trusted roots";
        return nullptr;
    }
    if (!extraCAFile.empty() && X509_STORE_load_file(store.get(), extraCAFile.c_str()) != 1) {
        ERR_clear_error();
        error = "cannot read the extra CA file " + extraCAFile;
        return nullptr;
    }
    // Erasing drops only the map's reference; a request that still holds the old store keeps it
    // alive.
    for (auto it = GStores.begin(); it != GStores.end();) // an older copy of the same file
        it = it->first.Path == extraCAFile ? GStores.erase(it) : std::next(it);
    GStores.emplace(key, store);
    return store;
}

} // namespace orvel

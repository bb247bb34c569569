// The roots that this program's TLS connections and certificate checks trust: the
// system's, plus an optional extra CA file ("CAFile" in ver.ini) added to them.
#pragma once

#include <memory>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace orvel {

// One store per extra CA file (read again when that file changes), shared by every caller
// and thread (OpenSSL locks a store itself). Where the system keeps its roots as a hashed
// folder (OpenSSL's CA path with its hash links, as Debian's ca-certificates does), a root
// is read from it only when a chain asks for it: reading the whole bundle costs ~70 ms of
// CPU per store, at every start. Elsewhere OpenSSL's default file and folder are read.
// Null with `error` set when the roots or the extra file cannot be read (nothing is
// cached then, so a mended file is read at the next call).
std::shared_ptr<X509_STORE> TrustedRoots(const std::string& extraCAFile, std::string& error);

} // namespace orvel

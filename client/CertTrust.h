// Whether the embedded browser may accept a server certificate that it could not verify
// by itself: only when the chain verifies, for the requested host, against the system's
// roots or the extra CA file that the client's HTTPS requests trust too ("CAFile" in
// ver.ini). Nothing else is ever accepted. Pure function over OpenSSL; any thread.
#pragma once

#include <string>
#include <vector>

namespace orvel {

// derChain: the server's certificates in DER, leaf first. host: a DNS name or an IP
// address (IPv6 without brackets). Returns an empty text when the chain is trusted,
// else why not.
std::string VerifyServerChain(const std::vector<std::string>& derChain, const std::string& host,
                              const std::string& extraCAFile);

} // namespace orvel

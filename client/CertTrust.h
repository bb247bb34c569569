// Whether the embedded browser may accept a server certificate that it could not verify
// by itself: only when the chain verifies, for the requested host, against the system's
// roots or the extra CA file that the client's HTTPS requests trust too ("CAFile" in
// ver.ini). Nothing else is ever accepted. Any thread; the roots are read once per
// extra CA file (again when that file changes) and shared.
//
// The chain must also pass what a browser asks of any chain it trusts:
//  - every key of at least 2048 bits (RSA, DSA) or 256 bits (EC);
//  - no SHA-1 or MD5 signature on any certificate but a self-signed trust anchor;
//  - every certificate inside its validity period.
#pragma once

#include <string>
#include <vector>

namespace orvel {

// derChain: the server's certificates in DER, leaf first. host: a DNS name or an IP
// address (IPv6 without brackets). Returns an empty text when the chain is trusted,
// else why not, naming the certificate at fault (its place in the chain, 0 for the
// server's own, and its common name).
std::string VerifyServerChain(const std::vector<std::string>& derChain, const std::string& host,
                              const std::string& extraCAFile);

} // namespace orvel

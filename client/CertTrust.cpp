/*
 * Verifies a server's DER certificate chain for one host with OpenSSL and returns the first reason
 * against it, or an empty text. The leaf is the certificate under test; the others only help to
 * build a path, and trust comes from the root store alone. Once OpenSSL accepts, a second pass
 * over the verified path applies a stricter EC key limit.
 */
#include "client/CertTrust.h"

#include "platform/net/TrustStore.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

namespace orvel {

namespace {

// The stack's overload frees the certificates in it too, so a pushed certificate needs no owner of
// its own.
struct TFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

X509* FromDer(const std::string& der)
{
    // d2i_X509 advances the pointer it is given, hence a local one; the caller owns the result,
    // null when parsing fails.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// OpenSSL's level 2 (112-bit security): refuses RSA and DSA keys below 2048 bits, EC
// keys below 224 bits, and SHA-1 or MD5 signatures on every certificate but the trust
// anchor; the validity dates are checked at every level.
constexpr int KAuthLevel = 2;
// What level 2 still lets through and a browser does not: EC keys of 224 bits.
constexpr int KMinEcBits = 256;

std::string CommonName(X509* cert)
{
    if (!cert)
        return {};
    char buf[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf) < 0)
        return {};
    return buf;
}

// Depth 1 with the common name "Example CA" gives (certificate 1, "Example CA"); without a name,
// or without a certificate, only the number stays.
std::string Where(int depth, X509* cert)
{
    std::string s = " (certificate " + std::to_string(depth);
    const std::string cn = CommonName(cert);
    if (!cn.empty())
        s += ", \"" + cn + "\"";
    return s + ")";
}

bool IsIpAddress(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

std::string VerifyServerChain(const std::vector<std::string>& derChain, const std::string& host,
                              const std::string& extraCAFile)
{
    if (derChain.empty())
        return "no certificate";
    if (host.empty())
        return "no host name";
    std::unique_ptr<X509, TFree> leaf(FromDer(derChain.front()));
    if (!leaf)
        return "unreadable certificate";
    std::unique_ptr<STACK_OF(X509), TFree> untrusted(sk_X509_new_null());
    for (size_t i = 1; i < derChain.size(); ++i) {
        X509* c = FromDer(derChain[i]);
        if (!c)
            return "unreadable certificate in the chain";
        sk_X509_push(untrusted.get(), c);
    }

    std::string error;
    const std::shared_ptr<X509_STORE> store = TrustedRoots(extraCAFile, error);
    if (!store)
        return error;

    // Declared last so that it is freed first: the context uses the store, leaf and stack without
    // owning them.
    std::unique_ptr<X509_STORE_CTX, TFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return "cannot set up the verification";
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_auth_level(param, KAuthLevel);
    // An IP address must match an IP entry in the certificate, not a DNS name, hence the two
    // setters.
    const int hostSet = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (hostSet != 1)
        return "cannot check the host name";
    if (X509_verify_cert(ctx.get()) != 1) {
        const int depth = X509_STORE_CTX_get_error_depth(ctx.get());
        return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())) +
               Where(depth, X509_STORE_CTX_get_current_cert(ctx.get()));
    }
    STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
    // The verified path ends with the trust anchor, so its key is measured too; index 0 is the
    // leaf, as in OpenSSL's depth. An EC key of 224 bits fails here, one of 256 passes, and other
    // key types skip the test.
    for (int i = 0; i < sk_X509_num(verified); ++i) {
        X509* cert = sk_X509_value(verified, i);
        EVP_PKEY* key = X509_get0_pubkey(cert);
        if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && EVP_PKEY_get_bits(key) < KMinEcBits)
            return "EC key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits, at least " +
                   std::to_string(KMinEcBits) + " needed" + Where(i, cert);
    }
    return {};
}

} // namespace orvel

#include "client/CertTrust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <memory>

namespace orvel {

namespace {

struct TFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

X509* FromDer(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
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

    std::unique_ptr<X509_STORE, TFree> store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1)
        return "cannot load the system's trusted roots";
    if (!extraCAFile.empty() && X509_STORE_load_file(store.get(), extraCAFile.c_str()) != 1)
        return "cannot read the extra CA file";

    std::unique_ptr<X509_STORE_CTX, TFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return "cannot set up the verification";
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const int hostSet = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (hostSet != 1)
        return "cannot check the host name";
    if (X509_verify_cert(ctx.get()) == 1)
        return {};
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

} // namespace orvel

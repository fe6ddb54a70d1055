#pragma once
// Parsed TLS material of one client (private to the engine): extra roots and
// the client identity, installed into each new TLS context.
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http_client/client.hpp"

namespace quorvy::http_request {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TlsMaterial {
    std::vector<X509Ptr> roots;
    X509Ptr identity_cert;
    PkeyPtr identity_key;
    std::vector<X509Ptr> identity_chain;
};

}  // namespace quorvy::http_request

#pragma once
// What clients share without changing any request's behaviour (private to the
// engine): the system trust roots parsed once per version of the bundle file,
// and idle libcurl handles kept with their connections, TLS sessions and DNS
// answers for the next client whose settings are exactly the same.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "http_client/tls_material.hpp"

namespace quorvy::http_request::pool {

struct Roots {
    // Told apart from every other parse: sessions made under one set of roots
    // are not resumed under another.
    std::uint64_t generation = 0;
    std::vector<X509Ptr> certs;
    // The same certificates ordered by subject name.
    std::vector<X509*> by_subject;
};

// Lets a TLS context's verification find the roots by subject as a chain
// needs them (each found one joins the context's store), instead of copying
// every root into each new context; the lookup keeps the roots alive.
bool install_roots(SSL_CTX* ctx, std::shared_ptr<const Roots> roots);

// The certificates of the bundle libcurl would load by default, parsed again
// only when the file changes; null when it cannot be read or holds anything
// but certificates (libcurl then loads it itself, as before).
std::shared_ptr<const Roots> system_roots();

// A digest of every setting that decides which connection, proxy, TLS
// identity or trust a transfer may use; clients with equal keys may take over
// each other's handles.
std::string connection_key(const ClientSettings& settings);

// An idle handle kept for the key, or a new one (null when libcurl cannot make one).
CURL* take(const std::string& key);
// Keeps the handle for the key: its options are reset and its cookies
// dropped, its connections and TLS sessions kept. Handles beyond the pool's
// bounds are closed.
void give(const std::string& key, CURL* handle);
// Frees the list of cookie files a handle was given; call before closing one.
void release_cookie_files(CURL* handle);
// Closes every idle handle and its connections.
void clear();

}  // namespace quorvy::http_request::pool

#pragma once
// What clients share without changing any request's behaviour (private to the
// engine): the system trust roots parsed once per version of the bundle file,
// and, for each set of connection settings, the TLS sessions and DNS answers
// that finished clients leave to the next client with exactly the same
// settings. Connections are never shared: each client has its own libcurl
// handle, whose connections close with it.
#include <cstdint>
#include <memory>
#include <mutex>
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
// identity or trust a transfer may use; clients with equal keys may resume
// each other's TLS sessions.
std::string connection_key(const ClientSettings& settings);

// The TLS session cache and DNS cache of the clients of one key, safe to use
// from several threads at once.
class Share {
public:
    Share();
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    CURLSH* get() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);
    CURLSH* share_;
    std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

// The share kept for the key, or a new one (null when libcurl cannot make
// one). A handle that uses it holds the pointer until the handle is closed.
std::shared_ptr<Share> share_for(const std::string& key);
// Frees the list of cookie files a handle was given; call before closing one.
void release_cookie_files(CURL* handle);
// Forgets every kept share: later clients start without TLS sessions or DNS answers.
void clear();

}  // namespace quorvy::http_request::pool

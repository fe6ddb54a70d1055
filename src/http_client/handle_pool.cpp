/*
 * Keeps what successive clients may reuse: parsed system trust roots, and libcurl shares holding
 * TLS sessions and DNS answers. connection_key hashes a client's connection settings, and
 * share_for answers the share kept under a key, dropping the least recently asked for when there
 * are too many. system_roots reparses the bundle when its file stamp changes, and install_roots
 * hooks parsed roots into an SSL_CTX, where OpenSSL looks them up by subject on demand. One mutex
 * guards the shares and cached roots, another the bundle path override.
 */
#include "http_client/handle_pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <list>
#include <mutex>
#include <type_traits>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::http_request::pool {

namespace {

// At most this many settings keep their TLS sessions and DNS answers.
constexpr std::size_t kMaxKeys = 16;
// A roots bundle is a few hundred KiB; past this it is not one.
constexpr std::uint64_t kMaxBundleBytes = 16u << 20;

// Identifies one state of a file. The default size of -1 matches no real file, and device and
// inode catch a bundle replaced by rename even when size and time agree.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Answers null for an unreadable file, for PEM that cannot be parsed, and for a bundle with no
// certificate or with a CRL or private key in it. There is no partial result.
std::shared_ptr<const Roots> parse_bundle(const std::string& path) {
    // Read only when it is a regular file, so that nothing named there holds a send.
    auto read = fs_guard::read_regular_file(path, kMaxBundleBytes);
    if (!read) return nullptr;
    const std::string& pem = *read;
    // The BIO reads pem in place, so the string must outlive it; the size limit keeps the cast to
    // int in range.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!infos) return nullptr;
    auto roots = std::make_shared<Roots>();
    bool only_certs = true;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->crl || info->x_pkey) only_certs = false;
        if (info->x509) {
            // Freeing infos below drops its reference to each certificate, so the roots take one
            // of their own.
            X509_up_ref(info->x509);
            roots->certs.emplace_back(info->x509);
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!only_certs || roots->certs.empty()) return nullptr;
    static std::atomic<std::uint64_t> generations{0};
    roots->generation = ++generations;
    for (const auto& c : roots->certs) roots->by_subject.push_back(c.get());
    // roots_by_subject runs a binary search with this same comparison, so the two must agree; a
    // stable sort keeps roots of equal subject in file order.
    std::stable_sort(roots->by_subject.begin(), roots->by_subject.end(), [](X509* a, X509* b) {
        return X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) < 0;
    });
    return roots;
}

std::mutex bundle_mutex;
std::optional<std::string> bundle_override;

std::string default_bundle_path() {
    {
        std::lock_guard lock(bundle_mutex);
        if (bundle_override) return *bundle_override;
    }
    // libcurl is asked once per process, and the text is copied before the handle goes. A failure
    // leaves the path empty, and system_roots then answers null.
    static const std::string path = [] {
        std::string p;
        if (CURL* h = curl_easy_init()) {
            char* info = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_CAINFO, &info) == CURLE_OK && info) p = info;
            curl_easy_cleanup(h);
        }
        return p;
    }();
    return path;
}

class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // Length first, so that adjacent fields cannot run into each other.
    void add(std::string_view bytes) {
        const std::uint64_t n = bytes.size();
        EVP_DigestUpdate(ctx_, &n, sizeof n);
        EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    }
    void add(std::int64_t value) { add(std::string_view(reinterpret_cast<const char*>(&value), sizeof value)); }
    // The presence flag tells none from empty text: none adds 0, empty text adds 1 and then a
    // field of length zero.
    void add(const std::optional<std::string>& text) {
        add(std::int64_t{text.has_value()});
        if (text) add(std::string_view(*text));
    }
    template <class T, class F>
    void add_der(const T* object, F encode) {
        // With a null buffer pointer the encoder allocates the DER itself. It may hold a private
        // key, so it is wiped as it is freed; a null object counts as an empty field.
        unsigned char* der = nullptr;
        const int n = object ? encode(object, &der) : 0;
        add(std::string_view(reinterpret_cast<const char*>(der), n > 0 ? static_cast<std::size_t>(n) : 0));
        if (der) OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    }
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        return std::string(reinterpret_cast<const char*>(out), n);
    }

private:
    EVP_MD_CTX* ctx_;
};

void add_cert(Digest& d, const X509* cert) { d.add_der(cert, [](const X509* c, unsigned char** out) { return i2d_X509(c, out); }); }

struct Kept {
    std::string key;
    std::shared_ptr<Share> share;
};

struct Pool {
    std::mutex mutex;
    std::list<Kept> shares;  // most recently asked for first
    std::shared_ptr<const Roots> roots;
    std::optional<FileStamp> roots_stamp;
};

Pool& the_pool() {
    static Pool pool;
    return pool;
}

using SharedRoots = std::shared_ptr<const Roots>;

// OpenSSL calls this when it looks for a certificate by subject. Returns 1 with the certificate in
// ret, or 0 when no root bears that name.
int roots_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    const auto* roots = static_cast<const SharedRoots*>(X509_LOOKUP_get_method_data(lookup));
    if (type != X509_LU_X509 || !roots || !*roots) return 0;
    const auto& sorted = (*roots)->by_subject;
    // equal_range passes a certificate and a name in either order, so the comparison reduces both
    // to a name first.
    auto [first, last] = std::equal_range(sorted.begin(), sorted.end(), name, [](const auto& a, const auto& b) {
        auto subject = [](const auto& x) -> const X509_NAME* {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, X509*>) return X509_get_subject_name(x);
            else return x;
        };
        return X509_NAME_cmp(subject(a), subject(b)) < 0;
    });
    if (first == last) return 0;
    // Every root of that subject joins the store, as a directory lookup adds
    // its files, so that the chain builder sees all candidates.
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    for (auto it = first; it != last; ++it) X509_STORE_add_cert(store, *it);
    ERR_clear_error();  // a root already in the store is not an error
    // The answer borrows the certificate (the caller takes its own reference);
    // the roots and the store keep it alive.
    if (!X509_OBJECT_set1_X509(ret, *first)) return 0;
    X509_free(*first);
    return 1;
}

void free_roots(X509_LOOKUP* lookup) {
    delete static_cast<SharedRoots*>(X509_LOOKUP_get_method_data(lookup));
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

// The table is made once for the process: X509_STORE_add_lookup recognises a method by its
// address, which is how a repeated install finds the existing lookup.
X509_LOOKUP_METHOD* roots_method() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("quorvy system roots");
        if (m) {
            X509_LOOKUP_meth_set_get_by_subject(m, &roots_by_subject);
            X509_LOOKUP_meth_set_free(m, &free_roots);
        }
        return m;
    }();
    return method;
}

}  // namespace

bool install_roots(SSL_CTX* ctx, std::shared_ptr<const Roots> roots) {
    X509_LOOKUP_METHOD* method = roots_method();
    if (!method || !roots) return false;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), method);
    if (!lookup) return false;
    // A context set up twice keeps one lookup, with the newest roots.
    delete static_cast<SharedRoots*>(X509_LOOKUP_get_method_data(lookup));
    // Method data is a bare pointer, so the shared pointer itself lives on the heap until
    // free_roots or a later install deletes it.
    X509_LOOKUP_set_method_data(lookup, new SharedRoots(std::move(roots)));
    return true;
}

std::shared_ptr<const Roots> system_roots() {
    const std::string path = default_bundle_path();
    if (path.empty()) return nullptr;
    const auto stamp = stamp_of(path);
    if (!stamp) return nullptr;
    Pool& p = the_pool();
    {
        // The lock covers just the comparison. Parsing runs without it, so two threads may both
        // parse a changed bundle, and the last to store its result wins.
        std::lock_guard lock(p.mutex);
        if (p.roots && p.roots_stamp == stamp) return p.roots;
    }
    auto parsed = parse_bundle(path);
    // A file changed while it was read is parsed again by the next client.
    if (stamp_of(path) != stamp) return parsed;
    std::lock_guard lock(p.mutex);
    p.roots = parsed;
    p.roots_stamp = parsed ? stamp : std::nullopt;
    return parsed;
}

// The fields go in by a fixed sequence, so equal settings give equal keys. Timeouts, user agent
// and redirect rule are left out, so clients that differ only there get the same key.
std::string connection_key(const ClientSettings& s) {
    Digest d;
    d.add(std::int64_t{s.verify_server});
    // A handle that once had a cookie engine keeps it, even emptied.
    d.add(std::int64_t{s.cookie_store});
    d.add(s.ca_file);
    d.add(static_cast<std::int64_t>(s.http_version));
    d.add(static_cast<std::int64_t>(s.tcp_keepalive ? s.tcp_keepalive->count() : -1));
    d.add(static_cast<std::int64_t>(s.proxy_mode));
    if (s.proxy_mode == ClientSettings::ProxyMode::Explicit) {
        d.add(std::string_view(s.proxy.url));
        d.add(s.proxy.username);
        d.add(s.proxy.password);
    } else if (s.proxy_mode == ClientSettings::ProxyMode::Environment) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            const char* v = std::getenv(name);
            d.add(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    const TlsMaterial* tls = s.tls.get();
    // The count marks where the roots end, so a certificate cannot move between the roots, the
    // identity and the chain without changing the key.
    d.add(static_cast<std::int64_t>(tls ? tls->roots.size() : 0));
    if (tls) {
        for (const auto& root : tls->roots) add_cert(d, root.get());
        add_cert(d, tls->identity_cert.get());
        d.add_der(tls->identity_key.get(), [](const EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
        d.add(static_cast<std::int64_t>(tls->identity_chain.size()));
        for (const auto& c : tls->identity_chain) add_cert(d, c.get());
    }
    return d.finish();
}

// libcurl calls back with this object's address, so a Share must stay where it was built. On
// failure the pointer is null, and share_for then keeps nothing.
Share::Share() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Connections stay with the handle that opened them.
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
        curl_share_cleanup(share_);
        share_ = nullptr;
    }
}

Share::~Share() {
    if (share_) curl_share_cleanup(share_);
}

void Share::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Each kind of data has its own mutex, so DNS and session access do not block each other.
    // Shared access locks exclusively too.
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Share*>(self)->mutexes_[data].lock();
}

void Share::unlock(CURL*, curl_lock_data data, void* self) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Share*>(self)->mutexes_[data].unlock();
}

std::shared_ptr<Share> share_for(const std::string& key) {
    std::shared_ptr<Share> dropped;  // the last reference may go outside the lock
    Pool& p = the_pool();
    std::lock_guard lock(p.mutex);
    auto it = p.shares.begin();
    while (it != p.shares.end() && it->key != key) ++it;
    if (it != p.shares.end()) {
        p.shares.splice(p.shares.begin(), p.shares, it);
        return it->share;
    }
    auto share = std::make_shared<Share>();
    if (!share->get()) return nullptr;
    p.shares.push_front(Kept{key, share});
    // With 16 kept, a new seventeenth key pushes out the one at the back; clients still holding
    // that share keep using it.
    if (p.shares.size() > kMaxKeys) {
        dropped = std::move(p.shares.back().share);
        p.shares.pop_back();
    }
    return share;
}

void release_cookie_files(CURL* handle) {
    // Neither a reset nor a cleanup frees the cookie-file list that a handle
    // which never reached a transfer still holds; clearing it does.
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, nullptr);
}

// The swapped-out shares are released after the lock; one that is still held elsewhere survives
// until its last holder lets go. The cached roots stay.
void clear() {
    std::list<Kept> dropped;
    Pool& p = the_pool();
    {
        std::lock_guard lock(p.mutex);
        dropped.swap(p.shares);
    }
}

}  // namespace quorvy::http_request::pool

namespace quorvy::http_request {

// Takes effect at the next system_roots call; roots already installed in a context are unchanged.
void test_hooks::set_system_bundle(std::optional<std::string> path) {
    std::lock_guard lock(pool::bundle_mutex);
    pool::bundle_override = std::move(path);
}

}  // namespace quorvy::http_request

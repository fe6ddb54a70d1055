/*
 * Sends HTTP requests through libcurl, streams the answer into a sink and follows redirects
 * itself. Client::build makes one handle with the lasting options; Client::send adds those of the
 * request and performs one transfer per URL. The callbacks share a Transfer on send's stack:
 * on_header decides whether an answer is final, on_write and on_progress act on that, and a
 * callback that stops the transfer records the reason there first. Sends on one client must not
 * overlap, since they share its handle and error buffer.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "common/text.hpp"
#include "http_client/handle_pool.hpp"
#include "http_client/tls_material.hpp"

namespace quorvy::http_request {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init has to be done before any handle is made, and not by two threads at once.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string scheme_of(const std::string& url) {
    auto pos = url.find("://");
    return pos == std::string::npos ? std::string() : common::ascii_lower(url.substr(0, pos));
}

// Lower case first, as most tools read them, then upper case.
std::string env_value(const char* lower_name, const char* upper_name) {
    // A variable that is set but empty counts as unset, so the search goes on to the next name.
    for (const char* name : {lower_name, upper_name})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

// The scheme's own variable wins over all_proxy. An https URL does not fall back to http_proxy.
std::string env_proxy_for(const std::string& url) {
    std::string p = scheme_of(url) == "https" ? env_value("https_proxy", "HTTPS_PROXY")
                                              : env_value("http_proxy", "HTTP_PROXY");
    if (p.empty()) p = env_value("all_proxy", "ALL_PROXY");
    return p;
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

// Gives nothing when libcurl cannot parse the URL; send then treats the origin as changed.
std::optional<Origin> origin_of(const std::string& url) {
    CURLU* u = curl_url();
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* s = nullptr;
        char* h = nullptr;
        char* p = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &s, 0);
        curl_url_get(u, CURLUPART_HOST, &h, 0);
        curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT);
        out = Origin{s ? common::ascii_lower(s) : std::string(), h ? common::ascii_lower(h) : std::string(),
                     p ? p : std::string()};
        curl_free(s);
        curl_free(h);
        curl_free(p);
    }
    curl_url_cleanup(u);
    return out;
}

// The URL with its user and password parts set from `user_of`'s (none: removed).
std::string set_user(const std::string& url, const std::string* user_of) {
    CURLU* u = curl_url();
    CURLU* from = user_of ? curl_url() : nullptr;
    std::string out = url;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* user = nullptr;
        char* password = nullptr;
        if (from && curl_url_set(from, CURLUPART_URL, user_of->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            curl_url_get(from, CURLUPART_USER, &user, 0);
            curl_url_get(from, CURLUPART_PASSWORD, &password, 0);
        }
        char* had = nullptr;
        curl_url_get(u, CURLUPART_USER, &had, 0);
        // A redirect that names its own user keeps it.
        if (!(had && user_of)) {
            // A null value clears the part. This is how the user is removed, and also what happens
            // when user_of has none.
            curl_url_set(u, CURLUPART_USER, user, 0);
            curl_url_set(u, CURLUPART_PASSWORD, password, 0);
        }
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
        // Strings from curl_url_get belong to the caller; curl_free accepts null for the parts
        // that were not there.
        curl_free(full);
        curl_free(had);
        curl_free(user);
        curl_free(password);
    }
    if (from) curl_url_cleanup(from);
    curl_url_cleanup(u);
    return out;
}
std::string without_user(const std::string& url) { return set_user(url, nullptr); }
// A redirect within the origin keeps the user and password of the URL it came from.
std::string with_user_of(const std::string& from, const std::string& url) { return set_user(url, &from); }

// The Location of a redirect resolved against the URL that answered it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 turns an upper case letter into its lower case one ('A' 0x41 becomes 'a'
    // 0x61), so one range covers both.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating null of its string, hence the test for zero.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Gives the reason a header cannot be sent. A line break in a name or value would let one header
// become several, so control characters are refused; in values a tab is allowed, and so are bytes
// from 0x80 up.
std::optional<std::string> invalid_header(const std::pair<std::string, std::string>& h) {
    if (h.first.empty()) return "builder error: empty header name";
    for (unsigned char c : h.first)
        if (!token_char(c)) return "builder error: invalid HTTP header name " + h.first;
    for (unsigned char c : h.second)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return "builder error: invalid HTTP header value for " + h.first;
    return std::nullopt;
}

// No TE header is ever sent, so chunked is the only transfer coding an answer
// may use; any other would be decoded by libcurl without a bound on its size.
std::optional<std::string> unoffered_coding(std::string_view value) {
    // Goes through the comma-separated list and returns the first coding that is not allowed:
    // "gzip, chunked" gives "gzip", while "chunked" gives nothing. Empty items are skipped.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string coding = common::ascii_lower(common::trim(value.substr(0, comma)));
        if (!coding.empty() && coding != "chunked" && coding != "identity") return coding;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Lives on send's stack. The handle keeps a pointer to it, so send sets that pointer again
// whenever it sets the callback.
struct CtxData {
    const TlsMaterial* tls = nullptr;
    std::shared_ptr<const pool::Roots> system_roots;
    bool alpn_h2_only = false;
};

// libcurl runs this for a new TLS context before the handshake. Any result but CURLE_OK fails the
// connection.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    const auto* d = static_cast<const CtxData*>(userp);
    if (d->system_roots && !pool::install_roots(ctx, d->system_roots)) return CURLE_SSL_CACERT_BADFILE;
    if (d->tls) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        // Adds to the roots already in the store and does not replace them. The OpenSSL calls here
        // take their own references, so the TlsMaterial keeps its objects.
        for (const auto& root : d->tls->roots) X509_STORE_add_cert(store, root.get());
        if (d->tls->identity_cert) {
            // The certificate goes in before its key, because OpenSSL checks the key against the
            // certificate already set.
            if (SSL_CTX_use_certificate(ctx, d->tls->identity_cert.get()) != 1 ||
                SSL_CTX_use_PrivateKey(ctx, d->tls->identity_key.get()) != 1)
                return CURLE_SSL_CERTPROBLEM;
            for (const auto& c : d->tls->identity_chain) SSL_CTX_add1_chain_cert(ctx, c.get());
        }
        // Errors left in OpenSSL's queue could be taken for a failure of the handshake that
        // follows.
        ERR_clear_error();  // a root already in the store is not an error
    }
    if (d->alpn_h2_only) {
        // ALPN names are sent with a length byte in front: 2, then "h2". Offering only this one
        // keeps the server from choosing HTTP/1.1.
        static const unsigned char h2[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(ctx, h2, sizeof h2);
    }
    return CURLE_OK;
}

}  // namespace

struct Client::Impl {
    ClientSettings settings;
    // The system's roots, parsed once and installed into each new TLS context
    // instead of libcurl reading the bundle again (null: libcurl reads it).
    std::shared_ptr<const pool::Roots> system_roots;
    // TLS sessions and DNS answers of every client with the same settings.
    std::shared_ptr<pool::Share> share;
    // This client's own handle: its connections close with it.
    CURL* handle = nullptr;
    // libcurl keeps the pointer and does not copy the list, so the list has to live as long as the
    // handle uses it.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> connect_to{nullptr, &curl_slist_free_all};
    // libcurl writes its messages to this address. Impl sits behind a unique_ptr, so moving a
    // Client does not move the buffer.
    char errbuf[CURL_ERROR_SIZE] = {};
    // The handle is cleaned up in the body, before the members are destroyed, because it still
    // refers to the share, the connect_to list and errbuf.
    ~Impl() {
        if (!handle) return;
        pool::release_cookie_files(handle);
        curl_easy_cleanup(handle);
    }
};

namespace {

// What one send's callbacks see.
struct Transfer {
    const ClientSettings* settings = nullptr;
    ResponseSink* sink = nullptr;
    const Deadlines* deadlines = nullptr;
    // The URL of the current hop, which a relative Location is resolved against.
    std::string url;
    std::size_t urls_requested = 0;

    // The answer being received (reset at each status line).
    std::uint16_t status = 0;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    bool head_done = false;
    // Set once the head is known to be the one for the caller. Until then body bytes are dropped
    // and the head deadline applies.
    bool final = false;
    std::optional<std::string> follow;

    // Why a callback stopped the transfer. libcurl itself would only report that a callback
    // failed.
    std::optional<SendFailure> abort;

    void start_answer() {
        status = 0;
        version.clear();
        headers.clear();
        head_done = false;
        final = false;
        follow.reset();
    }
    void fail(SendFailure::Kind kind, std::string message) { abort = SendFailure{kind, SendError{std::move(message), {}}}; }

    // Names are stored in lower case, so the name asked for must be lower case too. When a header
    // is repeated, the last value counts.
    std::optional<std::string> header(std::string_view name) const {
        std::optional<std::string> v;
        for (const auto& [n, value] : headers)
            if (n == name) v = value;
        return v;
    }

    // Runs at the empty line that ends a head. It rejects the answer, marks a redirect to follow,
    // or passes the head to the sink as final; false makes on_header stop the transfer.
    bool finish_head() {
        head_done = true;
        for (const auto& [name, value] : headers)
            if (name == "transfer-encoding")
                if (auto coding = unoffered_coding(value)) {
                    fail(SendFailure::Kind::Send,
                         "the server answered with the transfer coding " + *coding + ", which was not offered");
                    return false;
                }
        // libcurl writes the status line of an HTTP/2 answer as "HTTP/2 200", so its version is
        // "2". The check also covers redirects.
        if (settings->http_version == HttpVersionPref::Http2Only && version != "2") {
            fail(SendFailure::Kind::Send, "HTTP/2 was required but the server answered in HTTP/" + version +
                                              " (h2 not agreed by ALPN)");
            return false;
        }
        if (is_redirect(status)) {
            if (auto location = header("location")) {
                if (auto next = resolve_location(url, *location)) {
                    // The count includes the request just answered, so the first redirect is
                    // judged with 1. Since send's loop has no limit of its own, this rule is what
                    // bounds a chain.
                    auto d = settings->redirect_rule(urls_requested, *next);
                    if (d.kind == RedirectDecision::Kind::Fail) {
                        fail(SendFailure::Kind::Send, d.error);
                        return false;
                    }
                    if (d.kind == RedirectDecision::Kind::Follow) {
                        follow = std::move(*next);
                        return true;
                    }
                }
            }
        }
        // Also reached by a redirect without a usable Location, or one the rule neither follows
        // nor fails. The caller then gets the redirect as the answer.
        final = true;
        ResponseHead head;
        head.status = status;
        head.headers = headers;
        if (auto cl = header("content-length")) {
            char* end = nullptr;
            // strtoull reports overflow only through errno, which has to be cleared first. It also
            // accepts a minus sign and wraps the number, so that is excluded below; an unusable
            // value leaves the length unset.
            errno = 0;
            unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
            if (!cl->empty() && end && *end == '\0' && errno == 0 && (*cl)[0] != '-') head.content_length = n;
        }
        if (auto ok = sink->on_head(head); !ok) {
            fail(SendFailure::Kind::Sink, ok.error());
            return false;
        }
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    // libcurl calls this once per header line, line end included. A return value other than the
    // line's length stops the transfer.
    auto& t = *static_cast<Transfer*>(userp);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new status line drops what was kept from the answer before it, such as a 100 Continue.
        t.start_answer();
        auto sp = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at 8, so the version is the 3 characters from 5,
        // "1.1", and the status is read from 9 to 11.
        t.version = std::string(line.substr(5, sp == std::string_view::npos ? 0 : sp - 5));
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            unsigned code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i)
                if (line[i] >= '0' && line[i] <= '9') code = code * 10 + static_cast<unsigned>(line[i] - '0');
            t.status = static_cast<std::uint16_t>(code);
        }
        return len;
    }
    if (t.head_done) return len;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        if (t.status >= 100 && t.status < 200) return len;  // informational answer, the real one follows
        return t.finish_head() ? len : 0;
    }
    auto colon = line.find(':');
    // Skips lines without a colon and old-style continuation lines, which begin with a space or
    // tab.
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.headers.emplace_back(common::ascii_lower(line.substr(0, colon)), std::string(value));
    return len;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    std::size_t len = size * n;
    if (!t.final) return len;  // body of a redirect being followed
    // The sink gets the body piece by piece, and nothing is collected here. By then on_head has
    // accepted the head.
    if (auto ok = t.sink->on_data(std::string_view(data, len)); !ok) {
        t.fail(SendFailure::Kind::Sink, ok.error());
        return 0;
    }
    return len;
}

// libcurl also calls this while no data moves, so a cancel or a passed deadline is noticed on a
// silent connection. A non-zero result stops the transfer.
int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(userp);
    if (auto why = t.sink->cancelled()) {
        t.fail(SendFailure::Kind::Sink, std::move(*why));
        return 1;
    }
    auto now = Clock::now();
    const auto& d = *t.deadlines;
    // The deadlines are points in time for the whole send, so redirects do not extend them. The
    // body's one takes over once the final head has arrived.
    bool late = t.final ? (d.body && now >= *d.body) : (d.head && now >= *d.head);
    if (!late) return 0;
    t.fail(SendFailure::Kind::Sink, "operation timed out");
    return 1;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the class, because destroying the unique_ptr needs the complete Impl.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void drop_idle_connections() { pool::clear(); }

namespace {
// Guards both values below, which any later build reads.
std::mutex connect_to_mutex;
std::vector<std::string> connect_to_entries;
std::optional<std::string> default_ca_file;
}  // namespace

void test_hooks::set_default_ca_file(std::optional<std::string> path) {
    std::lock_guard lock(connect_to_mutex);
    default_ca_file = std::move(path);
}

void test_hooks::set_connect_to(std::vector<std::string> entries) {
    std::lock_guard lock(connect_to_mutex);
    connect_to_entries = std::move(entries);
}

std::expected<Client, std::string> Client::build(ClientSettings settings) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->settings = std::move(settings);
    {
        std::lock_guard lock(connect_to_mutex);
        // Used only when the settings bring neither a CA file nor TLS material of their own.
        if (default_ca_file && !impl->settings.ca_file && !impl->settings.tls) impl->settings.ca_file = default_ca_file;
    }
    // Without verification, or with a CA file, the system roots are not needed and stay null, so
    // on_ssl_ctx does not install them.
    if (!impl->settings.ca_file && impl->settings.verify_server) impl->system_roots = pool::system_roots();
    std::string key = pool::connection_key(impl->settings);
    // Clients with equal keys share TLS sessions and DNS answers. With the generation in the key,
    // a session agreed under older roots is not reused after they change; the entries below are
    // added for the same reason.
    if (impl->system_roots) key += "\nroots " + std::to_string(impl->system_roots->generation);
    {
        std::lock_guard lock(connect_to_mutex);
        for (const auto& e : connect_to_entries) {
            key += '\n' + e;
            impl->connect_to.reset(curl_slist_append(impl->connect_to.release(), e.c_str()));
        }
    }
    impl->share = pool::share_for(key);
    impl->handle = curl_easy_init();
    if (!impl->handle) return std::unexpected("cannot create an HTTP handle");
    CURL* h = impl->handle;
    const auto& s = impl->settings;
    if (impl->share) curl_easy_setopt(h, CURLOPT_SHARE, impl->share->get());
    // Keeps libcurl from using signals for its timeouts, which is not safe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl->errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // send follows redirects itself, so that redirect_rule is asked and credentials are dropped
    // where needed.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (impl->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, impl->connect_to.get());
    if (!s.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
    if (s.cookie_store) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    // Otherwise a proxy's reply to CONNECT would reach on_header, and its 200 would pass for the
    // final answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // Turns off libcurl's cache of CA stores. on_ssl_ctx adds certificates to the store, and with
    // a cached one they could reach other connections.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.verify_server ? 1L : 0L);
    // 2 makes libcurl compare the certificate's names with the host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.verify_server ? 2L : 0L);
    if (s.ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file->c_str());
    } else if (impl->system_roots) {
        // Clears the default bundle path so that libcurl does not load the file as well;
        // on_ssl_ctx supplies the roots.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    }
    if (s.tcp_keepalive) {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive->count()));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive->count()));
    }
    if (s.proxy_mode == ClientSettings::ProxyMode::Explicit && s.proxy.username) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, s.proxy.username->c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, s.proxy.password.value_or("").c_str());
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    // Despite its name, this has to be 0 for on_progress to be called at all.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return Client(std::move(impl));
}

std::expected<ResponseHead, SendFailure> Client::send(OutgoingRequest request, ResponseSink& sink,
                                                      std::optional<std::chrono::milliseconds> limit,
                                                      const Deadlines& deadlines) {
    // Checked before anything touches the network, so a bad header sends nothing.
    for (const auto& h : request.headers)
        if (auto why = invalid_header(h)) return std::unexpected(SendFailure{SendFailure::Kind::Send, {*why, {}}});

    CURL* h = impl_->handle;
    const auto& s = impl_->settings;
    // The limit runs from here across all hops.
    const auto started = Clock::now();
    Transfer t;
    t.settings = &s;
    t.sink = &sink;
    t.deadlines = &deadlines;
    t.url = request.url;
    // These point at this call's locals, so each send has to set them again before it performs.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    CtxData ctx;
    ctx.tls = s.tls.get();
    ctx.system_roots = impl_->system_roots;

    for (;;) {
        t.start_answer();
        impl_->errbuf[0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());

        // Method and body.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // HTTPGET above also undoes the HEAD or POST setup of an earlier hop or send. The custom
        // method is a separate setting and has to be cleared by itself.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        if (request.method == "HEAD") {
            // Tells libcurl that no body follows. With only a custom "HEAD" method it would wait
            // for one.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (request.body || request.body_view) {
            const std::string_view body = request.body ? std::string_view(*request.body) : *request.body_view;
            // The size is given explicitly, so a body may contain null bytes. libcurl does not
            // copy the body; it has to stay in place until the transfer ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // A null pointer would make libcurl read the body from a callback.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
            // POSTFIELDS makes the request a POST; this changes only the method's name, for a PUT
            // for example, and keeps the body.
            if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        // Headers: an empty value is sent as such ("Name;"); curl's own
        // Content-Type and Expect for bodies are dropped unless asked for.
        curl_slist* list = nullptr;
        bool has_type = false, has_expect = false;
        for (const auto& [name, value] : request.headers) {
            has_type |= common::ascii_iequals(name, "content-type");
            has_expect |= common::ascii_iequals(name, "expect");
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        // A name followed by a colon and nothing else removes libcurl's own header, whereas
        // "Name;" above sends an empty one.
        if ((request.body || request.body_view) && !has_type) list = curl_slist_append(list, "Content-Type:");
        if (!has_expect) list = curl_slist_append(list, "Expect:");
        // Owns the list until the end of this pass, since libcurl only keeps the pointer during
        // the transfer.
        std::unique_ptr<curl_slist, SlistFree> headers(list);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

        // Proxy for this URL.
        std::string proxy_url;
        std::string no_proxy;
        if (s.proxy_mode == ClientSettings::ProxyMode::Explicit) {
            proxy_url = s.proxy.url;
        } else if (s.proxy_mode == ClientSettings::ProxyMode::Environment) {
            // Looked up for each hop, because a redirect from http to https can need another
            // proxy.
            proxy_url = env_proxy_for(t.url);
            no_proxy = env_value("no_proxy", "NO_PROXY");
        }
        // Set even when empty: an empty string turns the proxy off, while leaving the option unset
        // would let libcurl read the environment itself.
        curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

        // Version; an HTTPS proxy keeps its own ALPN.
        bool tls_url = scheme_of(t.url) == "https";
        long version = CURL_HTTP_VERSION_2TLS;
        if (s.http_version == HttpVersionPref::Http1Only) version = CURL_HTTP_VERSION_1_1;
        // Without TLS there is no ALPN to agree on HTTP/2, so the connection starts in it
        // directly.
        if (s.http_version == HttpVersionPref::Http2Only && !tls_url) version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
        ctx.alpn_h2_only = s.http_version == HttpVersionPref::Http2Only && tls_url && scheme_of(proxy_url) != "https";
        if (ctx.tls || ctx.system_roots || ctx.alpn_h2_only) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ctx);
        } else {
            // Clears a callback set by an earlier pass.
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        }

        // What is left of the limit.
        if (limit) {
            // With a limit of 10 s and 4 s spent on the first hop, the next gets 6 s. A
            // connect_timeout of 5 s then bounds connecting to 5 s.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + *limit - Clock::now());
            // Zero would mean no timeout to libcurl, so a used-up limit becomes the shortest one.
            if (left.count() <= 0) left = std::chrono::milliseconds(1);
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
            auto connect = s.connect_timeout ? std::min(left, *s.connect_timeout) : left;
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
        } else {
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             s.connect_timeout ? static_cast<long>(s.connect_timeout->count()) : 0L);
        }

        ++t.urls_requested;
        t.abort.reset();
        CURLcode rc = curl_easy_perform(h);
        // Comes before rc, because a transfer stopped by a callback also ends with a libcurl error
        // that says less.
        if (t.abort) return std::unexpected(std::move(*t.abort));
        if (rc != CURLE_OK) {
            SendFailure f;
            // A failure after the final head counts as one of the body; before that, the request
            // itself failed.
            f.kind = t.final ? SendFailure::Kind::Body : SendFailure::Kind::Send;
            std::string detail = impl_->errbuf;
            std::string text = curl_easy_strerror(rc);
            // The error buffer holds the more specific text. The general one for the code is added
            // as a cause when it differs.
            f.error.message = detail.empty() ? text : detail;
            if (!detail.empty() && detail != text) f.error.causes.push_back(text);
            return std::unexpected(std::move(f));
        }
        if (!t.follow) {
            // A transfer can succeed without a head that counted, for instance when only
            // informational answers came.
            if (!t.head_done) return std::unexpected(SendFailure{SendFailure::Kind::Send, {"no answer head received", {}}});
            ResponseHead head;
            head.status = t.status;
            head.headers = t.headers;
            return head;
        }

        // Follow the redirect: 301/302/303 turn into GET without a body;
        // credentials travel only within the origin (scheme, host and port),
        // so none leaves TLS for a plain connection or reaches another server.
        if (t.status == 301 || t.status == 302 || t.status == 303) {
            request.body.reset();
            request.body_view.reset();
            // These headers describe the body that was just dropped. 307 and 308 skip this block
            // and repeat the method and body.
            std::erase_if(request.headers, [](const auto& hv) {
                return common::ascii_iequals(hv.first, "transfer-encoding") || common::ascii_iequals(hv.first, "content-encoding") ||
                       common::ascii_iequals(hv.first, "content-type") || common::ascii_iequals(hv.first, "content-length");
            });
            // HEAD stays HEAD, so following a redirect does not start fetching a body.
            if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
        }
        auto before = origin_of(t.url);
        auto after = origin_of(*t.follow);
        // If either URL has no readable origin, the two count as different. A change of scheme on
        // the same host does too.
        if (!before || !after || before->scheme != after->scheme || before->host != after->host ||
            before->port != after->port) {
            std::erase_if(request.headers, [](const auto& hv) {
                return common::ascii_iequals(hv.first, "authorization") || common::ascii_iequals(hv.first, "cookie") ||
                       common::ascii_iequals(hv.first, "cookie2") || common::ascii_iequals(hv.first, "proxy-authorization") ||
                       common::ascii_iequals(hv.first, "www-authenticate");
            });
            // The redirect's own user and password are removed as well, so a Location cannot
            // choose credentials for another origin.
            t.url = without_user(*t.follow);
        } else {
            t.url = with_user_of(t.url, *t.follow);
        }
    }
}

}  // namespace quorvy::http_request

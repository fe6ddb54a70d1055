/*
 * Finds a page's icon after a load, fetches it and sends it to the tab as a data URL. find() runs
 * a script in the page, parses its answer and starts an icon thread; there refresh() asks
 * icon_for(), which looks in the cache, then fetches over HTTP with a check before each hop, and
 * stores the outcome. The settings, the cache and the thread list are shared by the whole process,
 * each behind its own lock. No lock is held during a fetch. join_all() raises a stop flag that
 * running transfers poll, so shutdown need not wait for their timeouts.
 */
#include "browser/favicon.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "browser/page_scripts.hpp"
#include "browser/state_event.hpp"
#include "common/base64.hpp"
#include "common/guarded.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "framework/webview.hpp"

namespace quorvy::browser::favicon {

namespace {

std::mutex g_settings_mutex;
FetchSettings g_settings;
// Set while join_all waits: running fetches end at their next progress check.
std::atomic<bool> g_stopping{false};

// Returns a copy, so a running fetch keeps the settings it began with even if set_fetch_settings
// is called meanwhile.
FetchSettings settings() {
    std::lock_guard lock(g_settings_mutex);
    return g_settings;
}

// Keyed by the icon's full address. A key with an empty value means that the icon was tried and
// not obtained; a missing key means it was not tried since the last clearing.
common::Guarded<std::unordered_map<std::string, std::optional<std::string>>>& cache() {
    static common::Guarded<std::unordered_map<std::string, std::optional<std::string>>> map;
    return map;
}

// The size test comes first because substr throws when its start lies beyond the end.
bool starts_with_bytes(std::string_view body, std::string_view magic, std::size_t at = 0) {
    return body.size() >= at + magic.size() && body.substr(at, magic.size()) == magic;
}

// Tab and 0x20 to 0x7e pass. A Content-Type with any other byte is dropped by on_header, and the
// type is then judged by the body alone.
bool printable_header(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

bool private_ipv4(const in_addr& addr) {
    // Network byte order is turned into host order so that the shifts below see the first octet on
    // top.
    const std::uint32_t a = ntohl(addr.s_addr);
    // Compares the top bits only. With a = 0xAC140101, net 0xAC100000 and 12 bits, both sides
    // shift right by 20 to 0xAC1 and match; 0xAC200101 gives 0xAC2 and does not. bits must be 1 to
    // 32, since a shift by 32 is undefined.
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return a == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0xA9FE0000, 16);
}

// An IPv4-mapped address (::ffff:a.b.c.d) reaches the IPv4 host it names;
// link-local fe80::/10 and unique-local fc00::/7 stay on the local network.
bool private_ipv6(const in6_addr& addr) {
    static const in6_addr any{}, loop = IN6ADDR_LOOPBACK_INIT;
    // Must be tested first: a mapped address matches none of the IPv6 ranges below, so its last
    // four bytes are judged by the IPv4 rules.
    if (IN6_IS_ADDR_V4MAPPED(&addr)) {
        in_addr v4{};
        std::memcpy(&v4.s_addr, &addr.s6_addr[12], sizeof v4.s_addr);
        return private_ipv4(v4);
    }
    // The masks keep just the prefix bits: 0xfe lets both 0xfc and 0xfd match, and 0xc0 on the
    // second byte lets 0x80 to 0xbf match after 0xfe.
    return std::memcmp(&addr, &any, sizeof addr) == 0 || std::memcmp(&addr, &loop, sizeof addr) == 0 ||
           (addr.s6_addr[0] & 0xfe) == 0xfc || (addr.s6_addr[0] == 0xfe && (addr.s6_addr[1] & 0xc0) == 0x80);
}

// Takes the host in the form a URL holds it, with IPv6 in square brackets. It is passed by value
// because trailing dots are cut off below.
bool public_host(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && !private_ipv6(v6);
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return !private_ipv4(v4);
    // "localhost." names the same machine as "localhost".
    while (!host.empty() && host.back() == '.') host.pop_back();
    // A name without an inner dot, such as "printer", counts as local, as do localhost, its
    // subdomains and .local names.
    return host.find('.') != std::string::npos && host != "localhost" && !host.ends_with(".localhost") &&
           !host.ends_with(".local");
}

// What one response of a fetch brought; reset at each status line.
struct Transfer {
    long status = 0;
    std::optional<std::string> content_type, location;
    // The Content-Length, if one was sent and is a plain number.
    std::optional<std::uint64_t> declared;
    std::string body;
    bool refused = false;  // too large, declared or read
};

// libcurl calls this once per header line. Returning fewer bytes than were given makes it abort
// the transfer, which is how a refusal is carried out.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        *t = Transfer{};
        // Takes the three characters after the first space, so "HTTP/1.1 200 OK" and "HTTP/2 200"
        // both give 200.
        auto space = line.find(' ');
        if (space != std::string_view::npos) t->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        return n;
    }
    const auto trimmed = common::trim(line);
    if (trimmed.empty()) {
        // The head is complete: a declared body above the limit is not read.
        if (t->status >= 200 && t->status < 300 && t->declared && *t->declared > kMaxBody) {
            t->refused = true;
            return 0;
        }
        return n;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return n;
    const auto name = common::ascii_lower(common::trim(trimmed.substr(0, colon)));
    const auto value = std::string(common::trim(trimmed.substr(colon + 1)));
    if (name == "content-type") {
        t->content_type = printable_header(value) ? std::optional<std::string>(value) : std::nullopt;
    } else if (name == "location") {
        t->location = value;
    } else if (name == "content-length") {
        char* end = nullptr;
        const auto v = std::strtoull(value.c_str(), &end, 10);
        // The whole value must be a number; otherwise declared stays empty and on_body's running
        // count is the only limit.
        if (!value.empty() && end && *end == '\0') t->declared = v;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Returning n accepts the bytes without storing them, so the transfer ends normally and the
    // status or Location can still be used.
    if (t->status < 200 || t->status >= 300) return n;  // a redirect's or an error's body
    // Counts what really arrives, for responses that declare no length. A body of exactly kMaxBody
    // bytes is still accepted.
    if (t->body.size() + n > kMaxBody) {
        t->refused = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// A non-zero result makes libcurl abort the transfer, so join_all need not wait out the timeout.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_stopping.load() ? 1 : 0; }

struct Easy {
    CURL* h = curl_easy_init();
    ~Easy() {
        if (h) curl_easy_cleanup(h);
    }
};
struct Slist {
    curl_slist* list = nullptr;
    void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
    ~Slist() {
        if (list) curl_slist_free_all(list);
    }
};

// Other 3xx codes are not followed; they end as a failed fetch because they are not 2xx.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> fetch_web(const url::Url& icon, const std::optional<std::string>& page_host) {
    const auto s = settings();
    Easy easy;
    if (!easy.h) return std::nullopt;
    // libcurl keeps pointers to these lists and does not copy them, so they live outside the loop
    // until the last request is done.
    Slist headers, connect_to;
    headers.add("Accept: " + std::string(kAccept));
    for (const auto& entry : s.connect_to) connect_to.add(entry);
    // One deadline covers the whole chain. With a timeout of 10 s, a first hop that takes 4 s
    // leaves 6 s for the rest.
    const auto deadline = std::chrono::steady_clock::now() + s.timeout;
    url::Url at = icon;
    Transfer t;
    // Redirects are followed here, so that each hop is checked like the first.
    for (int redirects = 0;; ++redirects) {
        // Checked on every pass, so a redirect to a host that is not allowed ends the fetch before
        // a request goes there.
        if (!may_fetch(at, page_host)) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no timeout at all.
        if (left.count() <= 0) return std::nullopt;
        const std::string href = at.href();
        // Clears the options of the previous hop but keeps open connections, which the next hop
        // can reuse. Every option therefore has to be set again below.
        curl_easy_reset(easy.h);
        curl_easy_setopt(easy.h, CURLOPT_URL, href.c_str());
        curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl must not follow redirects itself, or it would skip the may_fetch check above.
        curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 0L);
        // Fetches run on several threads, and libcurl's signal-based timeouts are not meant for
        // that.
        curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(easy.h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
        curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, headers.list);
        if (connect_to.list) curl_easy_setopt(easy.h, CURLOPT_CONNECT_TO, connect_to.list);
        curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
        // Without this libcurl never calls on_progress, and the stop flag would go unnoticed.
        curl_easy_setopt(easy.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy.h, CURLOPT_XFERINFOFUNCTION, on_progress);
        t = Transfer{};
        if (curl_easy_perform(easy.h) != CURLE_OK || t.refused) return std::nullopt;
        if (is_redirect(t.status) && t.location) {
            // Allows kMaxRedirects redirects and one request more than that: with a limit of 3,
            // the fourth redirect answer ends the fetch.
            if (redirects == kMaxRedirects) return std::nullopt;
            // A relative Location is resolved against the current hop, not against the first
            // address.
            auto next = url::parse(*t.location, &at);
            if (!next) return std::nullopt;
            at = std::move(*next);
            continue;
        }
        break;
    }
    // Also catches a redirect status without a Location, which left the loop through the break.
    if (t.status < 200 || t.status >= 300 || t.body.empty()) return std::nullopt;
    auto type = mime_of(t.content_type ? std::optional<std::string_view>(*t.content_type) : std::nullopt, t.body);
    if (!type) return std::nullopt;
    return "data:" + *type + ";base64," + common::base64::encode(std::string_view(t.body));
}

}  // namespace

void set_fetch_settings(FetchSettings s) {
    std::lock_guard lock(g_settings_mutex);
    g_settings = std::move(s);
}

// Only SVG is taken from the Content-Type; the other types are recognised by their first bytes,
// whatever the server claims. Nothing recognised means no icon, so an HTML error page sent with
// status 200 is normally dropped.
std::optional<std::string> mime_of(std::optional<std::string_view> content_type, std::string_view body) {
    if (content_type && common::ascii_lower(*content_type).find("svg") != std::string::npos) return "image/svg+xml";
    if (body.size() >= 4) {
        if (starts_with_bytes(body, "\x89PNG")) return "image/png";
        // The length is given because the bytes contain zeros, at which a plain literal would be
        // cut off.
        if (starts_with_bytes(body, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
        if (starts_with_bytes(body, "GIF8")) return "image/gif";
    }
    if (body.size() >= 2) {
        if (starts_with_bytes(body, "\xFF\xD8")) return "image/jpeg";
        if (body.size() > 12 && starts_with_bytes(body, "RIFF") && starts_with_bytes(body, "WEBP", 8)) return "image/webp";
    }
    // An SVG may begin with an XML declaration or a comment, so the tag is searched for in the
    // first 256 bytes. The conversion also copes with binary data and with a character cut in half
    // at the end.
    const auto head = common::ascii_lower(common::utf8_lossy(body.substr(0, 256)));
    if (head.find("<svg") != std::string::npos) return "image/svg+xml";
    return std::nullopt;
}

std::optional<url::Url> web_or_data(std::string_view text) {
    auto parsed = url::parse(common::trim(text));
    if (!parsed) return std::nullopt;
    if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "data") return std::nullopt;
    return parsed;
}

// The page script answers with a JSON string holding the light icon's address and, after a space,
// optionally the dark one's. "L D" gives both, "L" only the light one. An unusable light address
// fails the whole answer; an unusable dark one is just left out.
std::optional<Answer> parse_answer(std::string_view json_text) {
    auto value = common::parse_json(json_text);
    if (!value || !value->is_string()) return std::nullopt;
    const auto text = value->get<std::string>();
    const auto space = text.find(' ');
    // Without a space the position is npos, and substr then takes the whole text.
    auto light = web_or_data(std::string_view(text).substr(0, space));
    if (!light) return std::nullopt;
    Answer answer{std::move(*light), std::nullopt};
    if (space != std::string::npos) answer.dark = web_or_data(std::string_view(text).substr(space + 1));
    return answer;
}

bool is_public(const url::Url& u) {
    return (u.scheme == "http" || u.scheme == "https") && u.host && public_host(*u.host);
}

std::optional<url::Url> site_icon_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed || !is_public(*parsed)) return std::nullopt;
    // Built from an empty Url, so only scheme, host and port carry over; the path and query of the
    // given address are left behind.
    url::Url icon;
    icon.scheme = parsed->scheme;
    icon.host = parsed->host;
    icon.port = parsed->port;
    icon.path = {"favicon.ico"};
    return icon;
}

bool may_fetch(const url::Url& u, const std::optional<std::string>& page_host) {
    if (u.scheme != "http" && u.scheme != "https") return false;
    if (!u.host) return false;
    // A local host is allowed when the page itself came from exactly that host, so a site on the
    // local network can show its own icon.
    return public_host(*u.host) || (page_host && *u.host == *page_host);
}

std::optional<std::string> fetch(const url::Url& icon, const std::optional<std::string>& page_host) {
    if (icon.scheme == "data") {
        const auto text = icon.href();
        // A data URL needs no network. It is returned as it stands if it is an image and its
        // length lies within both limits, ends included.
        if (!text.starts_with("data:image/") || text.size() < kMinDataUrl || text.size() > kMaxDataUrl)
            return std::nullopt;
        return text;
    }
    return fetch_web(icon, page_host);
}

// Returns the cached outcome or fetches the icon, which can block up to the timeout, and twice
// that when the fallback is tried. Must not run on a thread that has to stay responsive.
std::optional<std::string> icon_for(const url::Url& icon, const std::optional<std::string>& page_host) {
    const auto key = icon.href();
    {
        auto map = cache().lock("icon cache");
        if (!map) return std::nullopt;
        // An empty stored value is returned too, so a failed icon is not tried again until the
        // cache is cleared.
        if (auto it = (*map)->find(key); it != (*map)->end()) return it->second;
    }
    auto outcome = fetch(icon, page_host);
    if (!outcome && icon.scheme != "data") {
        url::Url fallback = icon;
        fallback.has_opaque_path = false;
        fallback.path = {"favicon.ico"};
        fallback.query.reset();
        // Skips the second try when the icon already was the site's favicon.ico.
        if (fallback.href() != key) outcome = fetch(fallback, page_host);
    }
    // The lock was free during the fetch, so two threads may have fetched the same icon; the later
    // one overwrites the entry. The result of a fallback is stored under the original address.
    if (auto map = cache().lock("icon cache")) {
        // A full cache is emptied completely before the new entry goes in; there is no order of
        // age to keep.
        if ((*map)->size() >= kCacheLimit) (*map)->clear();
        (**map)[key] = outcome;
    }
    return outcome;
}

void clear_cache() { cache().lock_ignoring_poison()->clear(); }
std::size_t cache_size() { return cache().lock_ignoring_poison()->size(); }

// ---- icon threads -------------------------------------------------------------

namespace {
struct IconThread {
    std::thread thread;
    // Shared with the running thread, because the IconThread entry may be moved within the vector
    // while the thread still needs the flag.
    std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_threads_mutex;
std::vector<IconThread> g_threads;

// The caller must hold g_threads_mutex. Only threads that have set done are joined, so the join
// waits for no fetch.
void reap_locked() {
    std::erase_if(g_threads, [](IconThread& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
}
}  // namespace

// Clears out finished threads before adding one, so the list does not grow with every page load.
// An exception leaving body would end the process.
void IconThreads::start(std::function<void()> body) {
    std::lock_guard lock(g_threads_mutex);
    reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    g_threads.push_back({std::thread([body = std::move(body), done] {
                             body();
                             done->store(true);
                         }),
                         done});
}

void IconThreads::join_all() {
    std::vector<IconThread> all;
    {
        std::lock_guard lock(g_threads_mutex);
        // The list is taken over under the lock and joined without it, so threads that are still
        // finishing cannot block on the mutex.
        all.swap(g_threads);
    }
    g_stopping.store(true);
    for (auto& t : all) t.thread.join();
    // Lowered again so that fetches started later, after a join that was not the last, can run.
    g_stopping.store(false);
}

std::size_t IconThreads::running() {
    std::lock_guard lock(g_threads_mutex);
    reap_locked();
    return g_threads.size();
}

IconThreads& icon_threads() {
    static IconThreads threads;
    return threads;
}

// ---- discovery after a page load ---------------------------------------------------

namespace {
struct PageContext {
    // Used from an icon thread, so the app handle must stay valid until join_all has returned.
    framework::AppHandle* app;
    std::string tab_id;
    std::optional<std::string> owner_key;
    std::string page_url;
};

void refresh(const PageContext& page, const Answer& answer) {
    std::optional<std::string> page_host;
    // The page's own host is what lets may_fetch accept an icon from a local site.
    if (auto parsed = url::parse(page.page_url)) page_host = parsed->host;
    std::optional<std::string> dark;
    if (answer.dark) dark = icon_for(*answer.dark, page_host);
    auto light = icon_for(answer.light, page_host);
    // The light icon decides: without it nothing is sent, even if a dark one was found. A missing
    // dark icon does not hold the light one back.
    if (!light) return;
    BrowserState state;
    state.tab_id = page.tab_id;
    state.favicon = std::move(*light);
    state.favicon_dark = dark.value_or("");
    // The tab may have moved on while the icon was fetched; this tells the receiver which page it
    // belongs to.
    state.favicon_for = page.page_url;
    state.owner = page.owner_key;
    emit_state(*page.app, state);
}
}  // namespace

void find(framework::AppHandle& app, framework::Webview& view, const std::string& tab_id,
          const std::optional<std::string>& owner_key, const std::string& page_url) {
    // The callback outlives this call, so its data sits in a shared slot that every copy of the
    // callback refers to.
    auto slot = std::make_shared<common::Guarded<std::optional<PageContext>>>(
        PageContext{&app, tab_id, owner_key, page_url});
    view.eval(std::string(page_scripts::icon_finder()), [slot](std::expected<std::string, std::string> result) {
        if (!result) return;
        auto answer = parse_answer(*result);
        if (!answer) return;
        std::optional<PageContext> page;
        {
            auto held = slot->lock("icon lookup");
            if (!held) return;
            // Takes the context out of the slot, so a second call of the callback finds it empty
            // and starts no second fetch.
            page = std::exchange(**held, std::nullopt);
        }
        if (!page) return;
        // The fetch gets its own thread because it can block on the network, and the callback must
        // return quickly.
        icon_threads().start([page = std::move(*page), answer = std::move(*answer)] { refresh(page, answer); });
    });
}

}  // namespace quorvy::browser::favicon

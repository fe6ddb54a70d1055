/*
 * Builds HTTP requests for one sync endpoint, runs them through libcurl and turns the answers into
 * JSON or a TargetError. A CloudTarget call composes an address, CloudTarget::send adds the
 * headers and hands the request to SyncHttpClient::send, and the answer then goes through
 * classify_status before its body is parsed. The read_* decoders are a separate step on the
 * resulting Json, except for a push, whose answer is decoded before it is returned. Outgoing rows
 * pass through to_wire_op, and ack_entity_id undoes its id substitution when the results come
 * back. State shared across the process is the one-time libcurl setup and the CA file path, which
 * is guarded by a mutex.
 */
#include "sync/engine/cloud_target.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>

#include "common/http_status.hpp"
#include "common/json_canonical.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "sync/engine/neighbours.hpp"

namespace quorvy::sync {

namespace {

using common::read_field;

// Counted in characters by first_chars, not bytes; it caps how much of an answer's body ends up in
// an error text.
constexpr std::size_t kBodyShown = 300;

// Guards ca_file(). Hold it for each read or write of the path, since sends on several threads may
// read it while set_sync_ca_file replaces it.
std::mutex& ca_mutex() {
    static std::mutex m;
    return m;
}
std::string& ca_file() {
    static std::string path;
    return path;
}

// Every send calls this before its first libcurl call. call_once makes concurrent first sends wait
// until the setup is complete, and later calls cost almost nothing.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The fallback covers only an absent key. A key that is present, even with null or a wrong type,
// goes to the type's reader, whose error is passed on rather than hidden by the fallback.
template <class T>
std::expected<T, std::string> field_or(const Json& obj, std::string_view name, T fallback) {
    auto it = obj.find(name);
    if (it == obj.end()) return fallback;
    return common::FromJson<T>::read(*it);
}

std::expected<void, std::string> require_object(const Json& v) {
    if (!v.is_object()) return std::unexpected(common::invalid_type(v, "a map"));
    return {};
}

// Copies the elements, so the result does not depend on the lifetime of obj. Both callers have
// already checked that obj is an object.
std::vector<Json> array_or_none(const Json& obj, std::string_view name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_array()) return {};
    return std::vector<Json>(it->begin(), it->end());
}

// Checks for an object itself, because read_bootstrap_answer passes the "workspace" value without
// looking at its type.
std::string text_or_empty(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_loopback_host(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The URL parser returns an IPv6 host with its brackets, so "[::1]" has to become "::1" before
    // the comparison below.
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
    // 127.0.0.0/8 in dotted form.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

// Scheme and host of an address; the error is the URL parser's text.
std::expected<std::pair<std::string, std::string>, std::string> scheme_and_host(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::unexpected(std::string("out of memory"));
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        std::string err = curl_url_strerror(rc);
        curl_url_cleanup(u);
        return std::unexpected("invalid address " + common::debug_quoted(url) + ": " + err);
    }
    // Both start as null because curl_url_get allocates the strings it returns and curl_free
    // accepts null, so the frees below are right even when a part is absent. An absent part leaves
    // its half of the pair empty.
    char* scheme = nullptr;
    char* host = nullptr;
    std::pair<std::string, std::string> out;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) out.first = scheme;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out.second = host;
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

// libcurl may deliver the body in many pieces, hence the append. Returning any count other than
// size * n would make libcurl abort the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// A nonzero return makes curl_easy_perform stop with CURLE_ABORTED_BY_CALLBACK, which
// SyncHttpClient::send reports as "request cancelled".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::stop_token*>(user);
    return cancel->stop_requested() ? 1 : 0;
}

}  // namespace

// ---- errors ----

std::string TargetError::display() const {
    switch (kind) {
        case Kind::Offline: return "offline: " + text;
        case Kind::Auth: return "auth_error";
        // Server and Rejected print alike, so callers that must tell them apart have to look at
        // kind or status, not at this text.
        case Kind::Server:
        case Kind::Rejected: return "server: " + text;
    }
    return text;
}

std::string status_line(std::uint16_t status) {
    if (auto phrase = common::reason_phrase(status)) return std::to_string(status) + " " + std::string(*phrase);
    return std::to_string(status) + " <unknown status code>";
}

// Invalid UTF-8 is repaired first, so the count below can rely on well-formed sequences and the
// result is valid text.
std::string first_chars(std::string_view text, std::size_t n) {
    const std::string valid = common::is_valid_utf8(text) ? std::string(text) : common::utf8_lossy(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where
        // character n + 1 starts, so none is split: for "aéb" (4 bytes) and n = 2, the loop stops
        // at index 3 and returns "aé".
        if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
        if (chars == n) return valid.substr(0, i);
        ++chars;
    }
    return valid;
}

// A plain search for the quoted word, so it works even if the body is not valid JSON. A match
// gives a Server error that keeps the body text, and is_auth() is then false for it.
TargetError revoked_or_auth(std::string_view body) {
    if (body.find("\"device_revoked\"") != std::string_view::npos)
        return TargetError::server("401: " + first_chars(body, kBodyShown));
    return TargetError::auth();
}

namespace {

// Gives none for 2xx, which means the body may be parsed. Everything else is an error, including
// 3xx, since redirects are not followed. A body that broke off is treated as empty here, so the
// status still decides the kind of error.
std::optional<TargetError> classify_status(const HttpAnswer& answer) {
    if (answer.status == 401) return revoked_or_auth(answer.body_error ? std::string_view() : answer.body);
    if (answer.status >= 200 && answer.status <= 299) return std::nullopt;
    const std::string_view body = answer.body_error ? std::string_view() : std::string_view(answer.body);
    std::string message = status_line(answer.status) + ": " + first_chars(body, kBodyShown);
    switch (answer.status) {
        case 403:
        case 404:
        case 413:
        // These four keep their numeric status in the error. For any other failing status the
        // number survives only inside the message text.
        case 422: return TargetError::rejected(answer.status, std::move(message));
        default: return TargetError::server(std::move(message));
    }
}

// Reached only after classify_status found a 2xx status, so an incomplete or unparsable body is
// reported as a Server error and not as Offline.
TargetResult<Json> parse_body(const HttpAnswer& answer) {
    if (answer.body_error) return std::unexpected(TargetError::server("bad response body: " + *answer.body_error));
    auto body = common::parse_json(answer.body);
    if (!body) return std::unexpected(TargetError::server("bad response body: " + body.error()));
    return std::move(*body);
}

}  // namespace

// The status is judged before the body is parsed, so an HTML error page with status 502 is
// reported as that status and not as bad JSON.
TargetResult<Json> handle_json(const HttpAnswer& answer) {
    if (auto err = classify_status(answer)) return std::unexpected(std::move(*err));
    return parse_body(answer);
}

TargetResult<PushResponse> handle_push_json(const HttpAnswer& answer) {
    auto json = handle_json(answer);
    if (!json) return std::unexpected(json.error());
    auto decoded = read_push_response(*json);
    if (!decoded) return std::unexpected(TargetError::server("bad response body: " + decoded.error()));
    return std::move(*decoded);
}

std::string path_segment(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for bytes of 0x80 and above.
    // Encoding is per byte: "a/b" becomes "a%2Fb", and "é" becomes "%C3%A9".
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// ---- HTTP client ----

SyncHttpClient sync_http_client() { return SyncHttpClient{}; }

// Takes effect from the next send, because each send reads the path anew; transfers already
// running keep what they were given.
void set_sync_ca_file(std::string pem_path) {
    std::lock_guard lock(ca_mutex());
    ca_file() = std::move(pem_path);
}

std::expected<HttpAnswer, std::string> SyncHttpClient::send(const SyncRequest& request) const {
    global_init();
    auto parts = scheme_and_host(request.url);
    if (!parts) return std::unexpected(parts.error());
    // The comparison is exact, so it depends on decorate writing the header name with this
    // spelling.
    const bool carries_token = std::any_of(request.headers.begin(), request.headers.end(),
                                           [](const auto& h) { return h.first == "Authorization"; });
    // Runs before any handle exists, so a refused request opens no connection. "http" to
    // "localhost" passes, "http" to another host is refused, and "https" passes for any host.
    if (carries_token && parts->first != "https" && !(parts->first == "http" && is_loopback_host(parts->second)))
        return std::unexpected("refusing to send the sign-in token over " + parts->first + " to " + parts->second +
                               " (https, or http to a loopback address only)");

    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("could not create an HTTP handle"));
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string body;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // A header with nothing after the colon tells libcurl to leave it out. Without this, libcurl
    // may send "Expect: 100-continue" with larger bodies and wait for the server's go-ahead before
    // sending them.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The token check above covers only the host in request.url. Following a redirect would send
    // the request to a host that was never checked.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (request.body) {
        // An explicit size lets the body hold zero bytes. libcurl does not copy POSTFIELDS data,
        // so request.body must stay unchanged until curl_easy_perform returns. The method name set
        // through CUSTOMREQUEST still applies.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    }
    // An unset option here and below leaves libcurl's own default in force; it does not mean a
    // timeout of zero.
    if (settings.connect_timeout)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    if (settings.request_timeout)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout->count()));
    if (settings.tcp_keepalive) {
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive->count()));
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive->count()));
    }
    {
        // The lock is needed only while the option is set: libcurl copies the string, so the path
        // may change during the transfer.
        std::lock_guard lock(ca_mutex());
        if (!ca_file().empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file().c_str());
    }
    // This copy must outlive curl_easy_perform, because on_progress receives its address. Tokens
    // that can never be stopped skip the callback altogether.
    std::stop_token cancel_token = cancel;
    if (cancel_token.stop_possible()) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel_token);
        // libcurl calls the progress function only when NOPROGRESS is off, so cancelling would
        // have no effect without this line.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // Must be read before curl_easy_cleanup frees the handle. It stays 0 when no response head
    // arrived, which the check on status below relies on.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl uses the header list without copying it, so it can be freed only once the transfer
    // is over.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    HttpAnswer answer;
    answer.status = static_cast<std::uint16_t>(status);
    if (rc != CURLE_OK) {
        // Tested before the status, so a cancelled request gives no answer even if its response
        // head had already arrived.
        if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("request cancelled"));
        std::string text = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
        // No head: no answer at all. A head whose body broke off is still
        // judged by its status, with the body unread.
        if (status < 100 || status > 999) return std::unexpected(std::move(text));
        // The partial text is dropped. With status 200 parse_body turns this into "bad response
        // body: ...", while with status 500 classify_status reports the status alone.
        answer.body_error = std::move(text);
        return answer;
    }
    answer.body = std::move(body);
    return answer;
}

// ---- wire shapes ----

std::optional<std::int64_t> fits_i64(const Json& v) {
    // Unsigned values are tested first so that one above 9223372036854775807 gives none instead of
    // wrapping to a negative number.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> wire_id(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return fits_i64(v);
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A lone sign or an empty text is no id. Spaces, decimal points and exponents are turned down
    // by the digit check that follows.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Accumulate negatively so the minimum fits.
    std::int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        // Asks whether value * 10 - d would fall below the minimum, without computing it. With
        // value at -922337203685477580, d = 8 gives a bound of the same number and passes,
        // reaching the minimum exactly; d = 9 gives a bound ending in 579 and is turned down.
        if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        // "9223372036854775808" without a minus sign arrives here as the minimum, which has no
        // positive counterpart, so negating it would overflow.
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

// Writes the same keys that read_remote_change looks up, so the two have to change together.
Json RemoteChange::to_json() const {
    Json j = Json::object();
    j["entity_type"] = entity_type;
    j["entity_id"] = entity_id;
    j["deleted"] = deleted;
    j["version"] = version;
    j["server_seq"] = server_seq ? Json(*server_seq) : Json(nullptr);
    j["updated_at"] = updated_at;
    j["data"] = data;
    return j;
}

// Unwraps an expected into a new local `var`, or returns its error from the enclosing function. It
// expands to several statements and also declares `var_r`, so it needs a braced scope, a name not
// yet used there, and a function whose error type is std::string.
#define QV_TRY(var, expr)                                       \
    auto var##_r = (expr);                                      \
    if (!var##_r) return std::unexpected(var##_r.error());      \
    auto var = std::move(*var##_r)

// Fields are read in a fixed order and the first failure is the one reported. Absent deleted,
// version and updated_at become false, 1 and 0, matching the defaults of the struct.
std::expected<RemoteChange, std::string> read_remote_change(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    RemoteChange c;
    QV_TRY(type, read_field<std::string>(v, "entity_type"));
    QV_TRY(id, read_field<std::string>(v, "entity_id"));
    QV_TRY(deleted, field_or<bool>(v, "deleted", false));
    QV_TRY(version, field_or<std::int64_t>(v, "version", 1));
    QV_TRY(seq, read_field<std::optional<std::int64_t>>(v, "server_seq"));
    QV_TRY(updated, field_or<std::int64_t>(v, "updated_at", 0));
    c.entity_type = std::move(type);
    c.entity_id = std::move(id);
    c.deleted = deleted;
    c.version = version;
    c.server_seq = seq;
    c.updated_at = updated;
    if (auto it = v.find("data"); it != v.end()) c.data = *it;
    return c;
}

std::expected<PushAckWire, std::string> read_push_ack(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    // Treats null like an absent key. A null entity_id is thus reported as a missing field, and a
    // null merged_fields leaves the optional empty instead of holding a JSON null.
    auto present = [&](std::string_view name) {
        auto it = v.find(name);
        return it != v.end() && !it->is_null();
    };
    PushAckWire a;
    // Both presence checks come before any type check: {"entity_id": 5} is reported as missing
    // "status", not as a wrong type for the id.
    if (!present("entity_id")) return std::unexpected(common::missing_field("entity_id"));
    if (!present("status")) return std::unexpected(common::missing_field("status"));
    QV_TRY(id, read_field<std::string>(v, "entity_id"));
    QV_TRY(status, read_field<std::string>(v, "status"));
    QV_TRY(version, read_field<std::optional<std::int64_t>>(v, "version"));
    QV_TRY(seq, read_field<std::optional<std::int64_t>>(v, "server_seq"));
    QV_TRY(error, read_field<std::optional<std::string>>(v, "error"));
    QV_TRY(skew, read_field<std::optional<std::int64_t>>(v, "clock_skew_ms"));
    a.entity_id = std::move(id);
    a.status = std::move(status);
    a.version = version;
    a.server_seq = seq;
    a.error = std::move(error);
    a.clock_skew_ms = skew;
    if (present("merged_fields")) a.merged_fields = v.at("merged_fields");
    return a;
}

std::expected<PushResponse, std::string> read_push_response(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    auto it = v.find("results");
    if (it == v.end()) return std::unexpected(common::missing_field("results"));
    if (!it->is_array()) return std::unexpected(common::invalid_type(*it, "a sequence"));
    PushResponse r;
    // One unreadable result fails the whole answer, so the caller never gets a list with some
    // acknowledgements silently left out.
    for (const auto& e : *it) {
        QV_TRY(ack, read_push_ack(e));
        r.results.push_back(std::move(ack));
    }
    QV_TRY(max_seq, field_or<std::int64_t>(v, "max_seq", 0));
    QV_TRY(atomic, read_field<std::optional<bool>>(v, "atomic_rejected"));
    r.max_seq = max_seq;
    r.atomic_rejected = atomic;
    return r;
}

std::expected<PullResponse, std::string> read_pull_response(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    auto it = v.find("changes");
    if (it == v.end()) return std::unexpected(common::missing_field("changes"));
    if (!it->is_array()) return std::unexpected(common::invalid_type(*it, "a sequence"));
    PullResponse r;
    // All or nothing as well: max_seq is never handed over together with a page from which an
    // unreadable change was dropped.
    for (const auto& e : *it) {
        QV_TRY(change, read_remote_change(e));
        r.changes.push_back(std::move(change));
    }
    QV_TRY(max_seq, field_or<std::int64_t>(v, "max_seq", 0));
    QV_TRY(has_more, field_or<bool>(v, "has_more", false));
    QV_TRY(passkeys, read_field<std::optional<bool>>(v, "passkey_records"));
    QV_TRY(access_rev, read_field<std::optional<std::int64_t>>(v, "access_rev"));
    r.max_seq = max_seq;
    r.has_more = has_more;
    r.passkey_records = passkeys;
    r.access_rev = access_rev;
    return r;
}

std::expected<MetaAnswer, std::string> read_meta_answer(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    MetaAnswer m;
    QV_TRY(found, read_field<bool>(v, "found"));
    m.found = found;
    // When nothing was found, the remaining fields are not looked at, so malformed values in them
    // cause no error.
    if (!found) return m;
    QV_TRY(vault_id, read_field<std::optional<std::string>>(v, "vault_id"));
    QV_TRY(payload, read_field<std::optional<std::string>>(v, "payload"));
    QV_TRY(version, read_field<std::optional<std::int64_t>>(v, "version"));
    QV_TRY(seq, read_field<std::optional<std::int64_t>>(v, "server_seq"));
    m.vault_id = std::move(vault_id);
    m.payload = std::move(payload);
    m.version = version;
    m.server_seq = seq;
    return m;
}

// The only error is a top level that is not an object; everything inside falls back to an empty
// value. A max_seq sent as the string "12" gives 0, because fits_i64 takes numbers only.
std::expected<BootstrapAnswer, std::string> read_bootstrap_answer(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    BootstrapAnswer b;
    if (auto it = v.find("workspace"); it != v.end()) {
        b.workspace_id = text_or_empty(*it, "id");
        b.workspace_name = text_or_empty(*it, "name");
    }
    if (auto it = v.find("max_seq"); it != v.end()) b.max_seq = fits_i64(*it).value_or(0);
    b.collections = array_or_none(v, "collections");
    b.requests = array_or_none(v, "requests");
    b.environments = array_or_none(v, "environments");
    b.variable_scopes = array_or_none(v, "variable_scopes");
    b.schema_nodes = array_or_none(v, "schema_nodes");
    b.extension_documents = array_or_none(v, "extension_documents");
    return b;
}

// Strict about epoch and the rows array, but the rows themselves are copied without being decoded,
// so a malformed row shows up only when someone reads it.
std::expected<StaleAnswer, std::string> read_stale_answer(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    StaleAnswer s;
    QV_TRY(epoch, read_field<std::int64_t>(v, "epoch"));
    auto it = v.find("rows");
    if (it == v.end()) return std::unexpected(common::missing_field("rows"));
    if (!it->is_array()) return std::unexpected(common::invalid_type(*it, "a sequence"));
    s.epoch = epoch;
    s.rows.assign(it->begin(), it->end());
    return s;
}

// Never fails: a value that is not an object gives no revision and no areas, which looks the same
// as an empty answer.
AccessAnswer read_access_answer(const Json& v) {
    AccessAnswer a;
    if (!v.is_object()) return a;
    if (auto it = v.find("access_rev"); it != v.end()) a.access_rev = wire_id(*it);
    if (auto it = v.find("areas"); it != v.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (!e.is_object()) continue;
            auto id = e.find("id");
            if (id == e.end()) continue;
            // 12 and "12" both give the area id 12. Order and duplicates are kept as received.
            if (auto n = wire_id(*id)) a.areas.push_back(*n);
        }
    }
    return a;
}

AreaPage read_area_page(const Json& v) {
    AreaPage p;
    if (!v.is_object()) return p;
    p.extension_documents = array_or_none(v, "extension_documents");
    // Unlike the ids in read_access_answer, a number sent as text is not accepted here and leaves
    // next empty.
    if (auto it = v.find("next"); it != v.end()) p.next = fits_i64(*it);
    return p;
}

#undef QV_TRY

// ---- the target ----

CloudTarget CloudTarget::new_personal(engine::AuthCfg auth) {
    // The factories set at most one of the three kind flags, and url() relies on that. Fields that
    // a kind does not use, such as path_id here, stay empty.
    CloudTarget t;
    t.auth = std::move(auth);
    t.client = sync_http_client();
    t.personal = true;
    return t;
}

CloudTarget CloudTarget::new_vault(engine::AuthCfg auth) {
    CloudTarget t;
    t.auth = std::move(auth);
    t.client = sync_http_client();
    t.vault = true;
    return t;
}

CloudTarget CloudTarget::new_team(engine::AuthCfg auth, std::string team_id) {
    CloudTarget t;
    t.auth = std::move(auth);
    t.path_id = std::move(team_id);
    t.client = sync_http_client();
    t.team = true;
    return t;
}

CloudTarget CloudTarget::new_workspace(engine::AuthCfg auth, std::string server_workspace_id,
                                       std::string workspace_uid) {
    // No flag is set: a workspace target is the case left over when personal, vault and team are
    // all false.
    return CloudTarget{.auth = std::move(auth),
                       .path_id = std::move(server_workspace_id),
                       .workspace_uid = std::move(workspace_uid),
                       .client = sync_http_client()};
}

std::string CloudTarget::base() const {
    std::string b = auth.base_url;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

// path is appended as it stands, while path_id is encoded. A workspace target with path_id "a/b"
// and path "push" gives base + "/workspaces/a%2Fb/sync/push".
std::string CloudTarget::url(std::string_view path) const {
    const std::string b = base();
    if (personal) return b + "/sync/personal/" + std::string(path);
    if (vault) return b + "/sync/vault/" + std::string(path);
    if (team) return b + "/sync/team/" + path_segment(path_id) + "/" + std::string(path);
    return b + "/workspaces/" + path_segment(path_id) + "/sync/" + std::string(path);
}

// Appends without looking for existing headers, so it must run once per request; send does that.
void CloudTarget::decorate(SyncRequest& request) const {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(auth.token.view()));
    request.headers.emplace_back("X-Client-Id", auth.client_id);
    request.headers.emplace_back("Accept", "application/json");
    if (vault) request.headers.emplace_back("X-Quorvy-Vault-Format", "2");
}

// Success means only that an answer arrived, whatever its status; handle_json judges that later.
// Every failure of the client becomes Offline, including an invalid address, a refused token and a
// cancelled request.
TargetResult<HttpAnswer> CloudTarget::send(std::string method, std::string address,
                                           std::optional<std::string> body) const {
    SyncRequest request{.method = std::move(method), .url = std::move(address), .headers = {}, .body = {}};
    decorate(request);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
    }
    auto answer = client.send(request);
    if (!answer) return std::unexpected(TargetError::offline(answer.error()));
    return std::move(*answer);
}

namespace {

// Expects an address without a query. {after: 5, limit: 1000} adds "?after=5&limit=1000", and an
// empty list leaves the address unchanged.
std::string with_query(std::string address, const std::vector<std::pair<std::string, std::string>>& query) {
    char sep = '?';
    for (const auto& [k, v] : query) {
        address += sep;
        address += path_segment(k);
        address += '=';
        address += path_segment(v);
        sep = '&';
    }
    return address;
}

TargetResult<Json> json_of(TargetResult<HttpAnswer> answer) {
    if (!answer) return std::unexpected(answer.error());
    return handle_json(*answer);
}

}  // namespace

// Relative to the base URL and independent of the target's kind. Only the query is encoded here,
// so callers must encode ids in path themselves, as fetch_access does.
TargetResult<Json> CloudTarget::get_path(std::string_view path,
                                         const std::vector<std::pair<std::string, std::string>>& query) const {
    return json_of(send("GET", with_query(base() + "/" + std::string(path), query), std::nullopt));
}

TargetResult<Json> CloudTarget::fetch_meta() const { return json_of(send("GET", url("meta"), std::nullopt)); }

TargetResult<Json> CloudTarget::pull(std::int64_t since) const {
    return json_of(send("GET", with_query(url("pull"), {{"since", std::to_string(since)}}), std::nullopt));
}

TargetResult<Json> CloudTarget::bootstrap() const { return json_of(send("GET", url("bootstrap"), std::nullopt)); }

TargetResult<Json> CloudTarget::fetch_stale() const {
    return json_of(send("GET", with_query(url("stale"), {{"limit", "100"}}), std::nullopt));
}

// An Offline error does not prove that the service did not receive the ops: a timeout can strike
// after the body has gone out.
TargetResult<PushResponse> CloudTarget::push_atomic(const std::vector<Json>& ops, bool atomic) const {
    Json body = Json::object();
    body["client_id"] = auth.client_id;
    body["ops"] = Json::array();
    for (const auto& op : ops) body["ops"].push_back(op);
    // The key is left out rather than sent as false.
    if (atomic) body["atomic"] = true;
    // The ops may hold numbers kept as written, which only our writer writes.
    auto text = common::json::write_compact(body);
    if (!text) return std::unexpected(TargetError::server("could not write the push body: " + text.error()));
    auto answer = send("POST", url("push"), std::move(*text));
    if (!answer) return std::unexpected(answer.error());
    return handle_push_json(*answer);
}

TargetResult<Json> CloudTarget::fetch_access() const {
    return get_path("teams/" + path_segment(path_id) + "/access");
}

TargetResult<Json> CloudTarget::fetch_area_page(std::int64_t area_id, std::int64_t after) const {
    return get_path("sync/team/" + path_segment(path_id) + "/areas/" + std::to_string(area_id) + "/bootstrap",
                    {{"after", std::to_string(after)}, {"limit", "1000"}});
}

// Translates local names to those of the wire. A "workspaces" row goes out under workspace_uid
// instead of its local id, which ack_entity_id reverses, and both schema tables share the type
// "schema_nodes".
Json CloudTarget::to_wire_op(const Mutation& m) const {
    std::string type = m.entity_type;
    std::string id = m.entity_id;
    std::optional<std::string_view> kind;
    if (m.entity_type == "workspaces") {
        id = workspace_uid;
    } else if (m.entity_type == "schema_items" || m.entity_type == "schema_folders") {
        kind = m.entity_type == "schema_items" ? "item" : "folder";
        type = "schema_nodes";
    }
    // Works on a copy, so the mutation keeps its fields as they were.
    Json fields = m.fields;
    if (kind && fields.is_object()) {
        auto set = fields.find("set");
        // The shared type no longer says which table the row came from, so the kind is recorded
        // here: {"set": {"name": "x"}} from schema_items gains "kind": "item". Fields without a
        // "set" object are sent without a kind.
        if (set != fields.end() && set->is_object()) (*set)["kind"] = std::string(*kind);
    }
    Json op = Json::object();
    op["entity_type"] = type;
    op["entity_id"] = id;
    op["op"] = m.op;
    op["fields"] = std::move(fields);
    op["base_version"] = m.base_version ? Json(*m.base_version) : Json(nullptr);
    op["updated_at"] = m.created_at;
    // Read when the op is built, whereas updated_at is the time stored with the row. An op that is
    // kept and sent later would carry an old clock reading.
    op["client_now_ms"] = neighbours::now_unix_millis();
    return op;
}

// Pass the batch the push was built from: the local id is taken from its first "workspaces" row.
// Without such a row, or for any other id, the result's id is returned unchanged.
std::string CloudTarget::ack_entity_id(std::string_view result_entity_id, const std::vector<Mutation>& batch) const {
    if (result_entity_id == workspace_uid)
        for (const auto& row : batch)
            if (row.entity_type == "workspaces") return row.entity_id;
    return std::string(result_entity_id);
}

}  // namespace quorvy::sync

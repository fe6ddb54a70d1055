/*
 * Speaks HTTP to the team storage service in two ways. JSON calls carry the sign-in token to the
 * session's address, each on a new client, and their answers are collected whole before they are
 * parsed. Transfers to and from pre-signed addresses carry no token and borrow clients from a pool
 * that copies of an Api share. Ids are checked before they enter a path or a body, and addresses
 * before a request goes out. Trust roots are read when a client is built, so they have to be set
 * before the first Api is created to cover all of its clients.
 */
#include "team_files/transfer/api.hpp"

#include <curl/curl.h>

#include <mutex>

#include "common/base64.hpp"
#include "common/bounded_read.hpp"
#include "common/text.hpp"
#include "http_client/client.hpp"

namespace quorvy::team_files::transfer::api {

namespace hr = http_request;

namespace {

constexpr std::chrono::seconds kConnectTimeout{20};
// Limits a whole JSON call; the stored transfers get their limit from the caller instead.
constexpr std::chrono::seconds kApiTimeout{60};
// An API answer is a small JSON record; anything larger is refused unread.
constexpr std::size_t kMaxAnswerBytes = 32u << 20;

// Guards roots_file(), which settings() reads and set_trust_roots() writes, possibly from
// different threads. Both are function statics, so they exist from their first use, whatever the
// order in which other globals are initialised.
std::mutex& roots_mutex() {
    static std::mutex m;
    return m;
}
std::string& roots_file() {
    static std::string path;
    return path;
}

hr::ClientSettings settings() {
    hr::ClientSettings s;
    // No overall limit on the client itself, because each send passes its own.
    s.total_timeout.reset();
    s.connect_timeout = kConnectTimeout;
    s.cookie_store = false;
    // The address checks look only at the URL a request starts with, so a followed redirect could
    // carry the token to an address that was not checked. A 3xx answer comes back to the caller as
    // it is.
    s.redirect_rule = hr::no_redirects();
    std::lock_guard lock(roots_mutex());
    if (!roots_file().empty()) s.ca_file = roots_file();
    return s;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Splits an address with curl's own URL parser. With flags of 0 curl refuses an address without a
// scheme, which gives nullopt here. The scheme is lowered so that callers can compare it with
// plain "https" and "http".
std::optional<UrlParts> url_parts(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        out = UrlParts{scheme ? common::ascii_lower(scheme) : "", host ? host : ""};
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

// Puts the first cause in front of the message: causes {"a", "b"} and message "m" give "a: m".
std::string send_failure_text(const hr::SendError& e) {
    if (e.causes.empty()) return e.message;
    return e.causes.front() + ": " + e.message;
}

// Collects a whole answer, up to the limit.
class Collect : public hr::ResponseSink {
public:
    std::expected<void, std::string> on_head(const hr::ResponseHead& head) override {
        answer.status = head.status;
        answer.headers = head.headers;
        // The announced length only sizes the buffer, and only within the limit; the limit itself
        // is kept by body.append() as the data arrives.
        if (head.content_length && *head.content_length <= kMaxAnswerBytes)
            body.bytes().reserve(static_cast<std::size_t>(*head.content_length));
        return {};
    }
    std::expected<void, std::string> on_data(std::string_view chunk) override { return body.append(chunk); }
    std::optional<std::string> cancelled() const override {
        if (cancel && cancel->load()) return std::string("cancelled");
        return std::nullopt;
    }
    Answer answer;
    common::BoundedBody body{kMaxAnswerBytes, "answer too large"};
    // Not owned; null means that the call cannot be cancelled.
    const std::atomic<bool>* cancel = nullptr;
};

// A few idle clients, so that calls from several threads each get a handle of
// their own and consecutive calls reuse connections.
class Pool {
public:
    // Hands the caller sole ownership of a client, the most recently returned one first. The lock
    // covers the list alone, so building a new client does not hold up other threads. The number
    // of clients in use at once has no cap; only the idle ones are limited, in give().
    std::expected<std::unique_ptr<hr::Client>, TransferError> take() const {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        auto c = hr::Client::build(settings());
        if (!c) return std::unexpected(TransferError::network(c.error()));
        return std::make_unique<hr::Client>(std::move(*c));
    }
    void give(std::unique_ptr<hr::Client> c) const {
        std::lock_guard lock(mutex_);
        // A fifth idle client is not kept and is destroyed with the parameter.
        if (idle_.size() < 4) idle_.push_back(std::move(c));
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<hr::Client>> idle_;
};

// Sends a request and gathers the answer. A failure of kind Send becomes an error, while the other
// kinds still give an Answer, with the reason in body_error, so that the caller can go by the
// status even when the body is unusable.
std::expected<Answer, TransferError> send_collect(hr::Client& client, hr::OutgoingRequest request,
                                                  std::chrono::milliseconds limit,
                                                  const std::atomic<bool>* cancel = nullptr) {
    // Copied because the request is moved into send() and the error texts need the address
    // afterwards.
    const std::string url = request.url;
    Collect sink;
    sink.cancel = cancel;
    auto head = client.send(std::move(request), sink, limit);
    // The flag wins even over a complete answer, so Cancelled does not prove that the server left
    // the request undone.
    if (cancel && cancel->load()) return std::unexpected(TransferError::of(TransferError::Kind::Cancelled));
    if (!head) {
        const auto& f = head.error();
        if (f.kind == hr::SendFailure::Kind::Send) return std::unexpected(error::from_http_error(send_failure_text(f.error), url));
        if (sink.body.over()) {
            sink.answer.body_error = sink.body.error();
        } else {
            sink.answer.body_error = error::from_http_error(send_failure_text(f.error), url).text;
        }
    }
    sink.answer.body = sink.body.take();
    return std::move(sink.answer);
}

// API requests are not all idempotent (completing an upload is not), so each
// goes on a connection of its own: the HTTP library silently sends a request
// again when a reused connection dies before the answer.
std::expected<Answer, TransferError> send_api(hr::OutgoingRequest request, const std::atomic<bool>* cancel) {
    auto client = hr::Client::build(settings());
    if (!client) return std::unexpected(TransferError::network(client.error()));
    return send_collect(*client, std::move(request), kApiTimeout, cancel);
}

// Attaches the token to whatever URL it is given, so the base must have passed check_session_base
// first.
hr::OutgoingRequest bearer_request(std::string method, std::string url, const common::SecretBytes& token,
                                   const std::string& client_id, const std::optional<wire::Json>& body) {
    hr::OutgoingRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {{"Authorization", "Bearer " + std::string(token.view())},
                 {"X-Client-Id", client_id},
                 {"Accept", "application/json"}};
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body->dump();
    }
    return r;
}

// Paths are joined with a leading slash, so a base ending in "//" loses both here and the joined
// address has just one.
std::string trim_base(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

// The token travels only to https, or over http to this machine.
std::expected<UrlParts, TransferError> check_session_base(const std::string& base) {
    auto parts = url_parts(base);
    if (!parts) return std::unexpected(TransferError::network("invalid team storage address"));
    if (parts->scheme == "https" || (parts->scheme == "http" && hr::is_loopback_host(parts->host))) return *parts;
    return std::unexpected(TransferError::protocol("the sign-in token goes only to https or to a loopback address"));
}

std::expected<void, TransferError> malformed() {
    return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
}

// An absent id is sent as an explicit null, not left out. update_node depends on the difference.
wire::Json optional_id(const std::optional<std::string>& id) { return id ? wire::Json(*id) : wire::Json(nullptr); }

}  // namespace

// State held in common by copies of an Api. After create() only the pool changes, and it has its
// own lock, so the other fields are read without one.
struct Api::Shared {
    std::string base_url;
    // Kept so that check_stored can tell whether this session may use http addresses.
    std::string scheme;
    common::SecretBytes token;
    std::string client_id;
    std::string team_id;
    Pool pool;
};

// Wipes the body on every path that drops an answer, including early error returns. Copies of the
// body taken elsewhere need a wipe of their own, as in changes().
Answer::~Answer() { common::wipe(body.data(), body.size()); }

// Accepts 1 to 64 ASCII letters, digits, '-' and '_'. Such an id can go into a URL path without
// escaping: "a-1_B" passes, while "a/b", "a?b" and ".." are refused. The ranges are spelled out so
// that the locale has no say.
bool is_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Affects only clients built later; idle clients in a pool keep the roots they were built with. An
// empty path leaves the default of ClientSettings in force.
void set_trust_roots(std::string pem_path) {
    std::lock_guard lock(roots_mutex());
    roots_file() = std::move(pem_path);
}

// Turns an answer into a typed error. An unreadable body leaves the error name empty, so a 409 is
// then neither UploadLost nor Conflict but a general error named "http_409". A 404 is NotFound
// whatever its body says.
TransferError refusal(Answer answer) {
    wire::ErrorBody body;
    if (!answer.body_error) {
        auto parsed = wire::parse_text<wire::ErrorBody>(answer.body, [](wire::Json& v) { return wire::read_error_body(v); });
        if (parsed) body = std::move(*parsed);
    }
    if (answer.status == 404) return TransferError::of(TransferError::Kind::NotFound);
    if (answer.status == 409 && body.error == "upload_lost") return TransferError::of(TransferError::Kind::UploadLost);
    if (answer.status == 409 && body.error == "conflict") return TransferError::conflict(body.current_version_id, std::nullopt);
    return TransferError::api(answer.status, body.error.empty() ? "http_" + std::to_string(answer.status) : body.error);
}

std::expected<Api, TransferError> Api::create(const Session& session, std::string_view team_id) {
    if (!is_id(team_id)) return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
    const std::string base = trim_base(session.base_url);
    auto parts = check_session_base(base);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // Fail here when the client library cannot give a client at all.
    Pool probe;
    auto client = probe.take();
    if (!client) return std::unexpected(std::move(client.error()));
    auto s = std::make_shared<Shared>();
    s->base_url = base + "/teams/" + std::string(team_id) + "/storage";
    s->scheme = parts->scheme;
    s->token = session.token;
    s->client_id = session.client_id;
    s->team_id = std::string(team_id);
    // The client built as a probe is not wasted: the first stored transfer takes it from here.
    s->pool.give(std::move(*client));
    return Api(std::move(s));
}

const std::string& Api::base_url() const { return s_->base_url; }
const std::string& Api::team_id() const { return s_->team_id; }

// The path must start with '/' and is appended unescaped, so callers check ids beforehand. Answers
// of any status are returned as they are, for the caller to judge.
std::expected<Answer, TransferError> Api::call(std::string_view method, std::string_view path,
                                               const std::optional<wire::Json>& body) const {
    return send_api(
        bearer_request(std::string(method), s_->base_url + std::string(path), s_->token, s_->client_id, body),
        cancel_.get());
}

// The copy shares token and pool with the original, which stays without the new flag. The flag
// reaches JSON calls only: get_stored asks its reader instead, and put_stored has no cancellation.
Api Api::cancelled_by(std::shared_ptr<std::atomic<bool>> flag) const {
    Api copy = *this;
    copy.cancel_ = std::move(flag);
    return copy;
}

std::expected<wire::StartResponse, TransferError> Api::start_upload(const wire::UploadTarget& target,
                                                                    std::uint64_t stream_size, std::uint64_t plain_size,
                                                                    std::uint32_t chunk_size,
                                                                    std::uint64_t part_size) const {
    wire::Json body = wire::Json::object();
    body["size"] = stream_size;
    body["plain_size"] = plain_size;
    body["chunk_size"] = chunk_size;
    body["part_size"] = part_size;
    body["key_alg"] = wire::kKeyAlg;
    // The target decides the remaining fields: a new version names its node and the version it
    // builds on, a new file its parent and name. The name needs no is_id check because it travels
    // as a JSON string and not in the path.
    if (const auto* v = std::get_if<wire::NewVersion>(&target)) {
        if (!is_id(v->node_id)) return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
        body["node_id"] = v->node_id;
        body["base_version"] = v->base_version;
    } else {
        const auto& f = std::get<wire::NewFile>(target);
        if (f.parent_id && !is_id(*f.parent_id)) return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
        body["parent_id"] = optional_id(f.parent_id);
        body["name"] = f.name;
    }
    return parse<wire::StartResponse>(call("POST", "/uploads", body), [](wire::Json& v) { return wire::read_start(v); });
}

std::expected<wire::PartsResponse, TransferError> Api::part_urls(std::string_view upload_id,
                                                                 const std::vector<std::uint32_t>& parts) const {
    if (!is_id(upload_id)) return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
    wire::Json body = wire::Json::object();
    body["part_numbers"] = parts;
    return parse<wire::PartsResponse>(call("POST", "/uploads/" + std::string(upload_id) + "/parts", body),
                                      [](wire::Json& v) { return wire::read_parts(v); });
}

// Name and parent are sent only with a copy target, and the MAC only when given, as base64 text.
// With neither, the body is an empty object.
std::expected<wire::NodeInfo, TransferError> Api::complete(std::string_view upload_id,
                                                           const std::optional<CopyTarget>& copy,
                                                           const std::optional<crypto::Mac>& content_mac) const {
    if (!is_id(upload_id) || (copy && copy->parent_id && !is_id(*copy->parent_id)))
        return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
    wire::Json body = wire::Json::object();
    if (copy) {
        body["name"] = copy->name;
        body["parent_id"] = optional_id(copy->parent_id);
    }
    if (content_mac) body["content_mac"] = common::base64::encode(std::span<const std::uint8_t>(*content_mac));
    return parse<wire::NodeInfo>(call("POST", "/uploads/" + std::string(upload_id) + "/complete", body),
                                 [](wire::Json& v) { return wire::read_node_info(v); });
}

std::expected<void, TransferError> Api::abort(std::string_view upload_id) const {
    if (!is_id(upload_id)) return malformed();
    auto answer = call("DELETE", "/uploads/" + std::string(upload_id), std::nullopt);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A 404 means the upload is already gone, so aborting twice succeeds. An Api whose cancel flag
    // is set answers Cancelled here as well, so cleaning up after a cancelled upload takes an Api
    // without that flag.
    if (answer->status == 404 || (answer->status >= 200 && answer->status <= 299)) return {};
    return std::unexpected(refusal(std::move(*answer)));
}

// One malformed id refuses the whole request before anything is sent.
std::expected<wire::AccessResponse, TransferError> Api::access(const std::vector<std::string>& version_ids) const {
    for (const auto& id : version_ids)
        if (!is_id(id)) return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
    wire::Json body = wire::Json::object();
    body["version_ids"] = version_ids;
    return parse<wire::AccessResponse>(call("POST", "/access", body), [](wire::Json& v) { return wire::read_access(v); });
}

std::expected<nodes::ChangesPage, TransferError> Api::changes(std::uint64_t since, std::uint32_t limit) const {
    auto answer = call("GET", "/changes?since=" + std::to_string(since) + "&limit=" + std::to_string(limit), std::nullopt);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Handled before parse because here the body decides which error a 404 becomes, while
    // refusal() would make it a plain NotFound. A body that was not read completely is passed on
    // as absent.
    if (answer->status == 404) {
        std::optional<std::string> body;
        if (!answer->body_error) body = answer->body;
        auto e = nodes::feed_not_found(body);
        // This is a second copy of the text, which the Answer's destructor does not reach.
        if (body) common::wipe(body->data(), body->size());
        return std::unexpected(std::move(e));
    }
    return parse<nodes::ChangesPage>(std::move(answer), [](wire::Json& v) { return nodes::read_changes_page(v); });
}

std::expected<nodes::WireNode, TransferError> Api::create_folder(const std::optional<std::string>& parent_id,
                                                                 std::string_view name) const {
    if (parent_id && !is_id(*parent_id)) return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
    wire::Json body = wire::Json::object();
    body["parent_id"] = optional_id(parent_id);
    body["name"] = std::string(name);
    return parse<nodes::WireNode>(call("POST", "/folders", body), [](wire::Json& v) { return nodes::read_wire_node(v); });
}

// new_parent has three states: an empty outer optional leaves parent_id out of the body, a set
// outer with an empty inner sends null, and a set inner sends that id. An absent new_name is left
// out in the same way.
std::expected<nodes::WireNode, TransferError> Api::update_node(
    std::string_view node_id, const std::optional<std::optional<std::string>>& new_parent,
    const std::optional<std::string>& new_name) const {
    if (!is_id(node_id) || (new_parent && *new_parent && !is_id(**new_parent)))
        return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
    wire::Json body = wire::Json::object();
    if (new_parent) body["parent_id"] = optional_id(*new_parent);
    if (new_name) body["name"] = *new_name;
    return parse<nodes::WireNode>(call("PATCH", "/nodes/" + std::string(node_id), body),
                                  [](wire::Json& v) { return nodes::read_wire_node(v); });
}

std::expected<void, TransferError> Api::trash_node(std::string_view node_id) const {
    if (!is_id(node_id)) return malformed();
    // The reader ignores the JSON and returns true, since there is nothing to hand on; the call
    // goes through parse only for its error handling.
    auto read = parse<bool>(call("DELETE", "/nodes/" + std::string(node_id), std::nullopt),
                            [](wire::Json&) -> wire::Read<bool> { return true; });
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
}

namespace {

// Pre-signed addresses: https, or http when the session is http; nothing else.
std::expected<void, TransferError> check_stored(const std::string& url, const std::string& session_scheme) {
    // create() accepts an http session only for a loopback host, so http addresses pass only in
    // sessions with this machine.
    auto parts = url_parts(url);
    if (parts && (parts->scheme == "https" || (parts->scheme == "http" && session_scheme == "http"))) return {};
    return std::unexpected(TransferError::protocol("storage address is not https"));
}

// Passes a response on to a BodyReader. The HTTP client knows only text errors, so the typed error
// is kept in the sink and get_stored picks it up after the send.
class StreamSink : public hr::ResponseSink {
public:
    explicit StreamSink(BodyReader& reader) : reader_(reader) {}
    std::expected<void, std::string> on_head(const hr::ResponseHead& head) override {
        status = head.status;
        return keep(reader_.on_head(head.status, head.headers));
    }
    std::expected<void, std::string> on_data(std::string_view chunk) override {
        return keep(reader_.on_data({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}));
    }
    std::optional<std::string> cancelled() const override {
        if (!reader_.cancelled()) return std::nullopt;
        if (!error) error = TransferError::of(TransferError::Kind::Cancelled);
        return std::string("transfer cancelled");
    }
    std::uint16_t status = 0;
    // Mutable because cancelled() is const yet has to record why the transfer stopped. It does not
    // replace an error that is already there.
    mutable std::optional<TransferError> error;

private:
    std::expected<void, std::string> keep(std::expected<void, TransferError> r) {
        if (r) return {};
        error = std::move(r.error());
        return std::unexpected(error->message());
    }
    BodyReader& reader_;
};

}  // namespace

// Success means only that the response was delivered. The status goes to the reader, which has to
// judge it: a server may ignore Range and answer 200 with the whole body instead of 206.
std::expected<void, TransferError> Api::get_stored(const std::string& url, std::uint64_t offset,
                                                   std::chrono::seconds limit, BodyReader& reader) const {
    if (auto ok = check_stored(url, s_->scheme); !ok) return ok;
    auto client = s_->pool.take();
    if (!client) return std::unexpected(std::move(client.error()));
    hr::OutgoingRequest r{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
    // An offset of 1000 sends "bytes=1000-", meaning everything from byte 1000 on. At offset 0 the
    // header is left out and the whole object is asked for.
    if (offset != 0) r.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    StreamSink sink(reader);
    auto head = (*client)->send(std::move(r), sink, limit);
    // Returned whether or not the send worked. Reusing connections is acceptable for these
    // transfers because repeating a GET or a PUT of the same bytes has the same effect as sending
    // it once.
    s_->pool.give(std::move(*client));
    if (head) return {};
    if (head.error().kind == hr::SendFailure::Kind::Sink && sink.error) return std::unexpected(std::move(*sink.error));
    return std::unexpected(error::from_http_error(send_failure_text(head.error().error), url));
}

// Gives back whatever status the storage answered, so the caller must check it. The body is passed
// as a view, not copied, and must stay unchanged until the call returns.
std::expected<std::uint16_t, TransferError> Api::put_stored(const std::string& url, std::span<const std::uint8_t> body,
                                                            std::chrono::seconds limit) const {
    if (auto ok = check_stored(url, s_->scheme); !ok) return std::unexpected(std::move(ok.error()));
    auto client = s_->pool.take();
    if (!client) return std::unexpected(std::move(client.error()));
    auto answer = send_collect(**client,
                               hr::OutgoingRequest{.method = "PUT", .url = url, .headers = {}, .body = std::nullopt,
                                                   .body_view = std::string_view(reinterpret_cast<const char*>(body.data()), body.size())},
                               limit);
    s_->pool.give(std::move(*client));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return answer->status;
}

// Works without an Api, so it repeats the id and address checks that create() makes. It passes no
// cancel flag and can end early only through the time limit or an error.
std::expected<wire::LinkAccess, TransferError> link_access(const Session& session, std::string_view public_id) {
    if (!is_id(public_id)) return std::unexpected(TransferError::protocol(std::string(kMalformedId)));
    const std::string base = trim_base(session.base_url);
    if (auto ok = check_session_base(base); !ok) return std::unexpected(std::move(ok.error()));
    return parse<wire::LinkAccess>(
        send_api(bearer_request("POST", base + "/d/" + std::string(public_id) + "/download", session.token,
                                session.client_id, std::nullopt),
                 nullptr),
        [](wire::Json& v) { return wire::read_link_access(v); });
}

}  // namespace quorvy::team_files::transfer::api

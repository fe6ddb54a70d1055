/*
 * Sends each JSON message as its own POST and picks the matching answer out of a plain body or an
 * event stream. post and send both go through Impl::exchange, which builds the headers, borrows a
 * transfer handle and turns failures into texts, while AnswerSink watches the head and the data
 * and stops the transfer once it has enough; send then takes the answer from the sink. The session
 * id, the bearer token and the idle handles each have their own mutex, and an atomic flag closes
 * the connection. A session id learnt from one answer goes out with later requests.
 */
#include <curl/curl.h>

#include <mutex>

#include "common/http_status.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "http_client/client.hpp"
#include "mcp_client/http/http.hpp"
#include "mcp_client/rpc/rpc.hpp"

namespace quorvy::mcp_client::http {

namespace hr = http_request;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds connecting only; the exchange as a whole is bounded by the sink's deadlines or by the
// limit given to fetch.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
// Ends a transfer on purpose once the sink has what it needs.
constexpr std::string_view kEnough = "\x01mcp-client: enough";
constexpr std::string_view kClosed = "the connection was closed";

// exchange compares an error with this same text to tell an oversized body from other failures, so
// both sides must take it from here.
std::string too_large() { return common::over_limit("the answer", kAnswerLimit); }

// Lets a unique_ptr own the URL handle, so each early return of allowed_address releases it.
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// None stands for a part that is absent as well as for a failed read. libcurl allocates the text,
// so it is copied and then released with curl_free.
std::optional<std::string> url_part(CURLU* u, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::string out(raw);
    curl_free(raw);
    return out;
}

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 turns an upper-case letter into its lower-case one ('A' 0x41 becomes 0x61),
    // so one range test covers both.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name is refused, and so is one with a space or a colon, which would break the header
// line.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_tchar(c)) return false;
    return true;
}

// No control byte but tab: what a header line can carry.
bool valid_value(std::string_view value) {
    // Bytes from 0x80 up pass here, so a UTF-8 value can be sent; printable_ascii refuses them.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Bytes 32 to 126, or tab.
bool printable_ascii(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
    return true;
}

// The comparison is exact, so callers pass the name in lower case; of several equal headers the
// first is used.
std::optional<std::string> header_of(const hr::ResponseHead& head, std::string_view name) {
    for (const auto& [n, v] : head.headers)
        if (n == name) return v;
    return std::nullopt;
}

// The charset comes from the content type: `text/html; Charset="ISO-8859-1"; x=1` gives
// iso-8859-1. For the single-byte charsets each byte is its own code point, so 0xE9 becomes the
// two UTF-8 bytes C3 A9. Everything else is read as UTF-8 with bad bytes replaced.
std::string body_text(const hr::ResponseHead& head, std::string_view bytes) {
    std::string charset;
    if (auto type = header_of(head, "content-type")) {
        const std::string v = common::ascii_lower(*type);
        if (auto at = v.find("charset="); at != std::string::npos) {
            charset = v.substr(at + 8);
            charset = charset.substr(0, charset.find(';'));
            std::erase(charset, '"');
            std::erase(charset, ' ');
        }
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        std::string out;
        for (unsigned char c : bytes) common::append_utf8(out, c);
        return out;
    }
    return common::utf8_lossy(bytes);
}

// Counts characters, not bytes, so the cut does not fall inside a UTF-8 sequence. Each step is at
// least one byte, which keeps the loop moving.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += std::max<std::size_t>(1, common::utf8_step(text, at).length);
    return std::string(text.substr(0, std::min(at, text.size())));
}

// Part seconds are cut off: 1500 ms gives "1".
std::string seconds_of(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Reads what one post needs of the answer: the head, then either nothing
// (post), the whole body (JSON, an error status) or the event stream until
// the answer to `id` turns up.
class AnswerSink : public hr::ResponseSink {
public:
    // An `id` of none means that no answer is awaited, as in post. The time-out runs from
    // construction, so the wait for the head counts against it.
    AnswerSink(std::optional<std::uint64_t> id, std::chrono::milliseconds timeout, const std::atomic<bool>& closed,
               bool whole = false)
        : id_(id), timeout_(timeout), whole_(whole), started_(Clock::now()), closed_(closed) {
        deadlines_.head = started_ + timeout;
    }

    std::optional<std::string> cancelled() const override {
        if (closed_.load()) return std::string(kClosed);
        return std::nullopt;
    }

    std::expected<void, std::string> on_head(const hr::ResponseHead& head) override {
        head_ = head;
        const bool success = head.status >= 200 && head.status <= 299;
        // The error returned here is a signal, not a failure: it ends the transfer, and exchange
        // recognises the text. For 401 and 403 the status and the headers are all that is used.
        if (head.status == 401 || head.status == 403) return std::unexpected(std::string(kEnough));
        if (success && !id_) return std::unexpected(std::string(kEnough));
        // For other statuses stream_ stays false, so an error body is gathered as plain bytes even
        // when it is labelled as an event stream.
        if (success) {
            auto type = header_of(head, "content-type");
            stream_ = type && printable_ascii(*type) && common::ascii_lower(*type).starts_with("text/event-stream");
        }
        // A stream has the time-out once more from now, unless it bounds the
        // whole exchange; a body shares the whole exchange's.
        deadlines_.body = stream_ && !whole_ ? Clock::now() + timeout_ : started_ + timeout_;
        return {};
    }

    std::expected<void, std::string> on_data(std::string_view chunk) override {
        if (!stream_) {
            return body_.append(chunk);
        }
        // The answer is looked for before the refusal and the size are checked, so an answer that
        // arrived in this chunk wins over trouble in the data after it.
        if (take(events_.feed(chunk))) return std::unexpected(std::string(kEnough));
        if (auto refused = events_.refused()) return std::unexpected(std::string(rpc::kNotJson) + *refused);
        // Bounds the event still being gathered, not the stream as a whole, which may be longer.
        if (events_.pending() > kAnswerLimit) return std::unexpected(too_large());
        return {};
    }

    // The last event of a stream that ended without its blank line.
    void finish() {
        // With an answer already held the rest is left alone, so a late event cannot replace it.
        if (!answer_) take(events_.finish());
    }
    const std::optional<std::string>& refused() const { return events_.refused(); }

    const hr::Deadlines& deadlines() const { return deadlines_; }

    // None means that no head arrived, which exchange reports as a server it could not reach.
    std::optional<hr::ResponseHead> head_;
    // Filled from event streams only; a JSON body stays in body_ and is parsed by send.
    std::optional<Json> answer_;
    bool stream_ = false;
    common::BoundedBody body_{kAnswerLimit, too_large()};

private:
    std::optional<std::uint64_t> id_;
    std::chrono::milliseconds timeout_;
    bool whole_;
    // With a time-out of 30 s and a head after 10 s, a stream may run until 40 s after the start;
    // a JSON body, or a stream with whole_ set, ends at 30 s.
    hr::Deadlines deadlines_;
    Clock::time_point started_;
    // Refers to the flag in Impl, so the sink must not outlive the connection.
    const std::atomic<bool>& closed_;
    // Notifications before the answer are passed over as they come, unparsed.
    rpc::SseReader events_{rpc::kMessageBudget, true};

    // Answers to other ids are dropped, and so is whatever follows the match in the same batch.
    // Reading *id_ is valid because on_head stops a successful answer without an id before stream_
    // can be set.
    bool take(std::vector<Json> messages) {
        for (auto& message : messages) {
            auto kind = rpc::classify(std::move(message));
            if (auto* answer = std::get_if<rpc::Answer>(&kind); answer && answer->id == *id_) {
                answer_ = std::move(answer->message);
                return true;
            }
        }
        return false;
    }
};

}  // namespace

bool allowed_address(std::string_view a) {
    if (a.starts_with("https://")) return true;
    // curl_url_set takes a C string and would stop at a NUL byte, so the address checked would be
    // shorter than the one given.
    if (!a.starts_with("http://") || a.find('\0') != std::string_view::npos) return false;
    // Read as libcurl will read it when it connects; user information is
    // refused since it can make a loopback name into a mere login.
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return false;
    const std::string owned(a);
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return false;
    for (CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_ZONEID})
        if (url_part(u.get(), which)) return false;
    const auto host = url_part(u.get(), CURLUPART_HOST);
    if (!host) return false;
    const std::string h = common::ascii_lower(*host);
    return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

// The address, the headers and the settings are filled in by make and not changed afterwards, so
// they are read without a lock.
struct HttpConn::Impl {
    std::string address;
    HeaderPairs headers;
    hr::ClientSettings settings;

    // Transfer handles are not shared between threads: an idle one is taken
    // for a post and put back after it, so concurrent posts each get their own.
    std::mutex idle_mutex;
    std::vector<hr::Client> idle;

    mutable std::mutex session_mutex;
    // None until an answer carries one; a later answer with another id replaces it.
    std::optional<std::string> session_id;
    std::string protocol_version{rpc::kProtocolVersion};

    std::mutex token_mutex;
    std::optional<common::SecretBytes> token;

    // Set by cancel and not cleared again, so a closed connection stays closed.
    std::atomic<bool> closed{false};

    // The lock covers only the look into the list; a new handle is built outside it, so other
    // threads are not held up. The list grows no larger than the number of exchanges that ran at
    // once.
    std::expected<hr::Client, std::string> take_client() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                hr::Client c = std::move(idle.back());
                idle.pop_back();
                return c;
            }
        }
        return hr::Client::build(settings);
    }
    void give_back(hr::Client client) {
        std::lock_guard lock(idle_mutex);
        idle.push_back(std::move(client));
    }

    // One exchange; on success the sink holds the head and what was read.
    std::expected<std::unique_ptr<AnswerSink>, std::string> exchange(const Json& message,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::optional<std::uint64_t> id,
                                                                     bool whole = false);
};

HttpConn::HttpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpConn::~HttpConn() {
    if (!impl_) return;
    std::lock_guard lock(impl_->token_mutex);
    impl_->token.reset();
}

std::expected<std::unique_ptr<HttpConn>, std::string> HttpConn::make(std::string_view address, HeaderPairs headers) {
    const std::string_view trimmed = common::trim(address);
    if (!allowed_address(trimmed)) return std::unexpected(std::string(kAddressError));
    auto impl = std::make_unique<Impl>();
    impl->address = std::string(trimmed);
    impl->headers = std::move(headers);
    impl->settings.connect_timeout = kConnectTimeout;
    // No fixed total, since a stream may run longer than a body; each exchange brings its own
    // deadlines.
    impl->settings.total_timeout.reset();
    // Tokens and vault header values never follow a redirect to another origin.
    impl->settings.redirect_rule = hr::no_redirects();
    // The first handle is built now, so settings that cannot work fail here and not at the first
    // post; it then waits as the first idle one.
    auto client = hr::Client::build(impl->settings);
    if (!client) return std::unexpected(client.error());
    impl->idle.push_back(std::move(*client));
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<HttpConn>(new HttpConn(std::move(impl)));
}

void HttpConn::set_bearer(std::optional<std::string_view> token) {
    std::lock_guard lock(impl_->token_mutex);
    impl_->token.reset();
    if (token) impl_->token.emplace(*token);
}

void HttpConn::cancel() { impl_->closed.store(true); }

void HttpConn::set_protocol_version(std::string_view version) {
    // An unusable version is ignored and the one in use stays.
    if (version.empty() || !printable_ascii(version)) return;
    std::lock_guard lock(impl_->session_mutex);
    impl_->protocol_version = std::string(version);
}

const std::string& HttpConn::address() const { return impl_->address; }

std::optional<std::string> HttpConn::session_id() const {
    std::lock_guard lock(impl_->session_mutex);
    return impl_->session_id;
}

std::expected<std::unique_ptr<AnswerSink>, std::string> HttpConn::Impl::exchange(
    const Json& message, std::chrono::milliseconds timeout, std::optional<std::uint64_t> id, bool whole) {
    // Later entries replace earlier ones of the same name (any letter case).
    std::vector<std::pair<std::string, std::string>> list;
    auto put = [&](std::string name, std::string value) {
        for (auto& [n, v] : list)
            if (common::ascii_iequals(n, name)) {
                // The replaced value may be a token, so its bytes are wiped before the string is
                // overwritten.
                common::wipe(v.data(), v.size());
                n = std::move(name);
                v = std::move(value);
                return;
            }
        list.emplace_back(std::move(name), std::move(value));
    };
    // Wipes the header values on every way out, early returns included. It is declared after
    // `list` and so destroyed before it, while the strings still exist.
    struct WipeValues {
        std::vector<std::pair<std::string, std::string>>& list;
        ~WipeValues() {
            for (auto& [n, v] : list) common::wipe(v.data(), v.size());
        }
    } wipe_values{list};

    put("accept", "application/json, text/event-stream");
    put("content-type", "application/json");
    {
        std::lock_guard lock(session_mutex);
        put("mcp-protocol-version", protocol_version);
        if (session_id && valid_value(*session_id)) put("mcp-session-id", *session_id);
    }
    {
        std::lock_guard lock(token_mutex);
        if (token) {
            std::string bearer = "Bearer ";
            bearer.append(token->view());
            if (!valid_value(bearer)) {
                // The text is not in `list` yet, so the guard above does not reach it and it is
                // wiped by hand.
                common::wipe(bearer.data(), bearer.size());
                return std::unexpected(std::string("bad token"));
            }
            put("authorization", std::move(bearer));
        }
    }
    // Configured headers come last and so win: a configured "Authorization" replaces the bearer
    // token, and a configured "Accept" the default one.
    for (const auto& [configured, value] : headers) {
        const std::string_view name = common::trim(configured);
        if (!valid_name(name)) return std::unexpected("bad header name: " + configured);
        const std::string_view v = common::trim(value.view());
        // The message names the header but not its value, which may be a secret.
        if (!valid_value(v)) return std::unexpected("bad value for header " + configured);
        put(std::string(name), std::string(v));
    }

    if (closed.load()) return std::unexpected("could not reach the server: " + std::string(kClosed));
    auto client = take_client();
    if (!client) return std::unexpected(client.error());
    auto holder = std::make_unique<AnswerSink>(id, timeout, closed, whole);
    // Invalid UTF-8 in the message is replaced; with the default handler dump would throw.
    hr::OutgoingRequest out{"POST", address, list,
                            message.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)};
    auto sent = client->send(std::move(out), *holder, std::nullopt, holder->deadlines());
    // Put back before the outcome is looked at, so a failed exchange does not lose the handle.
    give_back(std::move(*client));

    // Done ahead of the status checks, so an id that comes with an error status is kept too.
    if (holder->head_) {
        if (auto sid = header_of(*holder->head_, "mcp-session-id"); sid && printable_ascii(*sid)) {
            std::lock_guard lock(session_mutex);
            session_id = *sid;
        }
    }
    // True when the sink itself ended the transfer. `sent` then holds an error although nothing
    // failed, so the checks below must test both.
    const bool enough = !sent && sent.error().kind == hr::SendFailure::Kind::Sink && sent.error().error.message == kEnough;
    if (!holder->head_) {
        if (!sent) return std::unexpected("could not reach the server: " + sent.error().error.message);
        return std::unexpected(std::string("could not reach the server: no answer head received"));
    }
    const auto& head = *holder->head_;
    if (head.status == 401) {
        auto challenge = header_of(head, "www-authenticate");
        // The prefix marks the case for the caller and the challenge follows it directly, as in
        // `auth_required:Bearer realm="x"`. A missing or unprintable challenge leaves the prefix
        // alone.
        return std::unexpected("auth_required:" + (challenge && printable_ascii(*challenge) ? *challenge : ""));
    }
    if (head.status == 403)
        return std::unexpected("the server refused access (" + common::status_line(head.status) +
                               "): the account or token may not have the rights for this");
    if (head.status < 200 || head.status > 299) {
        // A body that could not be read whole counts as what arrived of it.
        const std::string text = body_text(head, holder->body_.bytes());
        return std::unexpected("the server answered " + common::status_line(head.status) + ": " +
                               first_chars(text, 300));
    }
    // A real failure after a 2xx head. A stream's time-out is reworded with the seconds, which
    // depends on the client's exact text. For a body, the size limit is reported as it is and
    // other errors are put down to unreadable JSON.
    if (!sent && !enough) {
        const auto& f = sent.error();
        if (holder->stream_) {
            if (f.error.message == "operation timed out")
                return std::unexpected("no answer within " + seconds_of(timeout) + " s");
            return std::unexpected(f.error.message);
        }
        if (f.error.message == too_large()) return std::unexpected(f.error.message);
        return std::unexpected(std::string(rpc::kNotJson) + f.error.message);
    }
    // `sent` holds a value only when the stream ended by itself; a last event may then still wait
    // in the reader. After a deliberate stop the answer is already there.
    if (holder->stream_ && sent) holder->finish();
    return holder;
}

std::expected<std::pair<std::uint16_t, std::string>, std::string> HttpConn::fetch(
    std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    std::optional<std::string> body, std::chrono::milliseconds limit) {
    // Gathers the body whatever the status, so the caller of fetch judges error statuses itself.
    struct Whole : hr::ResponseSink {
        std::expected<void, std::string> on_head(const hr::ResponseHead&) override { return {}; }
        std::expected<void, std::string> on_data(std::string_view chunk) override { return body.append(chunk); }
        common::BoundedBody body{kAnswerLimit, too_large()};
    } sink;
    if (impl_->closed.load()) return std::unexpected(std::string(kClosed));
    auto client = impl_->take_client();
    if (!client) return std::unexpected(client.error());
    hr::OutgoingRequest out{std::move(method), std::move(url), std::move(headers), std::move(body)};
    // Here one limit bounds the whole exchange, in place of the separate deadlines for head and
    // body.
    auto sent = client->send(std::move(out), sink, limit);
    impl_->give_back(std::move(*client));
    if (!sent) return std::unexpected(sent.error().error.message);
    return std::pair<std::uint16_t, std::string>(sent->status, sink.body.take());
}

std::expected<std::uint16_t, std::string> HttpConn::post(const Json& message, std::chrono::milliseconds timeout) {
    auto sink = impl_->exchange(message, timeout, std::nullopt);
    if (!sink) return std::unexpected(sink.error());
    // The head is surely present: exchange gives an error when none arrived or the status is not
    // 2xx.
    return (*sink)->head_->status;
}

std::expected<Json, std::string> HttpConn::send(const Json& request, std::uint64_t id,
                                                std::chrono::milliseconds timeout, bool whole) {
    auto exchanged = impl_->exchange(request, timeout, id, whole);
    if (!exchanged) return std::unexpected(exchanged.error());
    auto& sink = *exchanged;
    if (sink->stream_) {
        // Looked at first, so a refusal in the reader matters only when no answer was found.
        if (sink->answer_) return std::move(*sink->answer_);
        if (auto refused = sink->refused()) return std::unexpected(std::string(rpc::kNotJson) + *refused);
        return std::unexpected(std::string("the stream ended without an answer"));
    }
    auto parsed = common::parse_json(sink->body_.bytes(), rpc::kMessageBudget);
    if (!parsed) return std::unexpected(std::string(rpc::kNotJson) + parsed.error());
    // Takes each message by value, since classify consumes it; a message that is not the answer to
    // `id` is gone afterwards.
    auto look = [&](Json message) -> std::optional<Json> {
        auto kind = rpc::classify(std::move(message));
        if (auto* answer = std::get_if<rpc::Answer>(&kind); answer && answer->id == id) return std::move(answer->message);
        return std::nullopt;
    };
    // A body may be a batch. For id 7, a notification followed by answer 7 gives the second entry.
    if (parsed->is_array()) {
        for (auto& message : *parsed)
            if (auto found = look(std::move(message))) return std::move(*found);
    } else if (auto found = look(std::move(*parsed))) {
        return std::move(*found);
    }
    // The body was valid JSON but held no answer with this id, for example an answer to 6 when 7
    // was asked.
    return std::unexpected(std::string("no answer to our request"));
}

}  // namespace quorvy::mcp_client::http

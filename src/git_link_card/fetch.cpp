#include "git_link_card/fetch.hpp"

#include <algorithm>
#include <mutex>

#include "common/bounded_read.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "http_client/client.hpp"
#include "http_client/request_record.hpp"

namespace quorvy::git_link_card {

namespace hr = http_request;
using Clock = std::chrono::steady_clock;

std::string FetchErr::code() const {
    switch (kind_) {
        case Kind::NotFound: return "not_found";
        case Kind::Unauthorized: return "unauthorized";
        case Kind::RateLimited: return "rate_limited";
        case Kind::TooLarge: return "too_large";
        case Kind::Other: return "failed: " + message_;
    }
    return "failed: " + message_;
}

namespace {

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
    return true;
}

std::optional<std::string> header(const hr::ResponseHead& head, std::string_view name) {
    for (const auto& [n, v] : head.headers)
        if (n == name) return visible_ascii(v) ? std::optional<std::string>(v) : std::nullopt;
    return std::nullopt;
}

std::optional<FetchErr> status_error(const hr::ResponseHead& head) {
    const auto s = head.status;
    if (s >= 200 && s <= 299) return std::nullopt;
    if (s == 401) return FetchErr::unauthorized();
    if (s == 403) return header(head, "x-ratelimit-remaining") == "0" ? FetchErr::rate_limited() : FetchErr::unauthorized();
    if (s == 404 || s == 410) return FetchErr::not_found();
    if (s == 429) return FetchErr::rate_limited();
    return FetchErr::other("status " + std::to_string(s));
}

bool is_loopback_name(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

std::string scheme_of(std::string_view url) {
    auto pos = url.find("://");
    return pos == std::string_view::npos ? std::string() : common::ascii_lower(url.substr(0, pos));
}

// The end of the next wait for the forge: its own limit, cut at the overall deadline.
Deadline next_wait(Deadline until) { return std::min(Clock::now() + fetch::kWaitLimit, until); }

// Collects one answer's body up to the cap; refuses error statuses and, for
// images, unaccepted content types before any byte of the body is read.
class CappedSink final : public hr::ResponseSink {
public:
    CappedSink(std::size_t cap, bool image, hr::Deadlines& deadlines, Deadline until)
        : image_(image), deadlines_(deadlines), until_(until), body_(cap) {}

    std::expected<void, std::string> on_head(const hr::ResponseHead& head) override {
        head_seen_ = true;
        if (auto err = status_error(head)) return refuse(std::move(*err));
        if (image_) {
            std::string type = header(head, "content-type").value_or("");
            type = common::ascii_lower(common::trim(std::string_view(type).substr(0, type.find(';'))));
            if (type != "image/png" && type != "image/jpeg" && type != "image/gif" && type != "image/webp")
                return refuse(FetchErr::other("not an image"));
            content_type_ = std::move(type);
        }
        if (!body_.expect(head.content_length)) return refuse(FetchErr::too_large());
        deadlines_.body = next_wait(until_);
        return {};
    }

    std::expected<void, std::string> on_data(std::string_view chunk) override {
        if (!body_.append(chunk)) return refuse(FetchErr::too_large());
        deadlines_.body = next_wait(until_);
        return {};
    }

    std::optional<FetchErr> refused;
    bool head_seen() const { return head_seen_; }
    std::string& body() { return body_.bytes(); }
    std::string& content_type() { return content_type_; }

private:
    std::expected<void, std::string> refuse(FetchErr err) {
        refused = std::move(err);
        return std::unexpected(std::string("refused"));
    }

    bool image_;
    hr::Deadlines& deadlines_;
    Deadline until_;
    bool head_seen_ = false;
    common::BoundedBody body_;
    std::string content_type_;
};

bool names_timeout(const hr::SendError& e) {
    auto timeout = [](const std::string& t) {
        return t == "Timeout was reached" || t.find("timed out") != std::string::npos;
    };
    if (timeout(e.message)) return true;
    for (const auto& c : e.causes)
        if (timeout(c)) return true;
    return false;
}

hr::ClientSettings settings() {
    hr::ClientSettings s;
    s.total_timeout.reset();
    s.connect_timeout = fetch::kConnectLimit;
    s.cookie_store = false;
    return s;
}

// One GET through a client of its own (clients with equal settings share the
// pooled connections), so concurrent cards never share a transfer.
std::expected<void, FetchErr> send(const std::string& url, const Auth& auth, std::string_view accept,
                                   CappedSink& sink, hr::Deadlines& deadlines, Deadline until) {
    hr::ClientSettings s = settings();
    s.redirect_rule = [first = url, &deadlines, until](std::size_t requested, const std::string& next) {
        if (!fetch::same_host_redirects(first, requested, next)) return hr::RedirectDecision{hr::RedirectDecision::Kind::Stop, {}};
        deadlines.head = next_wait(until);
        return hr::RedirectDecision{};
    };
    auto client = hr::Client::build(std::move(s));
    if (!client) return std::unexpected(FetchErr::other("network"));
    hr::OutgoingRequest request{"GET", url, {{"Accept", std::string(accept)}}, std::nullopt};
    if (auth.token) request.headers.emplace_back("Authorization", "Bearer " + std::string(auth.token->view()));
    if (Clock::now() >= until) return std::unexpected(FetchErr::other("timeout"));
    deadlines.head = next_wait(until);
    auto sent = client->send(std::move(request), sink, std::nullopt, deadlines);
    if (sink.refused) return std::unexpected(std::move(*sink.refused));
    if (sent) return {};
    const auto& f = sent.error();
    if (f.kind == hr::SendFailure::Kind::Body || (f.kind == hr::SendFailure::Kind::Sink && sink.head_seen()))
        return std::unexpected(FetchErr::other("read"));
    if (f.kind == hr::SendFailure::Kind::Sink || names_timeout(f.error)) return std::unexpected(FetchErr::other("timeout"));
    return std::unexpected(FetchErr::other("network"));
}

}  // namespace

bool fetch::same_host_redirects(std::string_view first_url, std::size_t urls_requested, const std::string& next_url) {
    if (urls_requested >= 3) return false;
    const std::string next_host = hr::target_host(next_url);
    if (next_host.empty()) return false;
    // Plain http stays on this machine only.
    if (scheme_of(next_url) != "https" && !is_loopback_name(next_host)) return false;
    return next_host == hr::target_host(std::string(first_url));
}

std::expected<HttpFetch, std::string> HttpFetch::create() {
    auto probe = hr::Client::build(settings());
    if (!probe) return std::unexpected(probe.error());
    return HttpFetch();
}

std::expected<Json, FetchErr> HttpFetch::json(const std::string& url, const Auth& auth) {
    return json(url, auth, Clock::now() + fetch::kCardLimit);
}

std::expected<Image, FetchErr> HttpFetch::image(const std::string& url) {
    return image(url, Clock::now() + fetch::kCardLimit);
}

std::expected<Json, FetchErr> HttpFetch::json(const std::string& url, const Auth& auth, Deadline until) {
    hr::Deadlines deadlines;
    CappedSink sink(fetch::kJsonCap, false, deadlines, until);
    if (auto ok = send(url, auth, "application/json", sink, deadlines, until); !ok) return std::unexpected(ok.error());
    auto parsed = common::parse_json(sink.body());
    if (!parsed) return std::unexpected(FetchErr::other("not json"));
    return std::move(*parsed);
}

std::expected<Image, FetchErr> HttpFetch::image(const std::string& url, Deadline until) {
    hr::Deadlines deadlines;
    CappedSink sink(fetch::kImageCap, true, deadlines, until);
    if (auto ok = send(url, Auth::none(), "image/*", sink, deadlines, until); !ok) return std::unexpected(ok.error());
    return Image{std::move(sink.content_type()), std::move(sink.body())};
}

std::expected<HttpFetch*, std::string> fetch::shared() {
    static std::once_flag once;
    static std::optional<HttpFetch> instance;
    static std::string build_error;
    std::call_once(once, [] {
        auto made = HttpFetch::create();
        if (made) instance.emplace(std::move(*made));
        else build_error = made.error();
    });
    if (!instance) return std::unexpected(build_error);
    return &*instance;
}

}  // namespace quorvy::git_link_card

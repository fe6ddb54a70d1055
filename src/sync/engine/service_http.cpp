// The HTTP client of a sync target, on the program's shared client with its
// own policy: no redirects, the sign-in token only over https or to a
// loopback host, and the connect, request and keep-alive limits.
#include "sync/engine/cloud_target.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/bounded_read.hpp"
#include "common/text.hpp"
#include "http_client/client.hpp"

namespace quorvy::sync {

namespace {

namespace hr = http_request;

std::mutex& ca_mutex() {
    static std::mutex m;
    return m;
}
std::string& ca_file() {
    static std::string path;
    return path;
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

// Keeps the status and the whole body up to the bound; a stop request on the
// token ends the call.
class BodySink : public hr::ResponseSink {
public:
    explicit BodySink(std::stop_token cancel) : cancel_(std::move(cancel)) {}
    std::expected<void, std::string> on_head(const hr::ResponseHead& head) override {
        status = head.status;
        return {};
    }
    std::expected<void, std::string> on_data(std::string_view chunk) override { return body.append(chunk); }
    std::optional<std::string> cancelled() const override {
        if (cancel_.stop_requested()) return std::string("request cancelled");
        return std::nullopt;
    }
    std::uint16_t status = 0;
    common::BoundedBody body{common::kMessageLimit, common::over_limit("the sync service's answer", common::kMessageLimit)};

private:
    std::stop_token cancel_;
};

// The library's text of why a transfer failed, then its detail.
std::string failure_text(const hr::SendError& e) {
    if (e.causes.empty()) return e.message;
    return e.causes.front() + ": " + e.message;
}

hr::ClientSettings client_settings(const SyncHttpSettings& settings) {
    hr::ClientSettings s;
    s.total_timeout = settings.request_timeout;
    s.connect_timeout = settings.connect_timeout;
    s.tcp_keepalive = settings.tcp_keepalive;
    s.user_agent.clear();
    s.cookie_store = false;
    s.redirect_rule = hr::no_redirects();
    std::lock_guard lock(ca_mutex());
    if (!ca_file().empty()) s.ca_file = ca_file();
    return s;
}

}  // namespace

SyncHttpClient sync_http_client() { return SyncHttpClient{}; }

void set_sync_ca_file(std::string pem_path) {
    std::lock_guard lock(ca_mutex());
    ca_file() = std::move(pem_path);
}

std::expected<HttpAnswer, std::string> SyncHttpClient::send(const SyncRequest& request) const {
    auto parts = scheme_and_host(request.url);
    if (!parts) return std::unexpected(parts.error());
    const bool carries_token = std::any_of(request.headers.begin(), request.headers.end(),
                                           [](const auto& h) { return h.first == "Authorization"; });
    if (carries_token && parts->first != "https" &&
        !(parts->first == "http" && hr::is_loopback_host(parts->second)))
        return std::unexpected("refusing to send the sign-in token over " + parts->first + " to " + parts->second +
                               " (https, or http to a loopback address only)");

    const hr::ClientSettings s = client_settings(settings);
    auto client = hr::Client::build(s);
    if (!client) return std::unexpected(client.error());
    hr::OutgoingRequest out{.method = request.method, .url = request.url, .headers = {}, .body = request.body};
    // A header without a value is not sent.
    for (const auto& h : request.headers)
        if (!h.second.empty()) out.headers.push_back(h);

    BodySink sink(cancel);
    auto head = client->send(std::move(out), sink, s.total_timeout);
    HttpAnswer answer;
    answer.status = sink.status;
    if (!head) {
        const hr::SendFailure& f = head.error();
        switch (f.kind) {
            case hr::SendFailure::Kind::Sink:
                // An answer over the bound is judged like one whose body broke off.
                if (sink.body.over()) {
                    answer.body_error = f.error.message;
                    return answer;
                }
                return std::unexpected(f.error.message);
            // No head: no answer at all.
            case hr::SendFailure::Kind::Send: return std::unexpected(failure_text(f.error));
            // A head whose body broke off is still judged by its status, with
            // the body unread.
            case hr::SendFailure::Kind::Body: answer.body_error = failure_text(f.error); return answer;
        }
    }
    answer.body = sink.body.take();
    return answer;
}

}  // namespace quorvy::sync

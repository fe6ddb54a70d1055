// The HTTP client of a sync target: no redirects, the sign-in token only over
// https or to a loopback host, and the connect, request and keep-alive limits.
#include "sync/engine/cloud_target.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "common/text.hpp"

namespace quorvy::sync {

namespace {

std::mutex& ca_mutex() {
    static std::mutex m;
    return m;
}
std::string& ca_file() {
    static std::string path;
    return path;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::stop_token*>(user);
    return cancel->stop_requested() ? 1 : 0;
}

}  // namespace


SyncHttpClient sync_http_client() { return SyncHttpClient{}; }

void set_sync_ca_file(std::string pem_path) {
    std::lock_guard lock(ca_mutex());
    ca_file() = std::move(pem_path);
}

std::expected<HttpAnswer, std::string> SyncHttpClient::send(const SyncRequest& request) const {
    global_init();
    auto parts = scheme_and_host(request.url);
    if (!parts) return std::unexpected(parts.error());
    const bool carries_token = std::any_of(request.headers.begin(), request.headers.end(),
                                           [](const auto& h) { return h.first == "Authorization"; });
    if (carries_token && parts->first != "https" && !(parts->first == "http" && is_loopback_host(parts->second)))
        return std::unexpected("refusing to send the sign-in token over " + parts->first + " to " + parts->second +
                               " (https, or http to a loopback address only)");

    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("could not create an HTTP handle"));
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string body;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    }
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
        std::lock_guard lock(ca_mutex());
        if (!ca_file().empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file().c_str());
    }
    std::stop_token cancel_token = cancel;
    if (cancel_token.stop_possible()) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel_token);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    HttpAnswer answer;
    answer.status = static_cast<std::uint16_t>(status);
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("request cancelled"));
        std::string text = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
        // No head: no answer at all. A head whose body broke off is still
        // judged by its status, with the body unread.
        if (status < 100 || status > 999) return std::unexpected(std::move(text));
        answer.body_error = std::move(text);
        return answer;
    }
    answer.body = std::move(body);
    return answer;
}

}  // namespace quorvy::sync

#include "bin/quorvy_mcp_bridge/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>

namespace quorvy_mcp_bridge {

// Idle easy handles of one client, copied from its template; a reused handle
// keeps its connection open for the next request.
struct HandlePool {
    std::mutex lock;
    CURL* prototype = nullptr;
    std::vector<CURL*> idle;

    ~HandlePool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
        curl_easy_cleanup(prototype);
    }
    CURL* take() {
        std::lock_guard guard(lock);
        if (!idle.empty()) {
            CURL* h = idle.back();
            idle.pop_back();
            return h;
        }
        return curl_easy_duphandle(prototype);
    }
    void give_back(CURL* h) {
        std::lock_guard guard(lock);
        if (idle.size() < 4) idle.push_back(h);
        else curl_easy_cleanup(h);
    }
};

// What the transfer thread and the reader of the answer share.
struct Transfer {
    std::mutex lock;
    std::condition_variable changed;
    bool head = false;
    long status = 0;
    std::vector<Header> headers;  // names in lower case
    std::string pending;          // body bytes not yet taken
    bool ended = false, failed = false;
    bool abandoned = false;
    std::atomic<bool> abandon_flag{false};

    std::string body;  // the request body, alive for the transfer

    void abandon() {
        {
            std::lock_guard guard(lock);
            abandoned = true;
        }
        abandon_flag = true;
        changed.notify_all();
    }
};

namespace {

std::once_flag curl_ready;

std::string trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    std::lock_guard guard(t->lock);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx head is replaced by the final one.
        t->headers.clear();
        const std::size_t sp = line.find(' ');
        t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
        if (t->status >= 200) {
            t->head = true;
            t->changed.notify_all();
        }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.emplace_back(lower(trim_ows(line.substr(0, colon))), trim_ows(line.substr(colon + 1)));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::unique_lock guard(t->lock);
    // One piece at a time: the reader takes it before the next is read.
    t->changed.wait(guard, [&] { return t->pending.empty() || t->abandoned; });
    if (t->abandoned) return 0;
    t->head = true;
    t->pending.append(data, size * count);
    t->changed.notify_all();
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->abandon_flag ? 1 : 0;
}

bool acceptable_value(std::string_view v) {
    return std::ranges::all_of(v, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7F);
    });
}

} // namespace

Answer::Answer(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
Answer::~Answer() { t_->abandon(); }

long Answer::status() const {
    std::lock_guard guard(t_->lock);
    return t_->status;
}

std::optional<std::string> Answer::header(std::string_view name) const {
    std::lock_guard guard(t_->lock);
    for (const auto& [n, v] : t_->headers)
        if (n == name) return v;
    return std::nullopt;
}

bool Answer::read_piece(std::string& into, std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock guard(t_->lock);
    const auto ready = [&] { return !t_->pending.empty() || t_->ended; };
    if (limit) {
        if (!t_->changed.wait_for(guard, *limit, ready)) {
            guard.unlock();
            t_->abandon();
            return false;
        }
    } else {
        t_->changed.wait(guard, ready);
    }
    if (t_->pending.empty()) return false;
    const std::size_t n = std::min(t_->pending.size(), PIECE_SIZE);
    into.append(t_->pending, 0, n);
    t_->pending.erase(0, n);
    t_->changed.notify_all();
    return true;
}

Answer::Whole Answer::read_all(std::string& into, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    quorvy::common::BoundedBody body(MAX_ANSWER, too_large_text());
    std::unique_lock guard(t_->lock);
    for (;;) {
        if (!t_->changed.wait_until(guard, deadline, [&] { return !t_->pending.empty() || t_->ended; })) {
            guard.unlock();
            t_->abandon();
            return Whole::unfinished;
        }
        if (!body.append(t_->pending)) {
            guard.unlock();
            t_->abandon();
            return Whole::too_large;
        }
        t_->pending.clear();
        t_->changed.notify_all();
        if (t_->ended) {
            if (t_->failed) return Whole::unfinished;
            if (into.empty()) into = body.take();
            else into.append(body.bytes());
            return Whole::read;
        }
    }
}

std::expected<HttpClient, std::string> HttpClient::build(Role role, const Limits& limits) {
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto pool = std::make_shared<HandlePool>();
    pool->prototype = curl_easy_init();
    if (!pool->prototype) return std::unexpected("curl_easy_init failed");
    CURL* h = pool->prototype;
    const auto set = [&](CURLcode rc) -> std::expected<void, std::string> {
        if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
        return {};
    };
    const auto connect_ms = role == Role::stream ? limits.stream_connect : limits.head;
    for (auto r : {
             set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L)),
             // Plain HTTP to the loopback endpoint only: no proxy, no redirect.
             set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http")),
             set(curl_easy_setopt(h, CURLOPT_PROXY, "")),
             set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L)),
             set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))),
             set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(PIECE_SIZE))),
             set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count()))),
             set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L)),
             set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress)),
             set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header)),
             set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body)),
             set(role == Role::general ? curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate")
                                       : curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L)),
         })
        if (!r) return std::unexpected(r.error());
    return HttpClient(role, limits, std::move(pool));
}

std::expected<std::unique_ptr<Answer>, SendFailure> HttpClient::post(const std::string& url,
                                                                     const std::vector<Header>& headers,
                                                                     const std::string& body) const {
    curl_slist* list = nullptr;
    // No interim 100 (Continue) wait before large bodies.
    list = curl_slist_append(list, "Expect:");
    for (const auto& [name, value] : headers) {
        if (!acceptable_value(value)) {
            curl_slist_free_all(list);
            return std::unexpected(SendFailure::not_running);
        }
        // "Name;" is libcurl's way of sending a header with an empty value.
        list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    CURL* h = pool_->take();
    if (!h) {
        curl_slist_free_all(list);
        return std::unexpected(SendFailure::not_running);
    }
    auto t = std::make_shared<Transfer>();
    t->body = body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get());

    try {
        std::thread([t, h, list, pool = pool_] {
            const CURLcode rc = curl_easy_perform(h);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
            curl_slist_free_all(list);
            {
                std::lock_guard guard(t->lock);
                t->ended = true;
                t->failed = rc != CURLE_OK;
            }
            t->changed.notify_all();
            if (rc == CURLE_OK) pool->give_back(h);
            else curl_easy_cleanup(h);
        }).detach();
    } catch (const std::system_error&) {
        curl_slist_free_all(list);
        curl_easy_cleanup(h);
        return std::unexpected(SendFailure::not_running);
    }

    std::unique_lock guard(t->lock);
    if (!t->changed.wait_for(guard, limits_.head, [&] { return t->head || t->ended; })) {
        guard.unlock();
        t->abandon();
        return std::unexpected(SendFailure::head_timeout);
    }
    if (!t->head) return std::unexpected(SendFailure::not_running);
    guard.unlock();
    return std::make_unique<Answer>(std::move(t));
}

std::expected<Clients, std::string> Clients::build(const Limits& limits) {
    auto general = HttpClient::build(HttpClient::Role::general, limits);
    if (!general) return std::unexpected(general.error());
    auto stream = HttpClient::build(HttpClient::Role::stream, limits);
    if (!stream) return std::unexpected(stream.error());
    return Clients(std::move(*general), std::move(*stream));
}

} // namespace quorvy_mcp_bridge

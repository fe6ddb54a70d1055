#pragma once
// The bridge's two HTTP clients over libcurl's easy interface. Each POST runs
// on a transfer thread of its own, so that an event-stream answer can be
// handed to a relay thread once its head has arrived.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/quorvy_mcp_bridge/bridge.hpp"

namespace quorvy_mcp_bridge {

struct Transfer;
struct HandlePool;

// An answer whose status and headers have arrived; its body is read from it.
// Dropping it abandons the rest of the transfer.
class Answer {
public:
    explicit Answer(std::shared_ptr<Transfer> t);
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer();

    long status() const;
    // The value of the first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
    // Appends the next piece of at most PIECE_SIZE bytes; false at the end,
    // on a failure, or when no piece came within the limit.
    bool read_piece(std::string& into, std::optional<std::chrono::milliseconds> limit);
    enum class Whole { read, unfinished, too_large };
    // The whole body within the time limit and MAX_ANSWER bytes; past the
    // bound the transfer is abandoned.
    Whole read_all(std::string& into, std::chrono::milliseconds limit);

private:
    std::shared_ptr<Transfer> t_;
};

enum class SendFailure {
    not_running,   // no connection, refused, a rejected header value, an unusable URL
    head_timeout,  // connected, but no status and headers within the head limit
};

using Header = std::pair<std::string, std::string>;

class HttpClient {
public:
    enum class Role { general, stream };
    static std::expected<HttpClient, std::string> build(Role role, const Limits& limits);

    // Sends the POST and waits for the answer's head.
    std::expected<std::unique_ptr<Answer>, SendFailure> post(const std::string& url, const std::vector<Header>& headers,
                                                             const std::string& body) const;
    Role role() const { return role_; }

private:
    HttpClient(Role role, Limits limits, std::shared_ptr<HandlePool> pool)
        : role_(role), limits_(limits), pool_(std::move(pool)) {}
    Role role_;
    Limits limits_;
    std::shared_ptr<HandlePool> pool_;
};

class Clients {
public:
    static std::expected<Clients, std::string> build(const Limits& limits);
    const HttpClient& general() const { return general_; }
    const HttpClient& stream() const { return stream_; }

private:
    Clients(HttpClient g, HttpClient s) : general_(std::move(g)), stream_(std::move(s)) {}
    HttpClient general_, stream_;
};

// The body as text by the charset its content type names (UTF-8 when it names
// none or one that is unknown); undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type);

} // namespace quorvy_mcp_bridge

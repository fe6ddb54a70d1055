#pragma once
// Notification streams of one server run: the hub through which the
// application announces tool-list and resource-list changes, and the writer of
// one server-sent event stream on the connection of a subscriptions/listen.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "mcp/server/settings.hpp"

namespace quorvy::mcp::subscriptions {

using Json = common::json::Json;

inline constexpr std::size_t MAX_STREAMS = 4;
inline constexpr std::chrono::milliseconds KEEPALIVE{15'000};

// The head of every stream: no length and no chunking, the body ends with the connection.
inline constexpr std::string_view STREAM_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "Connection: close\r\nX-Accel-Buffering: no\r\n\r\n";
inline constexpr std::string_view KEEPALIVE_LINE = ":\r\n";

enum class ChangeKind : std::uint8_t { Tools = 0, Documents = 1, Boards = 2 };

inline constexpr std::uint8_t PENDING_TOOLS = 1, PENDING_DOCUMENTS = 2, PENDING_BOARDS = 4;

// A channel of capacity one that carries no payload: wake-ups sent while one
// is waiting merge into it.
class Wake {
public:
    enum class Received { Woken, TimedOut };
    // Non-blocking; false when a wake-up is already waiting.
    bool try_send();
    Received receive_for(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool full_ = false;
};

struct StreamSlot {
    Wake wake;
    bool tools = false;
    bool resources = false;
    std::atomic<std::uint8_t> pending{0};
};

class SubscriptionHub;

// An open stream's place in the hub; dropping it frees the place.
class Registration {
public:
    Registration(std::shared_ptr<SubscriptionHub> hub, std::shared_ptr<StreamSlot> slot);
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

    StreamSlot& slot() const { return *slot_; }
    SubscriptionHub& hub() const { return *hub_; }

private:
    std::shared_ptr<SubscriptionHub> hub_;
    std::shared_ptr<StreamSlot> slot_;
};

class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
public:
    static std::shared_ptr<SubscriptionHub> create(std::chrono::milliseconds keepalive = KEEPALIVE);

    // None when retired, poisoned or already holding four streams.
    std::optional<Registration> register_stream(bool tools, bool resources);
    // Marks the change pending on every matching stream and wakes it; never waits.
    void publish(ChangeKind change);
    // Ends every stream with its closing result; no registration is taken afterwards.
    void retire();

    bool retired() const { return retired_.load(); }
    std::chrono::milliseconds keepalive() const { return keepalive_; }
    std::size_t open_streams();

    explicit SubscriptionHub(std::chrono::milliseconds keepalive) : keepalive_(keepalive) {}

private:
    friend class Registration;
    void remove(const std::shared_ptr<StreamSlot>& slot);

    std::chrono::milliseconds keepalive_;
    common::Guarded<std::vector<std::shared_ptr<StreamSlot>>> slots_;
    std::atomic<bool> retired_{false};
};

// What an accepted subscriptions/listen hands the transport.
struct StreamPlan {
    Registration registration;
    Json id;  // the listen request's id, used as the subscription id
    bool tools = false;
    bool resources = false;
};

Json notification(std::string_view method, const Json& subscription_id);
Json graceful_closure(const Json& subscription_id);
// "data: ", the scrubbed compact JSON, two line feeds.
std::string event(const Json& message);

// Writes all the bytes and flushes; false when the client has gone.
using Writer = std::function<bool(std::string_view bytes)>;
// The server account's grants now, or none.
using GrantsSource = std::function<std::optional<settings::Grants>()>;

// Writes one stream until it ends, then releases its place.
void run_stream(const Writer& writer, StreamPlan plan, const GrantsSource& grants, const std::atomic<bool>& stop);

}  // namespace quorvy::mcp::subscriptions

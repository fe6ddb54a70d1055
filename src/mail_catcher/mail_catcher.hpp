#pragma once
// The mail catcher: a plaintext SMTP server on 127.0.0.1 that stores every
// message it is sent in the open account database, with its managed state,
// status record, caught-mail records and front-end commands.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "framework/state.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}
namespace quorvy::sync {
class Connection;
}

namespace quorvy::mail_catcher {

using Json = common::json::Json;

inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr std::string_view kStatePoisoned = "mail catcher state poisoned";
inline constexpr std::string_view kNotManaged = "sync db unavailable (not managed)";
inline constexpr std::uint64_t kMaxMessageSize = 26214400;
inline constexpr std::uint64_t kLineCap = 65536;
inline constexpr unsigned kIdleTimeoutSeconds = 300;
// What the messages being received or stored on all of a listener's
// connections may hold together: four of the largest.
inline constexpr std::uint64_t kListenerBytes = 4 * kMaxMessageSize;
// Connections served at once; one more closes the connection idle longest.
inline constexpr std::size_t kMaxConnections = 64;
// A reply the client does not take within this ends its connection.
inline constexpr unsigned kSendTimeoutSeconds = 30;

class Store;
class StopSender;
class ListenerTask;
class Connections;

struct MailCatcherState {
    std::optional<std::string> last_error;
    // Serialises starts and stops.
    std::shared_ptr<std::mutex> operation_lock = std::make_shared<std::mutex>();
    std::shared_ptr<StopSender> stop_sender;
    std::shared_ptr<ListenerTask> listener_task;
    std::uint64_t generation = 0;
    std::shared_ptr<Store> store;
    std::optional<std::uint16_t> port;
    bool running = false;
    // Every open connection, so the exit sequence can close and join them.
    std::shared_ptr<Connections> connections;
};

// The managed state: the state behind its one mutex, shared by reference count.
using SharedState = framework::Shared<MailCatcherState>;

MailCatcherState init_state();

struct Status {
    bool running = false;
    std::optional<std::uint16_t> port;
    std::uint64_t count = 0;
    std::uint64_t unread = 0;
    std::optional<std::string> last_error;
};
Json to_json(const Status& s);

// Total and unread rows of mail_messages.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> counts_on(sync::Connection& conn);

enum class LegacyCleanup { Removed, NothingThere };
// Removes the "mail-catcher" folder an older layout left in the local data folder.
std::expected<LegacyCleanup, std::string> remove_legacy_device_global_db(const std::filesystem::path& local_data);

// ---- records -------------------------------------------------------------------

struct Attachment {
    std::uint32_t index = 0;
    std::string filename;
    std::string mime;
    std::uint64_t size = 0;
    bool is_inline = false;
    std::optional<std::string> content_id;
};
Json to_json(const Attachment& a);

struct Summary {
    std::int64_t id = 0;
    std::int64_t received_at = 0;
    std::string from;
    std::vector<std::string> to;
    std::string subject;
    std::string snippet;
    std::uint64_t size = 0;
    std::uint32_t attachment_count = 0;
    bool read = false;
    double spam_score = 0;
};
Json to_json(const Summary& s);

struct ListPage {
    std::vector<Summary> items;
    std::uint64_t total = 0;
    std::uint64_t unread = 0;
};
Json to_json(const ListPage& p);

// The folding rule of stored search texts and of queries: full lower-casing,
// then every U+0307 removed.
std::string search_fold(std::string_view text);
// A compact JSON array of strings.
std::string json_list(const std::vector<std::string>& items);

// The shared store; created by the first caller and kept for the run.
std::expected<std::shared_ptr<Store>, std::string> store_for(framework::AppHandle& app, SharedState& state);

// ---- lifecycle and commands ---------------------------------------------------------

std::expected<Status, std::string> status_with_counts(framework::AppHandle& app, SharedState& state);
std::expected<Json, std::string> mail_catcher_start(framework::AppHandle& app, SharedState& state, std::uint16_t port);
std::expected<Json, std::string> mail_catcher_stop(framework::AppHandle& app, SharedState& state);
std::expected<Json, std::string> mail_catcher_status(framework::AppHandle& app, SharedState& state);

std::expected<Json, std::string> mail_catcher_list(framework::AppHandle& app, SharedState& state,
                                                   const std::optional<std::string>& query, std::uint32_t limit,
                                                   std::uint32_t offset);
std::expected<Json, std::string> mail_catcher_get(framework::AppHandle& app, SharedState& state, std::int64_t id);
std::expected<std::uint64_t, std::string> mail_catcher_delete(framework::AppHandle& app, SharedState& state,
                                                              const std::vector<std::int64_t>& ids);
std::expected<std::uint64_t, std::string> mail_catcher_clear(framework::AppHandle& app, SharedState& state);
std::expected<void, std::string> mail_catcher_set_keep(framework::AppHandle& app, SharedState& state,
                                                       std::uint32_t keep);

std::expected<std::string, std::string> mail_catcher_raw(framework::AppHandle& app, SharedState& state,
                                                         std::int64_t id);
std::expected<void, std::string> mail_catcher_save_raw(framework::AppHandle& app, SharedState& state,
                                                       std::int64_t id, const std::string& path);
std::expected<void, std::string> mail_catcher_save_attachment(framework::AppHandle& app, SharedState& state,
                                                              std::int64_t id, std::uint32_t index,
                                                              const std::string& path);
// Where a save may write: a new or existing file outside the application's folders.
std::expected<std::filesystem::path, std::string> save_destination(framework::AppHandle& app,
                                                                   const std::string& path);

// Stops the listener and closes every open connection; part of the exit sequence.
void shutdown(framework::AppHandle& app);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::mail_catcher

#pragma once
// The mock server: serves the front end's saved example responses, canned or
// generated from data schemas, on 127.0.0.1 under /mock/{collectionId}/{path},
// from one serving thread of its own while started.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "mock_server/dataset.hpp"
#include "mock_server/schema_mock.hpp"

namespace quorvy::command {
class CommandTable;
template <class T>
struct State;
}  // namespace quorvy::command

namespace quorvy::mock_server {

using Json = common::json::Json;

class ServingThread;

inline constexpr std::uint16_t kDefaultPort = 8780;
inline constexpr int kPortAttempts = 20;
// The one text for an unusable state or dataset lock.
inline constexpr std::string_view kLockPoisoned = "mock server lock poisoned";

// The process-wide state, kept by the shell as managed state behind the state
// lock (std::shared_ptr<common::Guarded<MockServerState>>). Its lock is always
// taken before the dataset's.
struct MockServerState {
    bool running = false;
    std::optional<std::uint16_t> port;
    // Created once, replaced in place by start and reload, shared with the serving thread.
    std::shared_ptr<common::Guarded<MockDataset>> dataset;
    // The stop sender and the thread handle; destroying it stops and joins the thread.
    std::unique_ptr<ServingThread> serving;
    // Why the listener ended by itself, until the next start.
    std::optional<std::string> last_error;

    MockServerState();
    MockServerState(MockServerState&&) noexcept;
    MockServerState& operator=(MockServerState&&) noexcept;
    ~MockServerState();

    // {"running", "port", "baseUrl", "routeCount"} of this (locked) state, and
    // "lastError" when the listener ended by itself.
    Json status() const;
};

using SharedMockServerState = std::shared_ptr<common::Guarded<MockServerState>>;

// Not running, no port, no thread, an empty dataset.
MockServerState init_state();

// The operations of the four commands on the guarded state.
std::expected<Json, std::string> start(common::Guarded<MockServerState>& state, MockDataset dataset,
                                       std::optional<std::uint16_t> preferred_port);
std::expected<void, std::string> stop(common::Guarded<MockServerState>& state);
std::expected<Json, std::string> status(common::Guarded<MockServerState>& state);
std::expected<Json, std::string> reload(common::Guarded<MockServerState>& state, MockDataset dataset);

// The front-end commands.
std::expected<Json, std::string> mock_start(command::State<SharedMockServerState> state, MockDataset dataset,
                                            std::optional<std::uint16_t> preferred_port);
std::expected<void, std::string> mock_stop(command::State<SharedMockServerState> state);
std::expected<Json, std::string> mock_status(command::State<SharedMockServerState> state);
std::expected<Json, std::string> mock_reload(command::State<SharedMockServerState> state, MockDataset dataset);

// Binds mock_start, mock_stop, mock_status and mock_reload.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::mock_server

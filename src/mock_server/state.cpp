/*
 * Starts, stops, reloads and reports on one mock server whose state sits behind a lock. The four
 * commands enter through lock_state, which first clears away a serving thread that ended by
 * itself, so the fields they read are current. The dataset has a lock of its own, shared with the
 * serving thread, so new routes can be swapped in while requests are answered. Where both locks
 * are held, the state lock is taken first.
 */
#include <algorithm>
#include <system_error>

#include "mock_server/http_server.hpp"
#include "mock_server/mock_server.hpp"
#include "mock_server/serve_loop.hpp"

namespace quorvy::mock_server {

namespace {

constexpr std::string_view kHost = "127.0.0.1";

// Caps at the highest port: 65530 + 9 gives 65535, where a plain cast of 65539 would wrap to 3.
std::uint16_t saturating_port(std::uint32_t base, std::uint32_t k) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(base + k, 65535));
}

// A serving thread that ended by itself leaves nothing serving: forget it, so
// status tells the truth and the next start binds anew.
void forget_ended_thread(MockServerState& state) {
    if (!state.serving || !state.serving->finished()) return;
    // Read before the reset, which destroys the object that hands out the failure. The join inside
    // that reset is brief, since storing finished is the last step of the thread's function.
    state.last_error = state.serving->failure();
    state.serving.reset();
    state.running = false;
    state.port.reset();
}

// The lock is still held on return, so callers go on working with the state just tidied.
std::expected<common::Guarded<MockServerState>::Lock, std::string> lock_state(common::Guarded<MockServerState>& state) {
    auto lock = state.lock();
    if (!lock) return std::unexpected(std::string(kLockPoisoned));
    forget_ended_thread(**lock);
    return lock;
}

}  // namespace

MockServerState::MockServerState() : dataset(std::make_shared<common::Guarded<MockDataset>>()) {}
MockServerState::MockServerState(MockServerState&&) noexcept = default;
MockServerState& MockServerState::operator=(MockServerState&&) noexcept = default;
MockServerState::~MockServerState() = default;

Json MockServerState::status() const {
    // Stays 0 when there is no dataset, as in a moved-from state, or when its lock cannot be had.
    std::size_t routes = 0;
    if (dataset)
        if (auto served = dataset->lock()) routes = (*served)->routes.size();
    Json out = Json::object();
    out["running"] = running;
    out["port"] = port ? Json(*port) : Json(nullptr);
    out["baseUrl"] = port ? Json("http://127.0.0.1:" + std::to_string(*port)) : Json(nullptr);
    out["routeCount"] = routes;
    if (last_error) out["lastError"] = *last_error;
    return out;
}

MockServerState init_state() { return MockServerState(); }

std::expected<Json, std::string> start(common::Guarded<MockServerState>& guarded, MockDataset dataset,
                                       std::optional<std::uint16_t> preferred_port) {
    auto lock = lock_state(guarded);
    if (!lock) return std::unexpected(lock.error());
    MockServerState& state = **lock;
    dataset = normalize_dataset(std::move(dataset));

    // A running server keeps its thread and port, and preferred_port is ignored.
    if (state.running) {
        if (auto served = state.dataset->lock()) **served = std::move(dataset);
        return state.status();
    }

    const std::uint32_t base = preferred_port.value_or(kDefaultPort);
    std::optional<HttpServer> server;
    std::string last_error;
    // Tries consecutive ports from base and keeps the first that binds. If none does, last_error
    // holds the reason of the last attempt, not the first.
    for (int k = 0; k < kPortAttempts && !server; ++k) {
        auto bound = HttpServer::bind(kHost, saturating_port(base, static_cast<std::uint32_t>(k)));
        if (bound)
            server.emplace(std::move(*bound));
        else
            last_error = bound.error();
    }
    if (!server)
        return std::unexpected("No free port in range " + std::to_string(base) + ".." +
                               std::to_string(saturating_port(base, kPortAttempts)) + ": " + last_error);

    const auto port = server->local_port();
    if (!port) return std::unexpected(std::string("Could not read bound port"));

    {
        // Filled before the thread starts, so its first request is answered from the new routes.
        // An early return here destroys server, which gives the port back.
        auto served = state.dataset->lock();
        if (!served) return std::unexpected(std::string(kLockPoisoned));
        **served = std::move(dataset);
    }

    try {
        state.serving = std::make_unique<ServingThread>(std::move(*server), state.dataset);
    } catch (const std::system_error& e) {
        return std::unexpected("Could not start the mock server thread: " + std::string(e.what()));
    }
    // Set only once the thread exists, so a failed start leaves the state as not running and
    // without a port.
    state.running = true;
    state.last_error.reset();
    state.port = *port;
    return state.status();
}

std::expected<void, std::string> stop(common::Guarded<MockServerState>& guarded) {
    // Declared outside the block so that the thread's owner outlives the lock. With nothing
    // running it stays null and the stop still succeeds.
    std::unique_ptr<ServingThread> serving;
    {
        auto lock = lock_state(guarded);
        if (!lock) return std::unexpected(lock.error());
        (*lock)->running = false;
        (*lock)->port.reset();
        serving = std::move((*lock)->serving);
    }
    serving.reset();  // sends the stop and waits for the thread, outside the state lock
    return {};
}

std::expected<Json, std::string> status(common::Guarded<MockServerState>& guarded) {
    auto lock = lock_state(guarded);
    if (!lock) return std::unexpected(lock.error());
    return (*lock)->status();
}

// Works whether or not a server runs. On a stopped one the new routes show in routeCount, but the
// next start replaces them with its own dataset.
std::expected<Json, std::string> reload(common::Guarded<MockServerState>& guarded, MockDataset dataset) {
    auto lock = lock_state(guarded);
    if (!lock) return std::unexpected(lock.error());
    MockServerState& state = **lock;
    dataset = normalize_dataset(std::move(dataset));
    {
        auto served = state.dataset->lock();
        if (!served) return std::unexpected(std::string(kLockPoisoned));
        **served = std::move(dataset);
    }
    return state.status();
}

}  // namespace quorvy::mock_server

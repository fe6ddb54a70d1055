/*
 * Makes the mock server callable through the command table. Each handler unwraps the shared state,
 * passes it on to the function that does the work and returns that function's result or error text
 * unchanged.
 */
#include "command/command_table.hpp"
#include "mock_server/mock_server.hpp"

namespace quorvy::mock_server {

std::expected<Json, std::string> mock_start(command::State<SharedMockServerState> state, MockDataset dataset,
                                            std::optional<std::uint16_t> preferred_port) {
    return start(*state.value, std::move(dataset), preferred_port);
}

std::expected<void, std::string> mock_stop(command::State<SharedMockServerState> state) { return stop(*state.value); }

std::expected<Json, std::string> mock_status(command::State<SharedMockServerState> state) {
    return status(*state.value);
}

std::expected<Json, std::string> mock_reload(command::State<SharedMockServerState> state, MockDataset dataset) {
    return reload(*state.value, std::move(dataset));
}

void register_commands(command::CommandTable& table) {
    // The listed names follow the order of the handler's parameters, state included, so change
    // both together.
    table.bind_fn("mock_start", &mock_start, {"state", "dataset", "preferredPort"});
    table.bind_fn("mock_stop", &mock_stop, {"state"});
    table.bind_fn("mock_status", &mock_status, {"state"});
    table.bind_fn("mock_reload", &mock_reload, {"state", "dataset"});
}

}  // namespace quorvy::mock_server

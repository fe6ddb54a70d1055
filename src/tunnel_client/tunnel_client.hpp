#pragma once
// Public tunnels. This build opens none: the registry stays empty, and the
// close calls that the shell and the sign-out make find nothing to close.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::tunnel_client {

// An open tunnel as the registry holds it: the run it serves and the call
// that signals it to stop (it must not wait for the tunnel to end).
struct OpenTunnel {
    std::string run_id;
    std::function<void()> stop;
};

// Adds a tunnel to the registry; the id to forget it by once it has ended.
std::uint64_t track(OpenTunnel tunnel);
void forget(std::uint64_t id);

// Signals every open tunnel to stop; the number signalled. Does not wait.
std::size_t close_all();
// The string "id" of a "terminal-exit" payload text, if it has one.
std::optional<std::string> run_id_of_exit(std::string_view payload);
// Signals every open tunnel of the run to stop; the number signalled.
std::size_t close_for_run(std::string_view run_id);

}  // namespace quorvy::tunnel_client

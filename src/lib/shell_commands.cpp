#include "lib/run.hpp"
#include "lib/shell_state.hpp"

namespace quorvy::lib {

namespace {
void set_close_to_tray(State<CloseToTray> state, bool enabled) { state.value.enabled.store(enabled); }
}  // namespace

void register_shell_commands(CommandTable& table) {
    table.bind_fn("set_close_to_tray", &set_close_to_tray, {"state", "enabled"});
}

}  // namespace quorvy::lib

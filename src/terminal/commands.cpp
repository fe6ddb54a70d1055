// The front-end commands of the local terminals.
#include "command/command_table.hpp"
#include "terminal/terminal.hpp"

namespace quorvy::terminal {

void register_commands(command::CommandTable& table) {
    table.bind_fn("terminal_create", &terminal_create, {"app", "cwd", "cols", "rows", "shell", "launch", "killTree"});
    table.bind_fn("terminal_write", &terminal_write, {"app", "id", "data"});
    table.bind_fn("terminal_resize", &terminal_resize, {"app", "id", "cols", "rows"});
    table.bind_fn("terminal_kill", &terminal_kill, {"app", "id"});
    table.bind_fn("terminal_list_shells", &terminal_list_shells, {});
    table.bind_fn("terminal_detect_programs", &terminal_detect_programs, {"names"});
    table.bind_fn("terminal_config_load", &terminal_config_load, {"app"});
    table.bind_fn("terminal_config_save", &terminal_config_save, {"app", "config"});
}

}  // namespace quorvy::terminal

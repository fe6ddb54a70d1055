// The command bindings of every module this build includes, in one list.
#include "lib/run.hpp"

namespace quorvy::lib {

std::shared_ptr<CommandTable> make_command_table() {
    auto table = std::make_shared<CommandTable>();
    register_shell_commands(*table);
    return table;
}

}  // namespace quorvy::lib

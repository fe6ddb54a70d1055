#pragma once
// The command dispatcher: the one handler for every front-end call whose name
// has no "plugin:" prefix.
#include <memory>

#include "command/command_table.hpp"

namespace quorvy::lib {

// The shell works in the command table's own terms.
using command::Answer;
using command::Call;
using command::CallingWindow;
using command::CommandEntry;
using command::CommandTable;
using command::find_command;
using command::Handler;
using command::Mode;
using command::State;
using command::json;
using command::subsystem_name;

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<const CommandTable> table) : table_(std::move(table)) {}

    // True when the name is in the table (answered now or by a task later);
    // false drops the call so the framework answers "Command <name> not found".
    bool operator()(framework::AppHandle& app, framework::InvokeRequest& request,
                    const framework::Resolver& resolver) const;

    // Runs one call's binding to completion on the current thread.
    Answer execute(framework::AppHandle& app, framework::InvokeRequest& request) const;

private:
    std::shared_ptr<const CommandTable> table_;
};

}  // namespace quorvy::lib

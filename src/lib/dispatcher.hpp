#pragma once
// The command dispatcher: the one handler for every front-end call whose name
// has no "plugin:" prefix.
#include <memory>

#include "lib/command_table.hpp"

namespace quorvy::lib {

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

// Answered by the dispatcher itself: moves the waiting content links out.
Answer deep_link_take_pending(Call& call);

}  // namespace quorvy::lib

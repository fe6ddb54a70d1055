#pragma once
// The agent browsers: each agent owner's tabs, kept in the tab registry.
#include "browser/owner.hpp"

namespace quorvy::browser::agent_tabs {

using owner::Owner;

// Stamps the owner's agent browser as used now; nothing for the user.
void touch(const Owner& owner);

}  // namespace quorvy::browser::agent_tabs

#include "browser/agent_tabs.hpp"

#include "browser/tabs.hpp"

namespace quorvy::browser::agent_tabs {

void touch(const Owner& owner) {
    if (owner.is_user()) return;
    const auto now = owner::now_ms();
    tabs::TABS().lock_ignoring_poison()->last_used[owner] = now;
}

}  // namespace quorvy::browser::agent_tabs

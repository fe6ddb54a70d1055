#pragma once
// The one registry of the built-in browser's tabs: user and agent tabs share
// one list and one id space. It holds no webviews; a tab's webview is found by
// its label, "quorvy-browser-" followed by the tab id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "browser/owner.hpp"
#include "common/guarded.hpp"

namespace quorvy::browser::tabs {

using owner::Owner;
using owner::OwnerHash;

inline constexpr std::string_view kLabelPrefix = "quorvy-browser-";
inline std::string label_of(std::string_view tab_id) { return std::string(kLabelPrefix) + std::string(tab_id); }

enum class TabRefusal { NotFound, NotYours, Closed };
std::string_view refusal_text(TabRefusal refusal);

// Ok, or why the tab was refused.
using Check = std::optional<TabRefusal>;
// A tab id, none, or a refusal.
using Resolved = std::variant<std::optional<std::string>, TabRefusal>;

// The tab id as an unsigned 32-bit decimal number: an optional "+", digits
// only, no overflow.
std::optional<std::uint32_t> tab_number(std::string_view id);

// Every operation is called with the TABS lock held (or on a registry of the
// caller's own) and touches nothing but these fields.
struct Tabs {
    std::vector<std::string> order;
    std::optional<std::string> active;
    std::unordered_map<std::string, Owner> owners;
    std::unordered_map<Owner, std::string, OwnerHash> current;
    std::unordered_map<Owner, std::uint64_t, OwnerHash> last_used;
    std::uint32_t counter = 0;

    // Raises the counter and gives its new value as the next tab id.
    std::string next_id();
    void activate(const std::string& tab_id);
    // The active tab after the removal.
    std::optional<std::string> remove(const std::string& tab_id);
    void clear();
    Owner owner_of(const std::string& tab_id) const;
    Check check(const Owner& owner, const std::string& tab_id) const;
    Check set_current(const Owner& owner, const std::string& tab_id);
    Resolved resolve(const Owner& owner, const std::optional<std::string>& tab_id) const;
    std::vector<std::pair<Owner, std::uint64_t>> agent_owners() const;

    bool contains(const std::string& tab_id) const;
};

// The process-wide registry. Callers hold its lock only around registry
// operations, never while they touch a webview or emit an event.
common::Guarded<Tabs>& TABS();

// The user's active tab, or none.
std::optional<std::string> active_tab();
// The current tab of the owner the calling thread acts for, or none.
std::optional<std::string> caller_tab();

}  // namespace quorvy::browser::tabs

/*
 * Keeps the tab list, the owners and the selected tab of the user and of each agent, tied together
 * by tab id. A tab without an entry in owners belongs to the user, so that map alone tells agent
 * tabs apart. set_current, and resolve when given an id, first pass check; remove picks a new
 * selection when the lost tab was the selected one. The free functions at the end lock the shared
 * registry for one lookup and return the id by value.
 */
#include "browser/tabs.hpp"

#include <algorithm>

namespace quorvy::browser::tabs {

std::string_view refusal_text(TabRefusal refusal) {
    switch (refusal) {
        case TabRefusal::NotFound: return "NotFound";
        case TabRefusal::NotYours: return "NotYours";
        case TabRefusal::Closed: return "Closed";
    }
    return "NotFound";
}

std::optional<std::uint32_t> tab_number(std::string_view id) {
    if (id.starts_with('+')) id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is below 2^32 before every multiplication and the 64-bit
        // value cannot overflow: "4294967296" is refused at its last digit.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

bool Tabs::contains(const std::string& tab_id) const { return std::ranges::find(order, tab_id) != order.end(); }

std::string Tabs::next_id() { return std::to_string(++counter); }

void Tabs::activate(const std::string& tab_id) {
    if (!contains(tab_id)) order.push_back(tab_id);
    // Keeps next_id clear of ids that came from elsewhere: with the counter at 3, activate("9")
    // raises it to 9 and the next id is "10". An id that is no number leaves it alone.
    if (auto n = tab_number(tab_id)) counter = std::max(counter, *n);
    active = tab_id;
}

Owner Tabs::owner_of(const std::string& tab_id) const {
    auto it = owners.find(tab_id);
    return it == owners.end() ? Owner::user() : it->second;
}

Check Tabs::check(const Owner& owner, const std::string& tab_id) const {
    if (!contains(tab_id)) return TabRefusal::NotFound;
    if (owner_of(tab_id) != owner) return TabRefusal::NotYours;
    return std::nullopt;
}

Check Tabs::set_current(const Owner& owner, const std::string& tab_id) {
    if (auto refused = check(owner, tab_id)) return refused;
    current.insert_or_assign(owner, tab_id);
    return std::nullopt;
}

Resolved Tabs::resolve(const Owner& owner, const std::optional<std::string>& tab_id) const {
    if (tab_id) {
        if (auto refused = check(owner, *tab_id)) return *refused;
        return std::optional<std::string>(*tab_id);
    }
    if (owner.is_agent()) {
        auto it = current.find(owner);
        if (it != current.end() && contains(it->second)) return std::optional<std::string>(it->second);
        return std::optional<std::string>();
    }
    // active may name an agent's tab; the user then gets none instead of that tab.
    if (active && !owners.contains(*active)) return active;
    return std::optional<std::string>();
}

std::optional<std::string> Tabs::remove(const std::string& tab_id) {
    auto it = std::ranges::find(order, tab_id);
    if (it == order.end()) return active;
    const auto place = static_cast<std::size_t>(it - order.begin());
    // Read before owners.erase below, after which an agent's tab would count as the user's.
    const Owner owner = owner_of(tab_id);
    order.erase(it);
    owners.erase(tab_id);

    if (owner.is_user()) {
        if (active == tab_id) {
            // The nearest user tab behind the gap wins, then the nearest before it. With order 1,
            // 2 (agent), 3 and tab 3 closed, nothing is behind, 2 is skipped and 1 becomes active.
            active.reset();
            // The tabs behind the removed one moved up to its place.
            for (std::size_t i = place; i < order.size() && !active; ++i)
                if (!owners.contains(order[i])) active = order[i];
            for (std::size_t i = std::min(place, order.size()); i-- > 0 && !active;)
                if (!owners.contains(order[i])) active = order[i];
        }
    } else if (auto cur = current.find(owner); cur != current.end() && cur->second == tab_id) {
        // The agent falls back to its tab latest in the order; with none left, its selection and
        // last use are dropped.
        std::optional<std::string> last;
        for (const auto& id : order)
            if (auto o = owners.find(id); o != owners.end() && o->second == owner) last = id;
        if (last) {
            cur->second = *last;
        } else {
            current.erase(cur);
            last_used.erase(owner);
        }
    }
    return active;
}

// The counter is kept, so ids given out before a clear are not handed out again right after it.
void Tabs::clear() {
    order.clear();
    owners.clear();
    current.clear();
    last_used.clear();
    active.reset();
}

std::vector<std::pair<Owner, std::uint64_t>> Tabs::agent_owners() const {
    std::vector<std::pair<Owner, std::uint64_t>> out;
    for (const auto& id : order) {
        auto o = owners.find(id);
        if (o == owners.end()) continue;
        if (std::ranges::any_of(out, [&](const auto& p) { return p.first == o->second; })) continue;
        auto used = last_used.find(o->second);
        // One entry per agent, in the order of its first tab; 0 stands for no recorded use.
        out.emplace_back(o->second, used == last_used.end() ? 0 : used->second);
    }
    return out;
}

common::Guarded<Tabs>& TABS() {
    static common::Guarded<Tabs> registry;
    return registry;
}

namespace {
std::optional<std::string> resolve_quietly(const Owner& owner) {
    auto tabs = TABS().lock_ignoring_poison();
    // Without a tab id resolve has nothing to refuse, so the final return is only a fallback.
    auto r = tabs->resolve(owner, std::nullopt);
    if (auto* id = std::get_if<std::optional<std::string>>(&r)) return *id;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> active_tab() { return resolve_quietly(Owner::user()); }
std::optional<std::string> caller_tab() { return resolve_quietly(owner::caller::read()); }

}  // namespace quorvy::browser::tabs

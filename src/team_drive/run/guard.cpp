/*
 * Stops a plan whose remote deletions look like an accident, and offers the ways out. check
 * measures the planned deletions against the base and returns a Hold; without_held then reduces
 * the plan to what may still run. A set of confirmed node ids lets the same deletions pass a later
 * check. restore and recreate instead forget stored base state, for chosen subtrees or for the
 * whole team. The subtree walks share maps that point into the base vector, which must stay alive
 * and unchanged meanwhile.
 */
#include "team_drive/run/guard.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/text.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::guard {

namespace {

using actions::Action;

// These names are hashed into the token, unlike those of reason_text, so changing one changes the
// tokens of that reason.
std::string_view variant_name(HoldReason r) {
    switch (r) {
        case HoldReason::RootMissing: return "RootMissing";
        case HoldReason::RootEmpty: return "RootEmpty";
        case HoldReason::MassDelete: return "MassDelete";
    }
    return {};
}

std::uint64_t file_count(const std::vector<model::BaseEntry>& base) {
    return static_cast<std::uint64_t>(
        std::count_if(base.begin(), base.end(), [](const auto& b) { return b.kind == model::Kind::File; }));
}

// Node id to the ids of its children in the base.
std::multimap<std::string, const model::BaseEntry*> children_of(const std::vector<model::BaseEntry>& base) {
    // Entries without a parent are left out, since nothing looks them up as children.
    std::multimap<std::string, const model::BaseEntry*> out;
    for (const auto& b : base)
        if (b.parent_id) out.emplace(*b.parent_id, &b);
    return out;
}

// The distinct entries of the subtree of `id` (itself included), each once.
template <class F>
void each_below(const std::string& id, const std::map<std::string, const model::BaseEntry*>& by_id,
                const std::multimap<std::string, const model::BaseEntry*>& children, F&& f) {
    // The seen set ends the walk even if parent links form a loop, and the explicit list keeps
    // deep trees off the call stack.
    std::set<std::string> seen;
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
        std::string next = std::move(todo.back());
        todo.pop_back();
        if (!seen.insert(next).second) continue;
        auto self = by_id.find(next);
        // An id the base does not know is skipped together with anything filed under it.
        if (self == by_id.end()) continue;
        f(*self->second);
        auto [lo, hi] = children.equal_range(next);
        for (auto it = lo; it != hi; ++it) todo.push_back(it->second->node_id);
    }
}

}  // namespace

std::string_view reason_text(HoldReason reason) {
    switch (reason) {
        case HoldReason::RootMissing: return "root_missing";
        case HoldReason::RootEmpty: return "root_empty";
        case HoldReason::MassDelete: return "mass_delete";
    }
    return {};
}

// Needs no plan: no deletions are listed, and the token is a fixed text instead of a hash.
Hold Hold::root_missing(const std::vector<model::BaseEntry>& base) {
    return Hold{HoldReason::RootMissing, 0, file_count(base), {}, {}, std::string(kRootMissingToken)};
}

common::json::Json Hold::to_json() const {
    common::json::Json out = common::json::Json::object();
    out["reason"] = reason_text(reason);
    out["files"] = files;
    out["of"] = of;
    out["sample"] = sample;
    out["node_ids"] = node_ids;
    out["token"] = token;
    return out;
}

// The ids must arrive sorted, because the same set in another order hashes differently. The NUL
// before each id keeps the boundaries apart, so "ab", "c" and "a", "bc" give different tokens.
std::string token_of(HoldReason reason, const std::vector<std::string>& sorted_ids) {
    std::string bytes(variant_name(reason));
    for (const auto& id : sorted_ids) {
        bytes.push_back('\0');
        bytes += id;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::optional<Hold> check(const actions::Plan& plan, const std::vector<model::BaseEntry>& base,
                          std::size_t local_count, const std::set<std::string>& confirmed) {
    std::vector<const Action::TrashRemote*> deletions;
    for (const auto& a : plan)
        if (const auto* t = a.as<Action::TrashRemote>()) deletions.push_back(t);
    if (deletions.empty()) return std::nullopt;
    // Every deletion must be confirmed; a single new one sends the whole plan through the checks
    // again.
    if (!confirmed.empty() &&
        std::all_of(deletions.begin(), deletions.end(), [&](const auto* t) { return confirmed.contains(t->node); }))
        return std::nullopt;

    const std::uint64_t of = file_count(base);
    std::map<std::string, const model::BaseEntry*> by_id;
    for (const auto& b : base) by_id.emplace(b.node_id, &b);
    const auto children = children_of(base);
    std::uint64_t files = 0;
    for (const auto* t : deletions)
        each_below(t->node, by_id, children, [&](const model::BaseEntry& b) {
            if (b.kind == model::Kind::File) ++files;
        });

    HoldReason reason;
    // An empty local side is tested first and takes precedence, whatever the number of files below
    // the deletions. It needs at least 10 files in the base, so small drives do not trigger it.
    if (!base.empty() && local_count == 0 && of > 9) reason = HoldReason::RootEmpty;
    else if (files > 50 || (files > 9 && 100 * files > 10 * of)) reason = HoldReason::MassDelete;
    else return std::nullopt;

    Hold hold{reason, files, of, {}, {}, {}};
    // The sample is in plan order and limited, whereas node_ids lists every deletion and is sorted
    // for the token.
    for (std::size_t i = 0; i < deletions.size() && i < kSampleSize; ++i) hold.sample.push_back(deletions[i]->path);
    for (const auto* t : deletions) hold.node_ids.push_back(t->node);
    std::sort(hold.node_ids.begin(), hold.node_ids.end());
    hold.token = token_of(reason, hold.node_ids);
    return hold;
}

actions::Plan without_held(const actions::Plan& plan, const Hold& hold) {
    actions::Plan out;
    for (const auto& a : plan) {
        // A mass delete holds back only the remote deletions. For the other reasons the local side
        // itself is in doubt, so only problem reports remain.
        const bool keep = hold.reason == HoldReason::MassDelete ? !a.as<Action::TrashRemote>()
                                                                : a.as<Action::Problem>() != nullptr;
        if (keep) out.push_back(a);
    }
    return out;
}

std::expected<std::uint64_t, std::string> restore(sync::Connection& conn, std::string_view team,
                                                  const std::vector<std::string>& node_ids) {
    auto base = state::load_base(conn, team);
    if (!base) return std::unexpected(base.error());
    std::map<std::string, const model::BaseEntry*> by_id;
    for (const auto& b : *base) by_id.emplace(b.node_id, &b);
    const auto children = children_of(*base);
    std::set<std::string> collected;
    for (const auto& id : node_ids) {
        // The id is added even when the base lacks it, so it is also forgotten and counted. The
        // set keeps overlapping subtrees from being handled twice.
        collected.insert(id);
        each_below(id, by_id, children, [&](const model::BaseEntry& b) { collected.insert(b.node_id); });
    }
    for (const auto& id : collected)
        if (auto r = state::forget_base(conn, team, id); !r) return std::unexpected(r.error());
    return collected.size();
}

std::expected<fs_guard::StoredRoot, io_codes::IoError> recreate(sync::Connection& conn, std::string_view team,
                                                                const std::filesystem::path& root,
                                                                const std::vector<std::filesystem::path>& app_roots) {
    // The folder comes first: if it cannot be made, the team's stored state is left untouched. A
    // database failure afterwards is reported as EIO with its text.
    auto made = fs_guard::make_root(root, app_roots);
    if (!made) return std::unexpected(io_codes::IoError::from_errno(made.error().code));
    if (auto r = state::forget_team(conn, team); !r) return std::unexpected(io_codes::IoError::made(EIO, r.error()));
    return std::move(*made);
}

}  // namespace quorvy::team_drive::guard

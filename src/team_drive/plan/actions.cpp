/*
 * Resolves where an upload goes and answers small questions about plan actions by the alternative
 * they hold.
 */
#include "team_drive/plan/actions.hpp"

namespace quorvy::team_drive::actions {

namespace wire = team_files::transfer::wire;

std::optional<wire::UploadTarget> UploadTo::to_target(const CreatedFolders& created) const {
    if (const auto* existing = std::get_if<Existing>(&to)) return wire::NewVersion{existing->node, existing->base_version};
    const auto& fresh = std::get<New>(to);
    if (std::holds_alternative<Parent::Root>(fresh.parent.at)) return wire::NewFile{std::nullopt, fresh.name};
    if (const auto* node = std::get_if<Parent::Node>(&fresh.parent.at)) return wire::NewFile{node->id, fresh.name};
    const auto& path = std::get<Parent::Created>(fresh.parent.at).path;
    // The parent folder must have been made earlier in the pass: with created {"a": "n1"}, b.txt
    // under a becomes NewFile{"n1", "b.txt"}.
    auto found = created.find(path);
    if (found == created.end()) return std::nullopt;
    return wire::NewFile{found->second, fresh.name};
}

std::string Problem::code() const {
    if (kind == Kind::ReadOnly) return "read_only";
    return "cant_sync_here:" + reason;
}

std::string_view reported_path(const Action& action) {
    return std::visit(
        [](const auto& a) -> std::string_view {
            using T = std::decay_t<decltype(a)>;
            // A move is reported under its destination. The view points into the action and must
            // not outlive it. A new action type needs a path member or a branch of its own.
            if constexpr (std::is_same_v<T, Action::MoveLocal>) return a.to;
            else if constexpr (std::is_same_v<T, Action::Forget>) return {};
            else return a.path;
        },
        action.what);
}

bool is_transfer(const Action& action) {
    return action.as<Action::Upload>() || action.as<Action::Download>() || action.as<Action::KeepBoth>();
}

}  // namespace quorvy::team_drive::actions

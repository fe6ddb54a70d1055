/*
 * Builds the report of lost access from a run's finished actions and renders it as JSON. from_done
 * picks the local removals tied to a lost node and takes the moves ready-made from its caller;
 * to_json gives the object that the team status stores.
 */
#include "team_drive/plan/access_loss.hpp"

#include "common/text.hpp"
#include "team_drive/plan/actions.hpp"

namespace quorvy::team_drive::access_loss {

using actions::Action;
using Json = common::json::Json;

std::optional<AccessLoss> AccessLoss::from_done(const std::vector<Action>& done, const std::set<std::string>& lost,
                                                std::vector<MovedToLost> moved, const std::filesystem::path& lost_dir) {
    AccessLoss out;
    bool lost_folder = false;
    for (const auto& a : done) {
        if (const auto* f = a.as<Action::RemoveLocalFile>()) {
            if (f->node && lost.contains(*f->node)) out.removed.push_back(f->path);
        } else if (const auto* d = a.as<Action::RemoveLocalFolder>()) {
            const bool of_lost = d->node && lost.contains(*d->node);
            // Folders without a node are listed too but do not count as lost: if only such a
            // folder was removed, no report is made.
            if (!d->node || of_lost) out.folders.push_back(d->path);
            lost_folder = lost_folder || of_lost;
        }
    }
    out.moved = std::move(moved);
    out.lost_dir = lost_dir;
    if (out.removed.empty() && out.moved.empty() && !lost_folder) return std::nullopt;
    return out;
}

std::expected<Json, std::string> AccessLoss::to_json() const {
    // A native path on Linux may hold bytes that are not UTF-8, while JSON text has to be UTF-8.
    if (!common::is_valid_utf8(lost_dir.native())) return std::unexpected(std::string("lost_dir is not valid UTF-8"));
    Json moved_json = Json::array();
    for (const auto& m : moved) moved_json.push_back(Json{{"from", m.from}, {"to", m.to}});
    Json out = Json::object();
    out["removed_from_team"] = removed_from_team;
    out["removed"] = removed;
    out["folders"] = folders;
    out["moved"] = std::move(moved_json);
    out["lost_dir"] = lost_dir.native();
    return out;
}

}  // namespace quorvy::team_drive::access_loss

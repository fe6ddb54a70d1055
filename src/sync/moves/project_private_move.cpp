/*
 * Takes a project out of a team's scope into the user's personal scope within the local database.
 * The team's side records are read once and yield two id lists: list_b for the project's own side
 * records, and list_a for the content rows that its links point to. Both lists are complete before
 * the first update. After the rows have changed scope, the linked roots are adjusted to fit it. No
 * transaction is opened here, so the caller has to supply one for the steps to succeed or fail
 * together.
 */
#include "sync/moves/project_private_move.hpp"

#include <optional>
#include <unordered_set>

#include "sync/moves/item_location.hpp"
#include "sync/moves/project_team_move.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::project_private_move {
namespace {

using Ids = std::vector<std::string>;

// substr clamps to the length of text, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Maps the kind in a link target to the extension that stores it. Other kinds, git_repo among
// them, give nullopt and have no rows collected. The views refer to string literals, so roots can
// keep them.
std::optional<std::string_view> member_extension(std::string_view kind) {
    if (kind == "board") return "task-manager";
    if (kind == "document" || kind == "doc_folder") return "documents";
    return std::nullopt;
}

}  // namespace

std::expected<Ids, std::string> move_project_to_personal_local_in(Connection& conn, std::string_view user_id,
                                                                  std::string_view team_id,
                                                                  std::string_view project_id,
                                                                  bool rewind_personal) {
    namespace ptm = project_team_move;
    const std::string personal = item_location::cloud_scope(user_id);
    const std::string team = item_location::team_scope(team_id);
    auto sides = ptm::read_side_records(conn, team);
    if (!sides) return std::unexpected(sides.error());
    bool found = false;
    // The id has to belong to a record of type project; otherwise the result is an empty list, not
    // an error, and nothing is written.
    for (const auto& s : *sides) found = found || (s.id == project_id && s.record_type == "project");
    if (!found) return Ids{};

    const std::string links = ptm::link_prefix(project_id);
    const std::string members = ptm::member_prefix(project_id);
    Ids list_b{std::string(project_id)};
    std::vector<std::string> targets;
    for (const auto& s : *sides) {
        if (s.record_type == "link" && starts_with(s.id, links)) {
            list_b.push_back(s.id);
            // What follows the prefix in a link's id is the target, written as kind and id, such
            // as "board:b1".
            targets.push_back(s.id.substr(links.size()));
        } else if ((s.record_type == "docspace_member" && starts_with(s.id, members)) ||
                   ptm::tied_by_data(s, project_id)) {
            list_b.push_back(s.id);
        }
    }
    // Repo records need a second pass because a repo may come before the link that names it.
    // "git_repo:" has 9 characters, so "git_repo:r1" gives "r1".
    std::unordered_set<std::string> repo_ids;
    for (const auto& t : targets)
        if (starts_with(t, "git_repo:")) repo_ids.insert(t.substr(9));
    for (const auto& s : *sides)
        if (s.record_type == "repo" && repo_ids.contains(s.id)) list_b.push_back(s.id);

    std::unordered_set<std::string> moved;
    Ids list_a;
    std::vector<std::pair<std::string, std::string_view>> roots;
    for (const auto& t : targets) {
        auto colon = t.find(':');
        // A target that is skipped here or below still has its link in list_b, so the link moves
        // even when no content does.
        if (colon == std::string::npos) continue;
        auto extension = member_extension(std::string_view(t).substr(0, colon));
        if (!extension) continue;
        const std::string id = t.substr(colon + 1);
        auto rows = item_location::collect_item_rows(conn, team, *extension, id, true);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty() || rows->front().id != id) continue;
        roots.emplace_back(id, *extension);
        for (auto& row : *rows)
            if (moved.insert(row.id).second) list_a.push_back(std::move(row.id));
    }

    const std::int64_t stamp = store::now_ms();
    // Must precede the updates below, which look for the roots in the personal scope and would
    // match nothing before this.
    if (auto r = ptm::rehome_ids(conn, list_a, team, personal, stamp); !r) return std::unexpected(r.error());
    if (auto r = ptm::rehome_ids(conn, list_b, team, personal, stamp); !r) return std::unexpected(r.error());

    // json_set fails on malformed JSON, so json_valid leaves such a board's data unchanged.
    // Passing NULL stores a JSON null in teamId and does not remove the key.
    auto board = Statement::prepare(conn,
                                    "UPDATE extension_documents SET data = json_set(data, '$.visibility', 'private', "
                                    "'$.teamId', NULL) WHERE id = ?1 AND workspace_id = ?2 AND record_type = 'board' "
                                    "AND json_valid(data)");
    if (!board) return std::unexpected(board.error());
    auto detach = Statement::prepare(conn,
                                     "UPDATE extension_documents SET parent_id = NULL WHERE id = ?1 AND "
                                     "workspace_id = ?2");
    if (!detach) return std::unexpected(detach.error());
    for (const auto& [root, extension] : roots) {
        std::expected<void, std::string> b;
        if (extension == "task-manager") {
            if (!(b = board->reset()) || !(b = board->bind_all(root, personal)) || !(b = board->run()))
                return std::unexpected(b.error());
            continue;
        }
        // Runs for document and folder roots, as boards have already continued. A true answer
        // clears parent_id, so the root no longer points to that parent.
        auto behind = ptm::parent_stays_behind(conn, personal, root, moved);
        if (!behind) return std::unexpected(behind.error());
        if (*behind && (!(b = detach->reset()) || !(b = detach->bind_all(root, personal)) || !(b = detach->run())))
            return std::unexpected(b.error());
    }

    if (rewind_personal)
        if (auto r = ptm::rewind_cursor(conn, personal); !r) return std::unexpected(r.error());
    // Content ids come first, then side records. list_b gives up its strings here, so it must not
    // be used afterwards.
    list_a.insert(list_a.end(), std::make_move_iterator(list_b.begin()), std::make_move_iterator(list_b.end()));
    return list_a;
}

}  // namespace quorvy::sync::project_private_move

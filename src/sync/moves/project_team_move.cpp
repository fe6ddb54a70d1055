/*
 * Selects the personal rows that follow a project into a team, rewrites their scope, then adjusts
 * the data of the moved roots. The side records are read once, and the selection works on that
 * snapshot: member rows and repositories come first, because whether a link or document-space
 * member goes depends on that set. Writing starts only when the selection is complete, and the
 * later updates find the rows by their new team scope. No transaction is opened here, so after an
 * error the caller must roll back, as some rows may already have been rewritten.
 */
#include "sync/moves/project_team_move.hpp"

#include <cctype>
#include <optional>
#include <utility>

#include "common/json_canonical.hpp"
#include "sync/moves/item_location.hpp"
#include "sync/engine/neighbours.hpp"

namespace quorvy::sync::project_team_move {
namespace {

using Ids = std::vector<std::string>;
using Moved = std::unordered_set<std::string>;

constexpr std::string_view kTaskManager = "task-manager";
constexpr std::string_view kDocuments = "documents";

// A text shorter than the prefix simply compares unequal, since substr clamps the length.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Side data that failed to parse is null and so never matches; the string check must come before
// get_ref, which demands that exact type.
bool data_string_is(const Json& data, std::string_view key, std::string_view value) {
    if (!data.is_object()) return false;
    auto it = data.find(key);
    return it != data.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The loop variable is unsigned because isspace is undefined for negative char values, which UTF-8
// bytes could otherwise become.
bool not_blank(std::string_view text) {
    for (unsigned char c : text)
        if (!std::isspace(c)) return true;
    return false;
}

// kind ":" id with both parts present.
std::optional<std::pair<std::string_view, std::string_view>> split_target(std::string_view target) {
    // Only the first colon splits, so "git_repo:a:b" gives "git_repo" and "a:b", while "task",
    // "task:" and ":x" give nothing. Both parts are views into the target and must not outlive its
    // text.
    auto colon = target.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto kind = target.substr(0, colon);
    auto id = target.substr(colon + 1);
    if (kind.empty() || id.empty()) return std::nullopt;
    return std::pair{kind, id};
}

bool known_kind(std::string_view kind) {
    return kind == "task" || kind == "board" || kind == "document" || kind == "git_repo" || kind == "doc_folder";
}

// Tombstones do not count as present. COUNT(*) yields a row even without a match, so absence shows
// up as 0 and not as a missing row.
std::expected<bool, std::string> live_in(Connection& conn, std::string_view scope, std::string_view id) {
    auto stmt = Statement::prepare(
        conn, "SELECT COUNT(*) FROM extension_documents WHERE id = ?1 AND workspace_id = ?2 AND deleted = 0");
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(id, scope))) return std::unexpected(b.error());
    auto r = stmt->step();
    if (!r) return std::unexpected(r.error());
    return *r && stmt->column_int(0) > 0;
}

// Whether a side record pointing at `target` may follow the project into the team.
std::expected<bool, std::string> target_goes(Connection& conn, std::string_view target, const Moved& moved,
                                             std::string_view team) {
    auto parts = split_target(target);
    if (!parts || !known_kind(parts->first)) return false;
    // The moved set is asked first because those rows are still stored under the personal scope at
    // this point, where the team lookup below would miss them. The lookup then covers targets that
    // were already in the team.
    if (moved.contains(std::string(parts->second))) return true;
    return live_in(conn, team, parts->second);
}

// The set rejects repeats and the list keeps the order of first arrival; both must grow together,
// since the set answers membership questions and the list drives the writes.
void add_moved(std::string id, Moved& moved, Ids& list) {
    if (moved.insert(id).second) list.push_back(std::move(id));
}

}  // namespace

// The closing bar keeps ids apart: for "p1" the prefix "project:p1|contains|" does not match a
// link of "p10". What follows it in "project:p1|contains|task:t9" is the target "task:t9".
std::string link_prefix(std::string_view project_id) {
    return "project:" + std::string(project_id) + "|contains|";
}

std::string member_prefix(std::string_view project_id) { return std::string(project_id) + "|"; }

// The rows are copied out completely, so the updates made later cannot disturb a running query.
std::expected<std::vector<Side>, std::string> read_side_records(Connection& conn, std::string_view scope_id) {
    auto stmt = Statement::prepare(
        conn, "SELECT id, record_type, data FROM extension_documents WHERE workspace_id = ?1 AND extension_id = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(scope_id, kProjectsExtension))) return std::unexpected(b.error());
    std::vector<Side> sides;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto data = common::json::read(stmt->column_text(2));
        sides.push_back(Side{stmt->column_text(0), stmt->column_text(1), data ? std::move(*data) : Json(nullptr)});
    }
    return sides;
}

// A docspace names its project under "projectId", the other three types under "project_id". Links
// and document-space members answer false here, as they are tied by the prefix of their id.
bool tied_by_data(const Side& side, std::string_view project_id) {
    if (side.record_type == "docspace") return data_string_is(side.data, "projectId", project_id);
    if (side.record_type == "work_log" || side.record_type == "agent_skill" || side.record_type == "agent_memory")
        return data_string_is(side.data, "project_id", project_id);
    return false;
}

// An id that has no row in the source scope changes nothing and is no error. The row and its
// queued operations change scope in the same pass, so that no outbox entry is left naming the old
// scope.
std::expected<void, std::string> rehome_ids(Connection& conn, const std::vector<std::string>& ids,
                                            std::string_view from, std::string_view to, std::int64_t stamp) {
    auto rehome = Statement::prepare(conn,
                                     "UPDATE extension_documents SET workspace_id = ?1, updated_at = ?2, "
                                     "server_seq = CASE WHEN deleted = 1 THEN NULL ELSE server_seq END "
                                     "WHERE id = ?3 AND workspace_id = ?4");
    if (!rehome) return std::unexpected(rehome.error());
    auto repoint = Statement::prepare(
        conn, "UPDATE outbox SET workspace_id = ?1 WHERE workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4");
    if (!repoint) return std::unexpected(repoint.error());
    for (const auto& id : ids) {
        std::expected<void, std::string> b;
        // The statements are prepared once and reused, so each needs a reset before it can take
        // the next id's values.
        if (!(b = rehome->reset()) || !(b = rehome->bind_all(to, stamp, id, from)) || !(b = rehome->run()))
            return std::unexpected(b.error());
        if (!(b = repoint->reset()) || !(b = repoint->bind_all(to, from, item_location::kEntityType, id)) ||
            !(b = repoint->run()))
            return std::unexpected(b.error());
    }
    return {};
}

std::expected<void, std::string> rewind_cursor(Connection& conn, std::string_view scope_id) {
    auto stmt = Statement::prepare(
        conn, "UPDATE sync_state SET pull_cursor = NULL WHERE workspace_id = ?1 AND target = 'cloud'");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, scope_id); !b) return std::unexpected(b.error());
    return stmt->run();
}

// The scope must be the one that holds the root at the time of the call, as a root not found there
// answers false, just like a root without a parent.
std::expected<bool, std::string> parent_stays_behind(Connection& conn, std::string_view scope,
                                                     std::string_view root_id, const Moved& moved) {
    auto stmt = Statement::prepare(conn, "SELECT parent_id FROM extension_documents WHERE id = ?1 AND workspace_id = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(root_id, scope))) return std::unexpected(b.error());
    auto r = stmt->step();
    if (!r) return std::unexpected(r.error());
    if (!*r || stmt->column_is_null(0)) return false;
    return !moved.contains(stmt->column_text(0));
}

std::expected<Ids, std::string> move_project_to_team_local_in(Connection& conn, std::string_view user_id,
                                                              std::string_view team_id, std::string_view project_id,
                                                              const std::vector<std::string>& member_ids,
                                                              bool rewind_team) {
    const std::string personal = item_location::cloud_scope(user_id);
    const std::string team = item_location::team_scope(team_id);
    auto sides = read_side_records(conn, personal);
    if (!sides) return std::unexpected(sides.error());
    bool found = false;
    for (const auto& s : *sides) found = found || (s.id == project_id && s.record_type == "project");
    // Leaves before any write, so the team cursor is not rewound either, even when rewind_team is
    // set.
    if (!found) return Ids{};

    Moved moved;
    Ids list_a;
    std::vector<std::pair<std::string, std::string_view>> roots;
    for (const auto& member : member_ids) {
        std::optional<std::string_view> extension;
        std::vector<item_location::ItemRow> rows;
        // The first extension whose collected rows start with the member itself wins, and it later
        // decides how the root is adjusted. A member found under neither extension is skipped
        // without an error.
        for (std::string_view ext : {kTaskManager, kDocuments}) {
            auto got = item_location::collect_item_rows(conn, personal, ext, member, true);
            if (!got) return std::unexpected(got.error());
            if (!got->empty() && got->front().id == member) {
                extension = ext;
                rows = std::move(*got);
                break;
            }
        }
        if (!extension) continue;
        roots.emplace_back(member, *extension);
        for (auto& row : rows) add_moved(std::move(row.id), moved, list_a);
    }

    const std::string links = link_prefix(project_id);
    const std::string members = member_prefix(project_id);
    // Linked repository ids are gathered in a pass of their own, because the side records come in
    // no set order and a repository may precede the link that names it.
    std::unordered_set<std::string> repo_ids;
    for (const auto& s : *sides) {
        if (s.record_type != "link" || !starts_with(s.id, links)) continue;
        auto parts = split_target(std::string_view(s.id).substr(links.size()));
        if (parts && parts->first == "git_repo") repo_ids.insert(std::string(parts->second));
    }
    Ids repos;
    for (const auto& s : *sides) {
        if (s.record_type != "repo" || !repo_ids.contains(s.id) || !s.data.is_object()) continue;
        // A repository without a non-blank "remote" string stays personal. With a remote of "  ",
        // r1 is not added to the moved set, so its link "git_repo:r1" goes only if r1 is already
        // live in the team.
        auto remote = s.data.find("remote");
        if (remote == s.data.end() || !remote->is_string() || !not_blank(remote->get_ref<const std::string&>()))
            continue;
        repos.push_back(s.id);
        add_moved(s.id, moved, list_a);
    }

    // Must follow the member and repository passes, since target_goes reads the finished moved
    // set. The project's own record goes unconditionally.
    Ids list_b{std::string(project_id)};
    for (const auto& s : *sides) {
        bool goes = false;
        if (s.record_type == "link" && starts_with(s.id, links)) {
            auto ok = target_goes(conn, std::string_view(s.id).substr(links.size()), moved, team);
            if (!ok) return std::unexpected(ok.error());
            goes = *ok;
        } else if (s.record_type == "docspace_member" && starts_with(s.id, members)) {
            auto ok = target_goes(conn, std::string_view(s.id).substr(members.size()), moved, team);
            if (!ok) return std::unexpected(ok.error());
            goes = *ok;
        } else if (tied_by_data(s, project_id)) {
            // An agent memory stays behind when its "private" field is the boolean true. Indexing
            // the constant data is valid only because contains has confirmed the key.
            goes = !(s.record_type == "agent_memory" && s.data.contains("private") && s.data["private"].is_boolean() &&
                     s.data["private"].get<bool>());
        }
        if (goes) list_b.push_back(s.id);
    }

    // One stamp serves both lists, so the whole move carries a single update time.
    const std::int64_t stamp = neighbours::now_unix_millis();
    if (auto r = rehome_ids(conn, list_a, personal, team, stamp); !r) return std::unexpected(r.error());
    if (auto r = rehome_ids(conn, list_b, personal, team, stamp); !r) return std::unexpected(r.error());

    // Takes the bare team id, not the scope id: for team t1, {"name":"A"} gains
    // "visibility":"team" and "teamId":"t1". Roots that are not boards are left alone, and
    // json_valid keeps unreadable text from failing the statement.
    auto board = Statement::prepare(conn,
                                    "UPDATE extension_documents SET data = json_set(data, '$.visibility', 'team', "
                                    "'$.teamId', ?1) WHERE id = ?2 AND workspace_id = ?3 AND record_type = 'board' "
                                    "AND json_valid(data)");
    if (!board) return std::unexpected(board.error());
    // The validity test sits inside the CASE and not in the WHERE clause, so a document with
    // unreadable data keeps its text but can still be detached from its parent.
    auto document = Statement::prepare(conn,
                                       "UPDATE extension_documents SET data = CASE WHEN json_valid(data) THEN "
                                       "json_remove(data, '$.scopeId') ELSE data END, parent_id = CASE WHEN ?1 "
                                       "THEN NULL ELSE parent_id END WHERE id = ?2 AND workspace_id = ?3");
    if (!document) return std::unexpected(document.error());
    for (const auto& [root, extension] : roots) {
        std::expected<void, std::string> b;
        if (extension == kTaskManager) {
            if (!(b = board->reset()) || !(b = board->bind_all(team_id, root, team)) || !(b = board->run()))
                return std::unexpected(b.error());
        } else {
            // Asked with the team scope because the root has been rehomed by now. If d2 moves
            // without its folder f1, its parent_id is cleared; if f1 is in the moved set, the link
            // between them is kept.
            auto detach = parent_stays_behind(conn, team, root, moved);
            if (!detach) return std::unexpected(detach.error());
            if (!(b = document->reset()) || !(b = document->bind_all(std::int64_t{*detach ? 1 : 0}, root, team)) ||
                !(b = document->run()))
                return std::unexpected(b.error());
        }
    }

    // Applies to the repositories moved by this call; one that was already in the team keeps its
    // "path".
    auto strip = Statement::prepare(conn,
                                    "UPDATE extension_documents SET data = json_remove(data, '$.path') WHERE id = ?1 "
                                    "AND workspace_id = ?2 AND json_valid(data)");
    if (!strip) return std::unexpected(strip.error());
    for (const auto& repo : repos) {
        std::expected<void, std::string> b;
        if (!(b = strip->reset()) || !(b = strip->bind_all(repo, team)) || !(b = strip->run()))
            return std::unexpected(b.error());
    }

    if (rewind_team)
        if (auto r = rewind_cursor(conn, team); !r) return std::unexpected(r.error());
    list_a.insert(list_a.end(), std::make_move_iterator(list_b.begin()), std::make_move_iterator(list_b.end()));
    return list_a;
}

}  // namespace quorvy::sync::project_team_move

/*
 * Turns command calls into transactions on the sync database, and their results into JSON objects
 * with a single number. The handlers that take a user id check it against the engine state, then
 * hand a lambda to in_transaction or read_only, which supply the open connection; the move helpers
 * do the record work inside it. An error at any stage ends the handler and goes back as a string.
 * Where a sync task has to be woken, that happens after the transaction has returned success. The
 * registration at the end ties command and argument names to the handlers and has to follow their
 * parameter lists.
 */
#include "sync/moves/moves_commands.hpp"

#include "command/command_table.hpp"

#include "sync/moves/board_private_move.hpp"
#include "sync/moves/id_remap.hpp"
#include "sync/moves/item_location.hpp"
#include "sync/records/notify.hpp"
#include "sync/moves/project_private_move.hpp"
#include "sync/moves/project_team_move.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync {
namespace {

namespace il = item_location;
using Json = common::json::Json;
using Ids = std::vector<std::string>;

// Runs body inside one transaction: committed when it succeeds, rolled back otherwise.
template <class F>
auto in_transaction(SyncDb& db, F&& body) -> std::invoke_result_t<F, Connection&> {
    // The lambda returns exactly what body returns, so body must yield a std::expected whose error
    // can be built from the errors of begin and commit.
    return db.with_conn([&](Connection& conn) -> std::invoke_result_t<F, Connection&> {
        auto tx = store::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        auto result = body(conn);
        // Leaving before commit is what undoes the work, as tx goes out of scope uncommitted. If a
        // helper fails on its third row, the changes to the first two vanish with it.
        if (!result) return result;
        // A failed commit replaces the successful result, so a caller never gets ids for writes
        // that were not saved.
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        return result;
    });
}

// Runs body inside one transaction that is always rolled back.
template <class F>
auto read_only(SyncDb& db, F&& body) -> std::invoke_result_t<F, Connection&> {
    return db.with_conn([&](Connection& conn) -> std::invoke_result_t<F, Connection&> {
        auto tx = store::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        // With no commit on either path, a write made by body would be lost even though body
        // reports success. Use this for queries; the transaction lets several reads in one body
        // see the same state.
        return body(conn);
    });
}

// one("moved", 3) gives {"moved": 3}.
Json one(std::string_view key, std::int64_t n) {
    Json out = Json::object();
    out[std::string(key)] = n;
    return out;
}

std::int64_t count(const Ids& ids) { return static_cast<std::int64_t>(ids.size()); }

// Moves the signed-out scope's records into the personal scope; wakes its task.
std::expected<std::uint64_t, std::string> migrate_local_scope_cmd(framework::AppHandle* app, State<SyncDb> db, std::string to_scope) {
    // Tested ahead of the account check, so a move of the local scope onto itself answers 0
    // without opening a transaction, whatever that check would say.
    if (to_scope == records::kLocalPersonalScope) return 0;
    // Any other target has to be a personal account scope, and is refused before the database is
    // touched.
    if (!records::is_personal_account_scope(to_scope)) return std::unexpected(std::string(records::kNotPersonalTarget));
    // Follows the same begin, run, commit order as in_transaction. A failed commit turns moved
    // into an error, which also keeps the wake below from running.
    auto moved = db.value.with_conn([&](Connection& conn) -> std::expected<std::uint64_t, std::string> {
        auto tx = store::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        auto n = records::personal_migrate_local_scope_in(conn, to_scope);
        if (!n) return n;
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        return n;
    });
    // Zero moved records leave the task asleep, since this call then gave it nothing new to send.
    if (moved && *moved > 0) engine::notify_outbox(*app, to_scope);
    return moved;
}

}  // namespace

// Uses read_only, so asking for the number changes nothing. The scope searched is the personal one
// derived from user_id; records_team_item_pending_ops runs the same helper on a team's scope.
MoveAnswer records_item_pending_ops(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                    std::string extension_id, std::string root_id) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto n = read_only(db.value, [&](Connection& conn) {
        return il::pending_ops_in_scope(conn, il::cloud_scope(user_id), extension_id, root_id);
    });
    if (!n) return std::unexpected(n.error());
    return one("pending", *n);
}

MoveAnswer records_move_to_device(framework::AppHandle* app, State<SyncDb> db, State<engine::EngineState> engine,
                                  std::string user_id, std::string extension_id, std::string root_id) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto ids = in_transaction(
        db.value, [&](Connection& conn) { return il::move_to_device_in(conn, user_id, extension_id, root_id); });
    if (!ids) return std::unexpected(ids.error());
    // The move queued a delete per row in the personal scope's outbox, and this wakes that scope's
    // task to send them. Woken before the commit, the task could look at the outbox while the
    // deletes are not yet visible. The call is made even if no rows were moved.
    engine::notify_outbox(*app, il::cloud_scope(user_id));
    return one("moved", count(*ids));
}

// Needs no app handle, because a copy adds nothing to the outbox and so has no task to wake.
MoveAnswer records_copy_to_device(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                  std::string extension_id, std::string root_id) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto ids = in_transaction(
        db.value, [&](Connection& conn) { return il::copy_to_device_in(conn, user_id, extension_id, root_id); });
    if (!ids) return std::unexpected(ids.error());
    return one("copied", count(*ids));
}

// Covers the live documents and task-manager rows of the personal scope instead of one item. The
// helper already returns a number, so count is not needed here.
MoveAnswer records_copy_cloud_to_device(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto n = in_transaction(db.value,
                            [&](Connection& conn) { return il::copy_cloud_scope_to_device_in(conn, user_id); });
    if (!n) return std::unexpected(n.error());
    return one("copied", *n);
}

// The number counts the ids the helper returns, so it can exceed one although a single root was
// named. No sync task is woken from here.
MoveAnswer records_move_to_team_local(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                      std::string extension_id, std::string root_id, std::string team_id) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto ids = in_transaction(db.value, [&](Connection& conn) {
        return il::move_to_team_local_in(conn, user_id, extension_id, root_id, team_id);
    });
    if (!ids) return std::unexpected(ids.error());
    return one("moved", count(*ids));
}

// Opposite direction to records_move_to_team_local, with the same arguments, but handled by
// board_private_move.
MoveAnswer records_move_to_personal_local(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                          std::string extension_id, std::string root_id, std::string team_id) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto ids = in_transaction(db.value, [&](Connection& conn) {
        return board_private_move::move_to_personal_local_in(conn, user_id, extension_id, root_id, team_id);
    });
    if (!ids) return std::unexpected(ids.error());
    return one("moved", count(*ids));
}

// Here user_id serves the sign-in check alone; the scope that is searched comes from team_id.
MoveAnswer records_team_item_pending_ops(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                         std::string extension_id, std::string root_id, std::string team_id) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto n = read_only(db.value, [&](Connection& conn) {
        return il::pending_ops_in_scope(conn, il::team_scope(team_id), extension_id, root_id);
    });
    if (!n) return std::unexpected(n.error());
    return one("pending", *n);
}

MoveAnswer records_move_project_to_team_local(State<SyncDb> db, State<engine::EngineState> engine,
                                              std::string user_id, std::string team_id, std::string project_id,
                                              std::vector<std::string> member_ids, std::optional<bool> rewind_team) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto ids = in_transaction(db.value, [&](Connection& conn) {
        // An omitted rewind_team counts as false, so a caller has to ask for the rewind
        // explicitly.
        return project_team_move::move_project_to_team_local_in(conn, user_id, team_id, project_id, member_ids,
                                                                rewind_team.value_or(false));
    });
    if (!ids) return std::unexpected(ids.error());
    return one("moved", count(*ids));
}

// An unknown project answers {"moved": 0} and no error. The number includes the project's side
// records as well as its content: a project with one link to a board of five rows gives 1 + 1 + 5
// = 7.
MoveAnswer records_move_project_to_personal_local(State<SyncDb> db, State<engine::EngineState> engine,
                                                  std::string user_id, std::string team_id, std::string project_id,
                                                  std::optional<bool> rewind_personal) {
    if (auto auth = il::signed_in_as(engine.value, user_id); !auth) return std::unexpected(auth.error());
    auto ids = in_transaction(db.value, [&](Connection& conn) {
        return project_private_move::move_project_to_personal_local_in(conn, user_id, team_id, project_id,
                                                                       rewind_personal.value_or(false));
    });
    if (!ids) return std::unexpected(ids.error());
    return one("moved", count(*ids));
}

// The names are listed in the order of the handler's parameters, with app, db and engine included.
// They are separate from the C++ names (userId stands for user_id), so adding or reordering a
// parameter means changing the list here too.
void register_move_commands(command::CommandTable& table) {
    table.bind_fn("records_item_pending_ops", &records_item_pending_ops,
                  {"db", "engine", "userId", "extensionId", "rootId"});
    table.bind_fn("records_move_to_device", &records_move_to_device,
                  {"app", "db", "engine", "userId", "extensionId", "rootId"});
    table.bind_fn("records_copy_to_device", &records_copy_to_device,
                  {"db", "engine", "userId", "extensionId", "rootId"});
    table.bind_fn("records_copy_cloud_to_device", &records_copy_cloud_to_device, {"db", "engine", "userId"});
    table.bind_fn("records_move_to_cloud", &records_move_to_cloud,
                  {"app", "db", "engine", "userId", "extensionId", "rootId"});
    table.bind_fn("records_move_to_team_local", &records_move_to_team_local,
                  {"db", "engine", "userId", "extensionId", "rootId", "teamId"});
    table.bind_fn("records_move_to_personal_local", &records_move_to_personal_local,
                  {"db", "engine", "userId", "extensionId", "rootId", "teamId"});
    table.bind_fn("records_team_item_pending_ops", &records_team_item_pending_ops,
                  {"db", "engine", "userId", "extensionId", "rootId", "teamId"});
    table.bind_fn("records_move_project_to_team_local", &records_move_project_to_team_local,
                  {"db", "engine", "userId", "teamId", "projectId", "memberIds", "rewindTeam"});
    table.bind_fn("records_move_project_to_personal_local", &records_move_project_to_personal_local,
                  {"db", "engine", "userId", "teamId", "projectId", "rewindPersonal"});
    // The command name differs from the function name, and there is no engine or userId because
    // the handler works from the target scope alone.
    table.bind_fn("personal_migrate_local_scope", &migrate_local_scope_cmd, {"app", "db", "toScope"});
}

}  // namespace quorvy::sync

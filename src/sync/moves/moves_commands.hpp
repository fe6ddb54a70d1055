#pragma once
// The front-end commands of the scope moves. Each checks the sign-in first,
// then runs its move in one account database transaction.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"

namespace quorvy::command {
class CommandTable;
template <class T>
struct State;
}  // namespace quorvy::command

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync {

using MoveAnswer = std::expected<common::json::Json, std::string>;
using command::State;

// {"pending": n}
MoveAnswer records_item_pending_ops(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                    std::string extension_id, std::string root_id);
// {"moved": n}; wakes the personal scope's task after the commit.
MoveAnswer records_move_to_device(framework::AppHandle* app, State<SyncDb> db, State<engine::EngineState> engine,
                                  std::string user_id, std::string extension_id, std::string root_id);
// {"copied": n}
MoveAnswer records_copy_to_device(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                  std::string extension_id, std::string root_id);
MoveAnswer records_copy_cloud_to_device(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id);
// {"moved": n}, or {"moved": 0, "refused": reason} when the service refused the batch.
MoveAnswer records_move_to_cloud(framework::AppHandle* app, State<SyncDb> db, State<engine::EngineState> engine,
                                 std::string user_id, std::string extension_id, std::string root_id);
MoveAnswer records_move_to_team_local(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                      std::string extension_id, std::string root_id, std::string team_id);
MoveAnswer records_move_to_personal_local(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                          std::string extension_id, std::string root_id, std::string team_id);
MoveAnswer records_team_item_pending_ops(State<SyncDb> db, State<engine::EngineState> engine, std::string user_id,
                                         std::string extension_id, std::string root_id, std::string team_id);
MoveAnswer records_move_project_to_team_local(State<SyncDb> db, State<engine::EngineState> engine,
                                              std::string user_id, std::string team_id, std::string project_id,
                                              std::vector<std::string> member_ids, std::optional<bool> rewind_team);
MoveAnswer records_move_project_to_personal_local(State<SyncDb> db, State<engine::EngineState> engine,
                                                  std::string user_id, std::string team_id, std::string project_id,
                                                  std::optional<bool> rewind_personal);

// Binds the ten commands above and personal_migrate_local_scope.
void register_move_commands(command::CommandTable& table);

}  // namespace quorvy::sync

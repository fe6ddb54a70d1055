#pragma once
// The front-end commands over extension records, the signed-out scope move,
// the chat message cache and the projects home.
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::sync::records {

// Binds extension_records_{list,list_meta,upsert,cas_upsert,delete,sync_scope},
// chat_cache_{load,reconcile,delete,clear,sweep}
// and projects_home_read. They take the managed SyncDb ("db") and, for the
// writes, the application handle to wake the scope's sync task.
void register_extension_records_commands(command::CommandTable& table);

}  // namespace quorvy::sync::records

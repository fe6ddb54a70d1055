#include "app_files/app_files.hpp"

#include "command/command_table.hpp"

namespace quorvy::app_files {

void register_commands(command::CommandTable& table) {
    table.bind_fn("save_certificate_file", &save_certificate_file, {"app", "sourcePath", "certId", "fileType"});
    table.bind_fn("delete_certificate_file", &delete_certificate_file, {"app", "certId"});
    table.bind_fn("delete_temp_file", &delete_temp_file, {"app", "path"});
    table.bind_fn("register_workspace_scope", &register_workspace_scope, {"app", "state", "rootPath"});
    table.bind_fn("reveal_in_explorer", &reveal_in_explorer, {"localId", "rootPath"});
    table.bind_fn("start_workspace_watcher", &start_workspace_watcher, {"app", "state", "rootPath"});
    table.bind_fn("stop_workspace_watcher", &stop_workspace_watcher, {"state"});
    table.bind_fn("save_notification_icon", &save_notification_icon, {"app", "key", "base64Png"});
    table.bind_fn("task_board_list", &task_board_list, {"app", "slug"});
    table.bind_fn("task_board_read", &task_board_read, {"app", "slug", "boardId"});
    table.bind_fn("task_board_write", &task_board_write, {"app", "slug", "boardId", "data"});
    table.bind_fn("task_board_delete", &task_board_delete, {"app", "slug", "boardId"});
    table.bind_fn("db_scripts_list", &db_scripts_list, {"app", "scope"});
    table.bind_fn("db_script_read", &db_script_read, {"app", "name", "scope"});
    table.bind_fn("db_script_write", &db_script_write, {"app", "name", "content", "meta", "scope"});
    table.bind_fn("db_script_delete", &db_script_delete, {"app", "name", "scope"});
    table.bind_fn("extension_storage_read", &extension_storage_read, {"app", "slug"});
    table.bind_fn("extension_storage_write", &extension_storage_write, {"app", "slug", "data"});
    table.bind_fn("open_update_installer", &open_update_installer, {"app", "path", "expectedVersion"});
    table.bind_fn("download_update", &download_update, {"app", "request"});
    table.bind_fn("download_extension_bundle", &download_extension_bundle, {"app", "request"});
    table.bind_fn("delete_extension_bundle", &delete_extension_bundle, {"app", "slug"});
    table.bind_fn("account_data_dir", &account_data_dir, {"app"});
    table.bind_fn("account_data_purge", &account_data_purge,
                  {"app", "userId", "reason", "keepLocalOnly", "keepMirrorIds", "keepScopeMirrors",
                   "removeLocalHistories"});
    table.bind_fn("account_local_histories", &account_local_histories, {"app", "userId"});
}

}  // namespace quorvy::app_files

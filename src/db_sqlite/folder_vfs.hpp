#pragma once
// The files of an extension's SQLite connection, opened beneath the folder
// that was checked (module-internal). The database is named through the
// folder's descriptor ("/proc/self/fd/<n>/<file>"), so the journal, the log
// and the shared memory that SQLite opens by name later go to that folder
// too, whatever its path leads to by then; a VFS that wraps the unix one keeps
// those names as they are instead of resolving the descriptor's link back
// to a path.
#include <string>

struct sqlite3;
struct sqlite3_vfs;

namespace quorvy::db_sqlite {

// The wrapping VFS's name, registered on first use (never as the default).
const char* folder_vfs_name();
bool is_folder_vfs(const sqlite3_vfs* vfs);
// The name of file_name beneath the folder's descriptor.
std::string name_beneath(int folder_fd, const std::string& file_name);
// The connection keeps the folder's descriptor until close_keeping_folder,
// which closes the connection and then the descriptor.
void keep_folder_open(sqlite3* db, int folder_fd);
void close_keeping_folder(sqlite3* db);

}  // namespace quorvy::db_sqlite

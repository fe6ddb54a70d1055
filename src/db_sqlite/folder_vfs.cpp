// Every file of an extension's connection beneath the folder that was checked.
#include "db_sqlite/folder_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace quorvy::db_sqlite {

namespace {

constexpr std::string_view kByDescriptor = "/proc/self/fd/";
constexpr const char* kFolderKey = "quorvy.checked_folder";

sqlite3_vfs* base_vfs() {
    static sqlite3_vfs* base = sqlite3_vfs_find("unix");
    return base;
}

// A name through a folder's descriptor is already the one to open: the unix
// VFS would resolve the descriptor's link to the folder's current name and
// open the journal, the log and the shared memory by that name later.
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    if (std::strncmp(name, kByDescriptor.data(), kByDescriptor.size()) != 0)
        return base_vfs()->xFullPathname(base_vfs(), name, size, out);
    const std::size_t length = std::strlen(name);
    if (length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

void close_folder(void* folder) {
    ::close(*static_cast<int*>(folder));
    delete static_cast<int*>(folder);
}

}  // namespace

const char* folder_vfs_name() {
    static sqlite3_vfs vfs;
    static std::once_flag registered;
    std::call_once(registered, [] {
        vfs = *base_vfs();
        vfs.pNext = nullptr;
        vfs.zName = "quorvy-checked-folder";
        vfs.xFullPathname = full_pathname;
        sqlite3_vfs_register(&vfs, 0);
    });
    return vfs.zName;
}

bool is_folder_vfs(const sqlite3_vfs* vfs) { return vfs && vfs->xFullPathname == full_pathname; }

std::string name_beneath(int folder_fd, const std::string& file_name) {
    return std::string(kByDescriptor) + std::to_string(folder_fd) + "/" + file_name;
}

void keep_folder_open(sqlite3* db, int folder_fd) {
    if (sqlite3_set_clientdata(db, kFolderKey, new int(folder_fd), nullptr) != SQLITE_OK) ::close(folder_fd);
}

void close_keeping_folder(sqlite3* db) {
    if (!db) return;
    // Unfinalized statements would keep the connection, and the names through
    // the folder's descriptor, alive past the close.
    while (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(st);
    auto* folder = static_cast<int*>(sqlite3_get_clientdata(db, kFolderKey));
    // The descriptor is closed only once every file of the connection is: a
    // number closed earlier could name another folder by the time SQLite
    // removes the log.
    if (sqlite3_close(db) == SQLITE_OK) {
        if (folder) close_folder(folder);
        return;
    }
    // Still busy (an open blob or backup): it goes when the connection ends.
    if (folder) sqlite3_set_clientdata(db, kFolderKey, folder, close_folder);
    sqlite3_close_v2(db);
}

}  // namespace quorvy::db_sqlite

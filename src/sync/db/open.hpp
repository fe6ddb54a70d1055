#pragma once
// open_sync_db: the one opener of account database files. Sets the pragmas and
// brings the schema up to date; sets no busy time-out.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/db/connection.hpp"

namespace quorvy::sync {

// key_text is the value of PRAGMA key (for example x'…'), or none for a plain file.
std::expected<Connection, std::string> open_sync_db(const std::filesystem::path& path,
                                                    std::optional<std::string_view> key_text = std::nullopt);

// Opens a file with the opener's flags and no pragmas at all.
std::expected<Connection, std::string> open_raw(const std::filesystem::path& path);

// What becomes of a file the handle is about to hold: open, locked (its
// sidecar says encrypted and it does not read as plain SQLite), or failed.
struct OpenOrLock {
    Connection conn;      // open
    bool locked = false;  // encrypted, no key at hand
    std::optional<std::string> error;
};
OpenOrLock open_or_lock(const std::filesystem::path& path);

}  // namespace quorvy::sync

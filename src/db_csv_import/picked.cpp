#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db_common/sharded_map.hpp"
#include "db_csv_import/db_csv_import.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::db_csv_import {
namespace {

namespace fs = std::filesystem;

// A picked file: its path, the folders it may never be read from, and the
// file it was (device and inode) once it was first opened. Every read opens
// the path again through the path guard and reads only that same file.
struct Picked {
    fs::path path;
    std::vector<fs::path> roots;
    std::optional<fs_guard::FileId> id;
};

db_common::ShardedMap<Picked>& PICKED() {
    static db_common::ShardedMap<Picked> picked;
    return picked;
}
db_common::ShardedMap<StopFlag>& RUNNING() {
    static db_common::ShardedMap<StopFlag> running;
    return running;
}

std::string os_error(int error) { return std::strerror(error); }

std::string too_large() {
    return "The file is larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MB";
}

// The picked file opened through the guard; a name that no longer resolves
// reads as the system's text alone.
std::expected<fs_guard::ReadFile, std::string> open_picked(const Picked& picked) {
    fs_guard::OsError unreadable;
    auto file = fs_guard::ReadFile::open(picked.path, picked.roots, &unreadable);
    if (!file && unreadable.code != 0) return std::unexpected(unreadable.text);
    if (!file) {
        std::error_code ec;
        (void)fs::canonical(picked.path, ec);
        return std::unexpected(ec ? ec.message() : file.error());
    }
    return std::move(*file);
}

fs_guard::FileId id_of(const fs_guard::ReadFile& file) { return {file.stat().st_dev, file.stat().st_ino}; }

}  // namespace

Json to_json(const PickedCsv& picked) {
    Json out = Json::object();
    out["token"] = picked.token;
    out["name"] = picked.name;
    out["size"] = picked.size;
    return out;
}

PickedCsv remember(const fs::path& path, const std::vector<fs::path>& roots) {
    PickedCsv picked;
    Picked entry{path, roots, std::nullopt};
    if (auto file = open_picked(entry)) {
        entry.id = id_of(*file);
        picked.size = file->is_regular() ? static_cast<std::uint64_t>(file->stat().st_size) : 0;
    }
    picked.name = common::utf8_lossy(path.filename().native());
    // OpenSSL's generator does not fail once the program runs; a token is never empty.
    auto token = common::uuid_v4();
    picked.token = token ? *token : std::string();
    PICKED().put(picked.token, std::move(entry));
    return picked;
}

std::expected<std::string, std::string> read_picked(std::string_view token, std::string_view encoding) {
    auto entry = PICKED().get(token);
    if (!entry) return std::unexpected(std::string(kChooseAgain));
    auto file = open_picked(*entry);
    if (!file) return std::unexpected(file.error());
    // Only the file that was picked: another one at its name since then is
    // not read.
    if (!entry->id) {
        entry->id = id_of(*file);
        PICKED().put(token, *entry);
    }
    if (id_of(*file) != *entry->id) return std::unexpected(std::string(kChooseAgain));
    if (file->is_folder()) return std::unexpected(os_error(EISDIR));
    if (!file->is_regular()) return std::unexpected(os_error(EINVAL));
    if (static_cast<std::uint64_t>(file->stat().st_size) > kMaxFileBytes) return std::unexpected(too_large());
    // A file that grew since its size was checked is still held to the limit.
    auto bytes = file->read_all(kMaxFileBytes);
    if (!bytes && bytes.error().code == EFBIG) return std::unexpected(too_large());
    if (!bytes) return std::unexpected(bytes.error().text);
    return csv_source::decode(*bytes, encoding);
}

StopFlag register_running(std::string_view import_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    RUNNING().put(import_id, flag);
    return flag;
}

void forget_running(std::string_view import_id) { RUNNING().take(import_id); }

bool db_csv_import_stop(const std::string& import_id) {
    return RUNNING().with(import_id, [](const StopFlag& flag) { flag->store(true); });
}

}  // namespace quorvy::db_csv_import

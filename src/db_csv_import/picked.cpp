#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db_common/sharded_map.hpp"
#include "db_csv_import/db_csv_import.hpp"

namespace quorvy::db_csv_import {
namespace {

namespace fs = std::filesystem;

db_common::ShardedMap<fs::path>& PICKED() {
    static db_common::ShardedMap<fs::path> picked;
    return picked;
}
db_common::ShardedMap<StopFlag>& RUNNING() {
    static db_common::ShardedMap<StopFlag> running;
    return running;
}

std::string os_error(int error) { return std::strerror(error); }

std::expected<std::string, std::string> read_whole(const fs::path& path, std::uint64_t size_hint) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string bytes;
    bytes.reserve(size_hint);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error(error));
        }
        // A file that grew since its size was checked is still held to the limit.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            ::close(fd);
            return std::unexpected("The file is larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MB");
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

Json to_json(const PickedCsv& picked) {
    Json out = Json::object();
    out["token"] = picked.token;
    out["name"] = picked.name;
    out["size"] = picked.size;
    return out;
}

PickedCsv remember(const fs::path& path) {
    PickedCsv picked;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    picked.size = ec ? 0 : size;
    picked.name = common::utf8_lossy(path.filename().native());
    // OpenSSL's generator does not fail once the program runs; a token is never empty.
    auto token = common::uuid_v4();
    picked.token = token ? *token : std::string();
    PICKED().put(picked.token, path);
    return picked;
}

std::expected<std::string, std::string> read_picked(std::string_view token, std::string_view encoding) {
    auto path = PICKED().get(token);
    if (!path) return std::unexpected(std::string(kChooseAgain));
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec) return std::unexpected(ec.message());
    if (size > kMaxFileBytes)
        return std::unexpected("The file is larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MB");
    auto bytes = read_whole(*path, size);
    if (!bytes) return std::unexpected(bytes.error());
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

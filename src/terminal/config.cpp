#include "terminal/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/atomic_write.hpp"
#include "framework/framework.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/db.hpp"
#include "terminal/terminal.hpp"

namespace quorvy::terminal::config {

namespace fs = std::filesystem;
using Json = common::json::Json;

std::atomic<std::uint64_t> WRITE_SEQ{0};

namespace {

bool version_one(const Json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("v");
    return it != value.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

}  // namespace

std::expected<fs::path, std::string> config_path(const framework::AppHandle& app) {
    auto account = sync::account_dir(app);
    if (!account) return std::unexpected(account.error());
    return *account / "terminal" / "config.json";
}

std::expected<std::string, std::string> encode(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("config_not_object"));
    if (!version_one(value)) return std::unexpected(std::string("config_bad_version"));
    std::string bytes;
    try {
        bytes = value.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected("config_encode: " + std::string(e.what()));
    }
    if (bytes.size() > kMaxBytes) return std::unexpected(std::string("config_too_large"));
    return bytes;
}

Json read_from(const fs::path& path) {
    fs_guard::RegularFileStream in(path, kMaxBytes);
    if (!in) return nullptr;
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > kMaxBytes) return nullptr;
    }
    if (in.bad()) return nullptr;
    Json value = Json::parse(bytes, nullptr, false);
    if (value.is_discarded() || !version_one(value)) return nullptr;
    return value;
}

std::expected<void, std::string> write_to(const fs::path& path, std::string_view bytes) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return std::unexpected(std::string("config_no_parent"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("config_mkdir: " + ec.message());
    const std::uint64_t seq = WRITE_SEQ.fetch_add(1);
    const fs::path temp =
        parent / (".config.json." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp");
    // Flushed before the rename, and the folder after it.
    if (auto written = common::write_atomic_steps(path, bytes, 0666, temp); !written) {
        const bool renaming = written.error().step == common::AtomicWriteError::Step::Rename;
        return std::unexpected((renaming ? "config_rename: " : "config_write: ") + written.error().system_text);
    }
    return {};
}

}  // namespace quorvy::terminal::config

namespace quorvy::terminal {

Result<Json> terminal_config_load(App app) {
    auto path = config::config_path(*app);
    if (!path) return std::unexpected(path.error());
    return config::read_from(*path);
}

Result<void> terminal_config_save(App app, const Json& value) {
    auto bytes = config::encode(value);
    if (!bytes) return std::unexpected(bytes.error());
    auto path = config::config_path(*app);
    if (!path) return std::unexpected(path.error());
    return config::write_to(*path, *bytes);
}

}  // namespace quorvy::terminal

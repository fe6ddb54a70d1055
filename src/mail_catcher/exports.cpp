// The raw source of a message, and saving it or one attachment to a file the
// user chose outside the application's own folders.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "framework/framework.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mail_catcher/parse.hpp"
#include "mail_catcher/with_store.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::mail_catcher {

namespace {
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
    auto fail = [&] { return std::unexpected("could not write " + path.string() + ": " + std::strerror(errno)); };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = fail();
            ::close(fd);
            return e;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail();
    return {};
}
}  // namespace

int changes_of(sync::Connection& conn) { return sqlite3_changes(conn.handle()); }

std::expected<std::filesystem::path, std::string> save_destination(framework::AppHandle& app,
                                                                   const std::string& path) {
    const auto roots = fs_guard::app_owned_roots(app.paths().owned_folders());
    return fs_guard::resolve_new_file_outside(path, roots);
}

std::expected<std::string, std::string> mail_catcher_raw(framework::AppHandle& app, SharedState& state,
                                                         std::int64_t id) {
    return with_store<std::string>(app, state, [&](Store& store) -> std::expected<std::string, std::string> {
        auto raw = store.raw(id);
        if (!raw) return std::unexpected(raw.error());
        return common::utf8_lossy(*raw);
    });
}

std::expected<void, std::string> mail_catcher_save_raw(framework::AppHandle& app, SharedState& state,
                                                       std::int64_t id, const std::string& path) {
    auto dest = save_destination(app, path);
    if (!dest) return std::unexpected(dest.error());
    return with_store<void>(app, state, [&](Store& store) -> std::expected<void, std::string> {
        auto raw = store.raw(id);
        if (!raw) return std::unexpected(raw.error());
        return write_file(*dest, *raw);
    });
}

std::expected<void, std::string> mail_catcher_save_attachment(framework::AppHandle& app, SharedState& state,
                                                              std::int64_t id, std::uint32_t index,
                                                              const std::string& path) {
    auto dest = save_destination(app, path);
    if (!dest) return std::unexpected(dest.error());
    return with_store<void>(app, state, [&](Store& store) -> std::expected<void, std::string> {
        auto raw = store.raw(id);
        if (!raw) return std::unexpected(raw.error());
        auto attachment = parse::attachment_bytes(*raw, index);
        if (!attachment)
            return std::unexpected("attachment " + std::to_string(index) + " not found on message " +
                                   std::to_string(id));
        return write_file(*dest, attachment->second);
    });
}

}  // namespace quorvy::mail_catcher

/*
 * Supplies the starting state, the status JSON, the message counts and the removal of the old data
 * directory, which store_for runs before it creates a Store.
 */
#include <sqlite3.h>

#include <system_error>

#include "mail_catcher/listener.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::mail_catcher {

MailCatcherState init_state() {
    MailCatcherState s;
    s.connections = std::make_shared<Connections>();
    return s;
}

Json to_json(const Status& s) {
    Json j = Json::object();
    j["running"] = s.running;
    j["port"] = s.port ? Json(*s.port) : Json(nullptr);
    j["host"] = kHost;
    j["count"] = s.count;
    j["unread"] = s.unread;
    j["lastError"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
    return j;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> counts_on(sync::Connection& conn) {
    // SUM over an empty table is NULL, so COALESCE turns the unread count into 0. Store::list runs
    // this on the connection it has already borrowed.
    auto st = sync::Statement::prepare(
        conn, "SELECT COUNT(*), COALESCE(SUM(CASE WHEN read = 0 THEN 1 ELSE 0 END), 0) FROM mail_messages");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st->column_int(0)),
                                                   static_cast<std::uint64_t>(st->column_int(1))};
}

std::expected<LegacyCleanup, std::string> remove_legacy_device_global_db(const std::filesystem::path& local_data) {
    const auto legacy = local_data / "mail-catcher";
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link of this name is left alone together
    // with its target. A path whose status cannot be read also counts as nothing there.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(legacy, ec))) return LegacyCleanup::NothingThere;
    std::filesystem::remove_all(legacy, ec);
    if (ec) return std::unexpected("could not remove " + legacy.string() + ": " + ec.message());
    return LegacyCleanup::Removed;
}

}  // namespace quorvy::mail_catcher

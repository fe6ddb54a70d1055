// The caught-mail commands and the bindings of every mail catcher command.
#include <algorithm>

#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "framework/framework.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "mail_catcher/store.hpp"
#include "mail_catcher/with_store.hpp"
#include "sync/db/db.hpp"

namespace quorvy::mail_catcher {

std::expected<Json, std::string> mail_catcher_list(framework::AppHandle& app, SharedState& state,
                                                   const std::optional<std::string>& query, std::uint32_t limit,
                                                   std::uint32_t offset) {
    return with_store<Json>(app, state, [&](Store& store) -> std::expected<Json, std::string> {
        auto page = store.list(query, limit, offset);
        if (!page) return std::unexpected(page.error());
        return to_json(*page);
    });
}

std::expected<Json, std::string> mail_catcher_get(framework::AppHandle& app, SharedState& state, std::int64_t id) {
    return with_store<Json>(app, state, [&](Store& store) -> std::expected<Json, std::string> {
        auto detail = store.get(id);
        if (!detail) return std::unexpected(detail.error());
        if (!*detail) return std::unexpected(not_found(id));
        return to_json(**detail);
    });
}

std::expected<std::uint64_t, std::string> mail_catcher_delete(framework::AppHandle& app, SharedState& state,
                                                              const std::vector<std::int64_t>& ids) {
    return with_store<std::uint64_t>(app, state, [&](Store&) -> std::expected<std::uint64_t, std::string> {
        if (ids.empty()) return 0;
        auto db = sync_db_of(app);
        if (!db) return std::unexpected(db.error());
        return (*db)->with_conn([&](sync::Connection& conn) -> std::expected<std::uint64_t, std::string> {
            auto st = sync::Statement::prepare(conn, "DELETE FROM mail_messages WHERE id = ?1");
            if (!st) return std::unexpected(st.error());
            std::uint64_t deleted = 0;
            for (auto id : ids) {
                if (auto r = st->reset(); !r) return std::unexpected(r.error());
                if (auto r = st->bind(1, id); !r) return std::unexpected(r.error());
                if (auto r = st->run(); !r) return std::unexpected(r.error());
                deleted += static_cast<std::uint64_t>(changes_of(conn));
            }
            return deleted;
        });
    });
}

std::expected<std::uint64_t, std::string> mail_catcher_clear(framework::AppHandle& app, SharedState& state) {
    return with_store<std::uint64_t>(app, state, [&](Store&) -> std::expected<std::uint64_t, std::string> {
        auto db = sync_db_of(app);
        if (!db) return std::unexpected(db.error());
        return (*db)->with_conn([&](sync::Connection& conn) -> std::expected<std::uint64_t, std::string> {
            if (auto r = conn.exec("DELETE FROM mail_messages"); !r) return std::unexpected(r.error());
            return static_cast<std::uint64_t>(changes_of(conn));
        });
    });
}

std::expected<void, std::string> mail_catcher_set_keep(framework::AppHandle& app, SharedState& state,
                                                       std::uint32_t keep) {
    auto store = store_for(app, state);
    if (!store) return std::unexpected(store.error());
    (*store)->keep.store(std::clamp(keep, kMinKeep, kMaxKeep));
    return {};
}

namespace {

using command::State;
using framework::AppHandle;

std::expected<Json, std::string> start_cmd(AppHandle* app, State<SharedState> state, std::uint16_t port) {
    return mail_catcher_start(*app, state.value, port);
}
std::expected<Json, std::string> stop_cmd(AppHandle* app, State<SharedState> state) {
    return mail_catcher_stop(*app, state.value);
}
std::expected<Json, std::string> status_cmd(AppHandle* app, State<SharedState> state) {
    return mail_catcher_status(*app, state.value);
}
std::expected<Json, std::string> list_cmd(AppHandle* app, State<SharedState> state, std::optional<std::string> query,
                                          std::uint32_t limit, std::uint32_t offset) {
    return mail_catcher_list(*app, state.value, query, limit, offset);
}
std::expected<Json, std::string> get_cmd(AppHandle* app, State<SharedState> state, std::int64_t id) {
    return mail_catcher_get(*app, state.value, id);
}
std::expected<std::uint64_t, std::string> delete_cmd(AppHandle* app, State<SharedState> state,
                                                     std::vector<std::int64_t> ids) {
    return mail_catcher_delete(*app, state.value, ids);
}
std::expected<std::uint64_t, std::string> clear_cmd(AppHandle* app, State<SharedState> state) {
    return mail_catcher_clear(*app, state.value);
}
std::expected<void, std::string> set_keep_cmd(AppHandle* app, State<SharedState> state, std::uint32_t keep) {
    return mail_catcher_set_keep(*app, state.value, keep);
}
std::expected<std::string, std::string> raw_cmd(AppHandle* app, State<SharedState> state, std::int64_t id) {
    return mail_catcher_raw(*app, state.value, id);
}
std::expected<void, std::string> save_raw_cmd(AppHandle* app, State<SharedState> state, std::int64_t id,
                                              common::LocalPath path) {
    return mail_catcher_save_raw(*app, state.value, id, path);
}
std::expected<void, std::string> save_attachment_cmd(AppHandle* app, State<SharedState> state, std::int64_t id,
                                                     std::uint32_t index, common::LocalPath path) {
    return mail_catcher_save_attachment(*app, state.value, id, index, path);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind_fn("mail_catcher_start", &start_cmd, {"app", "state", "port"});
    table.bind_fn("mail_catcher_stop", &stop_cmd, {"app", "state"});
    table.bind_fn("mail_catcher_status", &status_cmd, {"app", "state"});
    table.bind_fn("mail_catcher_list", &list_cmd, {"app", "state", "query", "limit", "offset"});
    table.bind_fn("mail_catcher_get", &get_cmd, {"app", "state", "id"});
    table.bind_fn("mail_catcher_delete", &delete_cmd, {"app", "state", "ids"});
    table.bind_fn("mail_catcher_clear", &clear_cmd, {"app", "state"});
    table.bind_fn("mail_catcher_set_keep", &set_keep_cmd, {"app", "state", "keep"});
    table.bind_fn("mail_catcher_raw", &raw_cmd, {"app", "state", "id"});
    table.bind_fn("mail_catcher_save_raw", &save_raw_cmd, {"app", "state", "id", "path"});
    table.bind_fn("mail_catcher_save_attachment", &save_attachment_cmd, {"app", "state", "id", "index", "path"});
}

}  // namespace quorvy::mail_catcher

// soak-device: one device of the sync soak as its own process. It opens the
// account database under its HOME (created on first start, reopened after a
// kill), signs in through the real command and answers JSON lines on stdin
// with one JSON line each on stdout:
//   {"cmd": NAME, "args": {...}}        a command through the real dispatcher
//   {"cycle": SCOPE, "team": ID|null}   one sync cycle of a personal or team scope
//   {"dump": SCOPE}                     the scope's rows in every family and its queues
//   {"query": SQL, "arg": TEXT}         the first column of each row, for looking into a failed run
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/json.hpp"
#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/engine_cycle.hpp"
#include "sync/engine/engine_tasks.hpp"

namespace fw = quorvy::framework;
namespace qs = quorvy::sync;
using Json = quorvy::common::json::Json;

namespace {

// Each answer has to stay one line: an indent of -1 keeps dump from adding line breaks, and a
// newline inside a string comes out escaped. The replace handler writes U+FFFD for bytes that are
// not valid UTF-8, where the default handler would throw. The flush matters because the other end
// of the pipe waits for this line before it goes on. An empty key gives just {"ok":true} or
// {"ok":false}.
void reply(bool ok, std::string_view key = {}, Json value = nullptr) {
    Json line = Json::object();
    line["ok"] = ok;
    if (!key.empty()) line[std::string(key)] = std::move(value);
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
}

// One family's rows of a scope as "<id> <parent> <sort_key> <data>" lines, live rows only.
std::expected<Json, std::string> family_rows(qs::Connection& conn, const std::string& sql, const std::string& scope) {
    auto stmt = qs::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    // The text is bound as ?1, never spliced into the SQL, so quotes in a scope or an argument do
    // no harm to the statement.
    if (auto b = stmt->bind(1, scope); !b) return std::unexpected(b.error());
    Json out = Json::array();
    for (;;) {
        // A step has three outcomes: an error ends the call and drops the rows gathered so far,
        // false means no more rows, true means one row to read. No rows at all gives an empty
        // array, not an error.
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(stmt->column_text(0));
    }
    return out;
}

// Runs the queries one after another through family_rows and stops at the first failure, so a
// caller gets every family or an error, never a partial dump. The fixed ORDER BY in the row
// queries lets two dumps be compared as they are.
std::expected<Json, std::string> dump(qs::Connection& conn, const std::string& scope) {
    // In SQL, NULL || text is NULL, which would lose the whole line, so parent_id goes through
    // IFNULL and a missing parent reads as '-'. The outbox is ordered by seq to keep its queue
    // order. The parked entry is a count, so it yields one row even when nothing is parked: "0".
    static const std::pair<const char*, const char*> kFamilies[] = {
        {"collections", "SELECT id || ' ' || sort_key || ' ' || data FROM collections"
                        " WHERE workspace_id = ?1 AND deleted = 0 ORDER BY id"},
        {"requests", "SELECT id || ' ' || collection_id || ' ' || sort_key || ' ' || data FROM requests"
                     " WHERE workspace_id = ?1 AND deleted = 0 ORDER BY id"},
        {"environments", "SELECT id || ' ' || sort_key || ' ' || data FROM environments"
                         " WHERE workspace_id = ?1 AND deleted = 0 ORDER BY id"},
        {"variable_scopes", "SELECT id || ' ' || scope || ' ' || data FROM variable_scopes"
                            " WHERE workspace_id = ?1 AND deleted = 0 ORDER BY id"},
        {"schema_folders", "SELECT id || ' ' || sort_key || ' ' || data FROM schema_folders"
                           " WHERE workspace_id = ?1 AND deleted = 0 ORDER BY id"},
        {"schema_items", "SELECT id || ' ' || sort_key || ' ' || data FROM schema_items"
                         " WHERE workspace_id = ?1 AND deleted = 0 ORDER BY id"},
        {"extension_documents",
         "SELECT id || ' ' || extension_id || ' ' || record_type || ' ' || IFNULL(parent_id, '-') || ' ' || sort_key"
         " || ' ' || data FROM extension_documents WHERE workspace_id = ?1 AND deleted = 0 ORDER BY id"},
        {"outbox", "SELECT seq || ' ' || entity_type || ' ' || entity_id || ' ' || op FROM outbox"
                   " WHERE workspace_id = ?1 ORDER BY seq"},
        {"parked", "SELECT * FROM (SELECT COUNT(*) FROM outbox_parked WHERE workspace_id = ?1)"},
    };
    Json out = Json::object();
    for (auto [name, sql] : kFamilies) {
        auto rows = family_rows(conn, sql, scope);
        // The family name goes in front of the error, since the SQL error alone may not tell which
        // query failed.
        if (!rows) return std::unexpected(std::string(name) + ": " + rows.error());
        out[name] = std::move(*rows);
    }
    return out;
}

}  // namespace

// Exit codes: 2 for an unknown flag, 1 when start-up or sign-in fails, 0 once stdin has ended and
// everything is shut down.
int main(int argc, char** argv) {
    std::string home, base, client, token, user = "u1";
    long timeout_ms = 2000;
    // Flags come in pairs of name and value, and i + 1 < argc keeps argv[i + 1] in range. With
    // argc 5 the loop sees i = 1 and i = 3.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--home") home = v;
        else if (a == "--base") base = v;
        else if (a == "--client") client = v;
        else if (a == "--token") token = v;
        else if (a == "--user") user = v;
        else if (a == "--timeout-ms") timeout_ms = std::stol(v);
        else {
            std::cerr << "usage: soak-device --home DIR --base URL --client ID --token TOKEN [--user ID] "
                         "[--timeout-ms N]\n";
            return 2;
        }
    }
    // The environment is set before the app is built, so paths derived from it fall under this
    // device's own home, and before the loop thread starts, because setenv must not run while
    // other threads read the environment.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);

    // Ownership moves into the app below, but the object itself stays where it is, so the raw
    // pointer remains usable for invoke while the app lives. The callback ignores what it is
    // given.
    auto backend_owned = std::make_unique<fw::headless::HeadlessBackend>([](const std::string&, const Json&) {});
    auto* backend = backend_owned.get();
    auto built = quorvy::lib::make_builder({}).build(quorvy::lib::generate_context(quorvy::lib::embedded_assets()),
                                                     std::move(backend_owned));
    if (!built) {
        std::cerr << "soak-device: " << built.error() << "\n";
        return 1;
    }
    auto& app = **built;
    // The app loop gets its own thread so that main can read stdin. Nothing is invoked until
    // wait_ready returns.
    std::thread loop([&] { app.run(quorvy::lib::handle_run_event); });
    backend->wait_ready();
    // The loop has to be stopped and joined on this path too: destroying a std::thread that is
    // still joinable calls std::terminate.
    auto fail = [&](const std::string& why) {
        std::cerr << "soak-device: " << why << "\n";
        app.exit(1);
        loop.join();
        return 1;
    };

    auto* db = app.try_state<qs::SyncDb>();
    auto* engine_state = app.try_state<qs::engine::EngineState>();
    if (!db || !engine_state) return fail("no account database or engine state");
    // The user's database is switched in before the sign-in, and both use the same user id. For u1
    // the path ends in users/u1/quorvy.db.
    if (auto opened = db->switch_to(qs::DbTarget::user(user), app.paths().app_data / "users" / user / "quorvy.db");
        !opened)
        return fail(opened.error());
    auto signed_in = backend->invoke(app, "sync_set_auth",
                                     {{"token", token}, {"baseUrl", base}, {"clientId", client}, {"userId", user}})
                         .get();
    if (!signed_in.ok) return fail("sign-in: " + signed_in.value.dump());

    std::string line;
    // End of input is the normal way to stop the device. A blank line is skipped without an
    // answer, so a driver must not wait for one.
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        // With exceptions off, malformed text gives a discarded value, which is not an object. The
        // one check below therefore covers broken JSON as well as arrays and plain values.
        const Json step = Json::parse(line, nullptr, false);
        if (!step.is_object()) {
            reply(false, "error", "not a JSON object");
        } else if (step.contains("cmd")) {
            // get() blocks until the command has finished, so steps run strictly one after
            // another. A step with several known keys is handled by the first match in the order
            // cmd, cycle, dump, query.
            auto answer = backend->invoke(app, step["cmd"].get<std::string>(), step.value("args", Json::object())).get();
            reply(answer.ok, answer.ok ? "value" : "error", answer.value);
        } else if (step.contains("cycle")) {
            const std::string scope = step["cycle"].get<std::string>();
            // The sign-in is looked up again for each cycle, because an earlier cmd step may have
            // changed it.
            auto auth = engine_state->auth();
            if (!auth) {
                reply(false, "error", "signed out");
                continue;
            }
            // A missing or null "team" selects the personal target; only a string selects a team.
            auto target = step.contains("team") && step["team"].is_string()
                              ? qs::CloudTarget::new_team(*auth, step["team"].get<std::string>())
                              : qs::CloudTarget::new_personal(*auth);
            target.client.settings.request_timeout = std::chrono::milliseconds(timeout_ms);
            auto r = qs::engine::cycle(app, scope, target, false);
            if (r) reply(true, "changed", *r);
            else reply(false, "error", r.error().display());
        } else if (step.contains("dump")) {
            auto r = db->with_conn([&](qs::Connection& c) { return dump(c, step["dump"].get<std::string>()); });
            if (r) reply(true, "value", *r);
            else reply(false, "error", r.error());
        } else if (step.contains("query")) {
            // This reuses family_rows, so "arg" is bound as ?1 and defaults to an empty string.
            auto r = db->with_conn([&](qs::Connection& c) {
                return family_rows(c, step["query"].get<std::string>(), step.value("arg", std::string()));
            });
            if (r) reply(true, "value", *r);
            else reply(false, "error", r.error());
        } else {
            reply(false, "error", "unknown step");
        }
    }
    // Sync tasks are joined while the app and its loop are still running. Only then is the loop
    // told to exit and its thread joined.
    qs::engine::evict_and_join_all_tasks(*engine_state);
    app.exit(0);
    loop.join();
    return 0;
}

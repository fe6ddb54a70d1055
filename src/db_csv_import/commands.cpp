/*
 * Offers the CSV import to the front end as commands: pick a file, preview it, import it, stop an
 * import. Preview and import name the file by a token and get its text through read_picked, so
 * neither takes a path. Failures travel back as error strings, and results are turned into JSON
 * here.
 */
#include <future>

#include "command/command_table.hpp"
#include "db_csv_import/db_csv_import.hpp"
#include "framework/framework.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::db_csv_import {
namespace {

namespace fs = std::filesystem;

// The native open dialog for one file; none when the user cancelled.
std::optional<fs::path> ask_for_file(framework::AppHandle* app) {
    // The dialog needs the full App; with another kind of handle the answer is none, the same as a
    // cancelled dialog.
    auto* full = dynamic_cast<framework::App*>(app);
    if (!full) return std::nullopt;
    framework::FileDialogRequest request;
    request.title = std::string(kDialogTitle);
    request.filters = {{"CSV", {"csv", "tsv", "txt"}}, {"All files", {"*"}}};
    // A promise cannot be copied. Behind a shared pointer both lambdas stay copyable, and the
    // promise lives until the last of them is gone.
    auto picked = std::make_shared<std::promise<std::optional<std::vector<fs::path>>>>();
    auto answer = picked->get_future();
    full->run_on_main([full, request, picked] {
        full->backend().file_dialog(
            request, [picked](std::optional<std::vector<fs::path>> paths) { picked->set_value(std::move(paths)); });
    });
    // Blocks until the dialog's callback delivers, so the thread that has to run the callback must
    // not be the one waiting here.
    auto paths = answer.get();
    if (!paths || paths->empty()) return std::nullopt;
    return paths->front();
}

}  // namespace

std::expected<Json, std::string> db_csv_pick_file(framework::AppHandle* app) {
    auto path = ask_for_file(app);
    // A cancelled dialog and a path that is not absolute both answer null, not an error.
    if (!path || !path->is_absolute()) return Json(nullptr);
    return to_json(remember(*path, fs_guard::app_owned_roots(app->paths().owned_folders())));
}

std::expected<Json, std::string> db_csv_preview(const std::string& token, const csv_source::CsvOptions& options,
                                                std::optional<std::int64_t> max_rows) {
    auto text = read_picked(token, options.encoding);
    if (!text) return std::unexpected(text.error());
    std::size_t rows = kDefaultPreviewRows;
    // The sign is tested before the cast: -1 would otherwise turn into a huge count and be cut to
    // the maximum instead of 0. With 0 rows the preview still has its headers.
    if (max_rows) rows = *max_rows < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(*max_rows), kMaxPreviewRows);
    auto shown = csv_source::preview(*text, options, rows);
    if (!shown) return std::unexpected(shown.error());
    return csv_source::to_json(*shown);
}

std::expected<Json, std::string> db_csv_import(framework::AppHandle* app, const std::string& extension_id,
                                               const std::string& conn_id, const std::string& engine,
                                               const std::string& import_id, const std::string& token,
                                               const csv_source::CsvOptions& options,
                                               const insert_sql::ImportTarget& target) {
    auto parsed = insert_sql::parse_engine(engine);
    if (!parsed) return std::unexpected(parsed.error());
    // Engine and target are checked before the file is read, so a bad request fails early and
    // never registers as running.
    auto planned = run::plan(*parsed, target);
    if (!planned) return std::unexpected(planned.error());
    auto text = read_picked(token, options.encoding);
    if (!text) return std::unexpected(text.error());
    const StopFlag stop = register_running(import_id);
    auto summary = run_engine(*app, extension_id, conn_id, import_id, *text, *planned, options, target, stop);
    // Done before the result is looked at, so an import that failed leaves no entry under its id
    // either.
    forget_running(import_id);
    if (!summary) return std::unexpected(summary.error());
    return run::to_json(*summary);
}

void register_commands(command::CommandTable& table) {
    // The names stand in the order of the function's parameters; a change to one list needs the
    // same change in the other.
    table.bind_fn("db_csv_pick_file", &db_csv_pick_file, {"app"});
    table.bind_fn("db_csv_preview", &db_csv_preview, {"token", "options", "maxRows"});
    table.bind_fn("db_csv_import", &db_csv_import,
                  {"app", "extensionId", "connId", "engine", "importId", "token", "options", "target"});
    table.bind_fn("db_csv_import_stop", &db_csv_import_stop, {"importId"});
}

}  // namespace quorvy::db_csv_import

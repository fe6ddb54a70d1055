#pragma once
// CSV import: the user picks a file in the native dialog and the front end
// knows it only by a token; previews read its first rows, and an import puts
// it into a table of an open SQL connection, with a stop that rolls it back.
// Process-wide registries: the picked files (PICKED) and the running imports
// (RUNNING).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "db_csv_import/csv_source.hpp"
#include "db_csv_import/insert_sql.hpp"
#include "db_csv_import/run.hpp"

namespace quorvy::command {
class CommandTable;
}
namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::db_csv_import {

using Json = common::json::Json;

inline constexpr std::string_view kChooseAgain = "Choose the file again";
inline constexpr std::uint64_t kMaxFileBytes = 536870912;  // 512 MiB
inline constexpr std::string_view kDialogTitle = "Import data from CSV";
inline constexpr std::size_t kDefaultPreviewRows = 20;
inline constexpr std::size_t kMaxPreviewRows = 500;

struct PickedCsv {
    std::string token;
    std::string name;
    std::uint64_t size = 0;
};
Json to_json(const PickedCsv& picked);

// Registers the path under a new token; tokens last until the program exits.
// Every read opens it beneath checked folders, never inside roots, and reads
// only the file it was when first opened.
PickedCsv remember(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots = {});
// The decoded text of the file behind the token.
std::expected<std::string, std::string> read_picked(std::string_view token, std::string_view encoding);

// Registers a running import's stop flag (replacing an earlier one of the
// same id) and removes it.
StopFlag register_running(std::string_view import_id);
void forget_running(std::string_view import_id);

// The command bodies.
std::expected<Json, std::string> db_csv_pick_file(framework::AppHandle* app);
std::expected<Json, std::string> db_csv_preview(const std::string& token, const csv_source::CsvOptions& options,
                                                std::optional<std::int64_t> max_rows);
std::expected<Json, std::string> db_csv_import(framework::AppHandle* app, const std::string& extension_id,
                                               const std::string& conn_id, const std::string& engine,
                                               const std::string& import_id, const std::string& token,
                                               const csv_source::CsvOptions& options,
                                               const insert_sql::ImportTarget& target);
bool db_csv_import_stop(const std::string& import_id);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::db_csv_import

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <unordered_set>

#include "common/json_read.hpp"
#include "app_files/app_files.hpp"
#include "app_files/file_io.hpp"
#include "common/atomic_write.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::app_files {

namespace {
constexpr std::size_t kScriptLimit = 1024 * 1024;

// The script's metadata file: its extension replaced by "json".
Path meta_path_of(const Path& script) {
    Path meta = script;
    meta.replace_extension(".json");
    return meta;
}

Json read_meta(const Path& file) {
    auto text = io::read_text(file);
    if (!text || !*text) return nullptr;
    auto parsed = common::parse_json(**text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

Result<void> remove_pair(const Path& script) {
    if (auto removed = remove_ignoring_missing(script, "script"); !removed) return removed;
    return remove_ignoring_missing(meta_path_of(script), "script metadata");
}
}  // namespace

Result<std::vector<DbScriptMeta>> read_scripts_dir(const Path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return std::vector<DbScriptMeta>{};
    if (ec) return std::unexpected("Failed to list scripts: " + ec.message());
    std::vector<DbScriptMeta> scripts;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        auto ext = fs_guard::extension_of(name);
        auto stem = fs_guard::stem_of(name);
        if (!ext || *ext != "sql" || !fs_guard::is_valid_utf8(stem)) continue;
        scripts.push_back({stem, io::modified_ms(it->path()), read_meta(meta_path_of(it->path()))});
    }
    if (ec) return std::unexpected("Failed to list scripts: " + ec.message());
    return scripts;
}

Result<std::vector<DbScriptMeta>> db_scripts_list(App app, const std::optional<std::string>& scope) {
    std::vector<DbScriptMeta> out;
    std::unordered_set<std::string> seen;
    if (scope) {
        auto dir = db_scripts_dir(*app, scope);
        if (!dir) return std::unexpected(dir.error());
        auto scoped = read_scripts_dir(*dir);
        if (!scoped) return scoped;
        for (auto& s : *scoped) {
            seen.insert(s.name);
            out.push_back(std::move(s));
        }
    }
    auto dir = db_scripts_dir(*app, std::nullopt);
    if (!dir) return std::unexpected(dir.error());
    auto global = read_scripts_dir(*dir);
    if (!global) return global;
    for (auto& s : *global)
        if (seen.insert(s.name).second) out.push_back(std::move(s));
    std::ranges::stable_sort(out, std::ranges::greater{}, &DbScriptMeta::modified_ms);
    return out;
}

Result<std::string> db_script_read(App app, const std::string& name, const std::optional<std::string>& scope) {
    if (scope) {
        auto file = db_script_path(*app, name, scope);
        if (!file) return std::unexpected(file.error());
        auto text = io::read_text(*file);
        if (!text) return std::unexpected("Failed to read script: " + text.error());
        if (*text) return std::move(**text);
    }
    auto file = db_script_path(*app, name, std::nullopt);
    if (!file) return std::unexpected(file.error());
    auto text = io::read_text(*file);
    if (!text) return std::unexpected("Failed to read script: " + text.error());
    if (!*text) return std::unexpected("Failed to read script: " + std::string(std::strerror(ENOENT)));
    return std::move(**text);
}

Result<void> db_script_write(App app, const std::string& name, const std::string& content,
                             const std::optional<Json>& meta, const std::optional<std::string>& scope) {
    if (content.size() > kScriptLimit) return std::unexpected("Script exceeds the 1 MiB limit");
    auto file = db_script_path(*app, name, scope);
    if (!file) return std::unexpected(file.error());
    if (auto made = io::create_folders(file->parent_path()); !made)
        return std::unexpected("Failed to create scripts directory: " + made.error());
    if (auto written = common::write_atomic(*file, content); !written)
        return std::unexpected("Failed to write script: " + written.error());
    Path meta_file = meta_path_of(*file);
    if (meta && !meta->is_null()) {
        if (auto written = common::write_atomic(meta_file, meta->dump(2)); !written)
            return std::unexpected("Failed to write script metadata: " + written.error());
    } else if (::unlink(meta_file.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected("Failed to clear script metadata: " + io::errno_text());
    }
    return {};
}

Result<void> db_script_delete(App app, const std::string& name, const std::optional<std::string>& scope) {
    if (scope) {
        auto file = db_script_path(*app, name, scope);
        if (!file) return std::unexpected(file.error());
        if (auto removed = remove_pair(*file); !removed) return removed;
    }
    auto file = db_script_path(*app, name, std::nullopt);
    if (!file) return std::unexpected(file.error());
    return remove_pair(*file);
}

}  // namespace quorvy::app_files

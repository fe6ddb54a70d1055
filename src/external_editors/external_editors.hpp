#pragma once
// The outside code editors: a per-installation list with default editors per
// file extension, detection of a few well-known editors, and opening a local
// file in an editor or in the desktop's default application.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/local_path.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::external_editors {

using Json = common::json::Json;
using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, std::string>;
using App = framework::AppHandle*;

inline constexpr std::string_view kFileName = "external_editors.json";
inline constexpr std::string_view kFileToken = "{file}";

struct Editor {
    std::string id, name, path;
    std::vector<std::string> args;
};

struct Store {
    std::vector<Editor> editors;
    std::map<std::string, std::string> defaults;  // extension key -> editor id
};

// Serialises every change of the store file (its whole read, change, write).
extern std::mutex LOCK;

// external_editors.json in the application's configuration folder, which is
// created on the way.
Result<Path> store_path(const framework::AppHandle& app);
// A missing, unreadable or invalid file reads as an empty store.
Store load_from(const Path& path);
// A file:// URL of a local path, every byte outside the unreserved set encoded.
std::string file_url(const Path& path);
// As load_from, but tells a file that is there and unusable apart (false).
bool loadable(const Path& path);
Result<void> save_to(const Path& path, const Store& store);
// Under LOCK: load, change, save; the first error ends it and writes nothing.
// An unusable file is moved aside first, so nothing the user had is lost.
Result<Json> update(const framework::AppHandle& app, const std::function<Result<Json>(Store&)>& change);

std::optional<std::string> found(std::string_view key);
Editor add(Store& store, const Path& program);
// Opens file with the editor of that id ("system": the desktop's default
// application), handing the program the file's path.
Result<void> launch(framework::AppHandle& app, std::string_view editor_id, const Path& file);

Json to_json(const Editor& editor);

// Commands.
Result<Json> editors_list(App app);
Result<Json> editors_detect(App app);
Result<Json> editors_add_detected(App app, const std::string& key);
Result<Json> editors_pick_add(App app);
Result<void> editors_remove(App app, const std::string& id);
Result<void> editors_set_default(App app, const std::string& ext, const std::optional<std::string>& editor_id);
Result<void> editors_open_local(App app, const std::string& editor_id, const common::LocalPath& path);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::external_editors

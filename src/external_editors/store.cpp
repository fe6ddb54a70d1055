// The store file: reading, writing and the locked change.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stack>

#include "common/atomic_write.hpp"
#include "common/json_budget.hpp"
#include "common/log.hpp"
#include "external_editors/external_editors.hpp"
#include "framework/framework.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::external_editors {

namespace fs = std::filesystem;

std::mutex LOCK;

namespace {

auto log() { return common::logger("quorvy::external_editors"); }

// Parses while refusing a member given twice in one object.
std::optional<Json> parse_strict(const std::string& text) {
    auto value = common::parse_json(text, common::RepeatedKeys::refuse);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<Editor> read_editor(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    for (const char* key : {"id", "name", "path"})
        if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
    if (!v.contains("args") || !v["args"].is_array()) return std::nullopt;
    Editor e{v["id"], v["name"], v["path"], {}};
    for (const auto& a : v["args"]) {
        if (!a.is_string()) return std::nullopt;
        e.args.push_back(a);
    }
    return e;
}

std::optional<Store> parse_store(const std::string& text) {
    auto value = parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    Store store;
    if (auto it = value->find("editors"); it != value->end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& e : *it) {
            auto editor = read_editor(e);
            if (!editor) return std::nullopt;
            store.editors.push_back(std::move(*editor));
        }
    }
    if (auto it = value->find("defaults"); it != value->end()) {
        if (!it->is_object()) return std::nullopt;
        for (auto d = it->begin(); d != it->end(); ++d) {
            if (!d->is_string()) return std::nullopt;
            store.defaults[d.key()] = d->get<std::string>();
        }
    }
    return store;
}

enum class Read { Missing, Usable, Unusable };

Read read_store(const Path& path, Store& out) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return Read::Missing;
    // At most 16 MiB: the editors this program recorded.
    fs_guard::RegularFileStream in(path, std::uint64_t{16} << 20);
    if (!in) return Read::Unusable;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Read::Unusable;
    auto store = parse_store(text);
    if (!store) return Read::Unusable;
    out = std::move(*store);
    return Read::Usable;
}

}  // namespace

Json to_json(const Editor& editor) {
    Json j = Json::object();
    j["id"] = editor.id;
    j["name"] = editor.name;
    j["path"] = editor.path;
    j["args"] = editor.args;
    return j;
}

Result<Path> store_path(const framework::AppHandle& app) {
    const Path dir = app.paths().app_config;
    if (dir.empty()) return std::unexpected(std::string("the configuration folder is not known"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return dir / kFileName;
}

Store load_from(const Path& path) {
    Store store;
    if (read_store(path, store) != Read::Usable) return Store{};
    return store;
}

bool loadable(const Path& path) {
    Store ignored;
    return read_store(path, ignored) != Read::Unusable;
}

Result<void> save_to(const Path& path, const Store& store) {
    Json root = Json::object();
    root["editors"] = Json::array();
    for (const auto& e : store.editors) root["editors"].push_back(to_json(e));
    root["defaults"] = Json::object();
    for (const auto& [key, id] : store.defaults) root["defaults"][key] = id;
    std::string text;
    try {
        text = root.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Through its fixed temporary name, flushed before the rename and the folder after it.
    const Path temp = path.parent_path() / (std::string(kFileName) + ".tmp");
    if (auto written = common::write_atomic_steps(path, text, 0666, temp); !written)
        return std::unexpected(written.error().system_text);
    return {};
}

Result<Json> update(const framework::AppHandle& app, const std::function<Result<Json>(Store&)>& change) {
    std::lock_guard lock(LOCK);
    auto path = store_path(app);
    if (!path) return std::unexpected(path.error());
    Store store;
    const Read state = read_store(*path, store);
    auto result = change(store);
    if (!result) return result;
    if (state == Read::Unusable) {
        // Kept beside the store under a new name rather than overwritten.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        Path aside = *path;
        aside += "." + std::to_string(ms) + ".unreadable";
        std::error_code ec;
        fs::rename(*path, aside, ec);
        if (ec) return std::unexpected("could not set the unreadable " + std::string(kFileName) + " aside: " + ec.message());
        log()->warn("editors: {} could not be read; kept as {}", std::string(kFileName), aside.filename().string());
    }
    if (auto saved = save_to(*path, store); !saved) return std::unexpected(saved.error());
    return result;
}

}  // namespace quorvy::external_editors

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/preview.hpp"
#include "agent_code/files/errors.hpp"
#include "common/atomic_write.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "framework/framework.hpp"
#include "sync/db/db.hpp"

namespace quorvy::agent_code {

namespace fs = std::filesystem;

namespace {
// Adds and removes hold this around load, change and save, so none is lost.
std::mutex& roots_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::string display_path(const fs::path& path) {
    std::string text = common::utf8_lossy(path.native());
    if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
    if (text.starts_with(R"(\\?\)")) return text.substr(4);
    return text;
}

Result<std::string> CodeRoots::add(const fs::path& folder) {
    const std::string path = display_path(folder);
    for (const auto& r : roots)
        if (r.path == path) return r.id;
    auto id = common::uuid_v4();
    if (!id) return std::unexpected(id.error());
    std::string name = folder.has_filename() ? common::utf8_lossy(folder.filename().native()) : path;
    roots.push_back({*id, std::move(name), path});
    return *id;
}

Json to_json(const CodeRoots& roots) {
    Json list = Json::array();
    for (const auto& r : roots.roots) list.push_back(Json{{"id", r.id}, {"name", r.name}, {"path", r.path}});
    return list;
}

std::string serialise(const CodeRoots& roots) {
    Json file = Json::object();
    file["roots"] = to_json(roots);
    return file.dump(2);
}

std::optional<CodeRoots> parse(std::string_view text) {
    Json file = Json::parse(text, nullptr, false);
    if (file.is_discarded() || !file.is_object()) return std::nullopt;
    CodeRoots roots;
    auto list = file.find("roots");
    if (list == file.end()) return roots;
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
        if (!item.is_object()) return std::nullopt;
        CodeRoot root;
        for (auto [key, field] : {std::pair{"id", &root.id}, {"name", &root.name}, {"path", &root.path}}) {
            auto v = item.find(key);
            if (v == item.end() || !v->is_string()) return std::nullopt;
            *field = v->get<std::string>();
        }
        roots.roots.push_back(std::move(root));
    }
    return roots;
}

Result<fs::path> store_path(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "agent" / std::string(kStoreFile);
}

CodeRoots load(const framework::AppHandle& app) {
    auto path = store_path(app);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return {};
    const std::string text = bytes.str();
    if (!common::is_valid_utf8(text)) return {};
    auto roots = parse(text);
    if (!roots) return {};
    for (auto& r : roots->roots) r.path = display_path(r.path);
    return *roots;
}

Result<void> save(const framework::AppHandle& app, const CodeRoots& roots) {
    std::string bytes;
    try {
        bytes = serialise(roots);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    auto path = store_path(app);
    if (!path) return std::unexpected(path.error());
    return common::write_atomic(*path, bytes);
}

Result<std::string> root(const framework::AppHandle& app, std::string_view id) {
    if (id.size() >= 3 && id.starts_with("wt:")) return worktree_cmds::resolve(app, id.substr(3));
    for (const auto& r : load(app).roots)
        if (r.id == id) return r.path;
    return std::unexpected(std::string(kUnknownProjectFolder));
}

Result<Json> add_picked(App app, const std::optional<fs::path>& picked) {
    std::lock_guard lock(roots_mutex());
    CodeRoots roots = load(*app);
    if (picked && picked->is_absolute()) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(*picked, ec);
        if (!ec) {
            auto id = roots.add(canonical);
            if (!id) return std::unexpected(id.error());
            if (auto saved = save(*app, roots); !saved) return std::unexpected(saved.error());
        }
    }
    return to_json(roots);
}

Result<Json> agent_code_roots_list(App app) { return to_json(load(*app)); }

Result<Json> agent_code_root_add(App app) {
    auto* full = dynamic_cast<framework::App*>(app);
    if (!full) return std::unexpected(std::string("no folder picker in this application"));
    auto picked = std::make_shared<std::promise<std::optional<std::vector<fs::path>>>>();
    auto answer = picked->get_future();
    framework::FileDialogRequest request;
    request.directory = true;
    request.title = std::string(kPickerTitle);
    full->run_on_main([full, request, picked] {
        full->backend().file_dialog(
            request, [picked](std::optional<std::vector<fs::path>> paths) { picked->set_value(std::move(paths)); });
    });
    auto paths = answer.get();
    std::optional<fs::path> chosen;
    if (paths && !paths->empty()) chosen = paths->front();
    return add_picked(app, chosen);
}

Result<Json> agent_code_root_remove(App app, const std::string& id) {
    {
        std::lock_guard lock(roots_mutex());
        CodeRoots roots = load(*app);
        std::erase_if(roots.roots, [&](const CodeRoot& r) { return r.id == id; });
        if (auto saved = save(*app, roots); !saved) return std::unexpected(saved.error());
        preview::forget(*app, id);
        return to_json(roots);
    }
}

namespace worktree_cmds {
namespace {
std::atomic<Resolver> installed{nullptr};
}  // namespace

void set_resolver(Resolver resolver) { installed.store(resolver); }

Result<std::string> resolve(const framework::AppHandle& app, std::string_view chat_id) {
    if (Resolver r = installed.load()) return r(app, chat_id);
    return std::unexpected(std::string(kUnknownProjectFolder));
}
}  // namespace worktree_cmds

}  // namespace quorvy::agent_code

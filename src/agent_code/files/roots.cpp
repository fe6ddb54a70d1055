/*
 * Keeps the list of project folders in a JSON file under the account directory and turns a root id
 * into an opened, checked folder. Nothing is cached: a lookup loads the file again, and a change
 * runs load, change and save under one mutex. open_root is where a stored root meets the disk: it
 * has the recorded device and inode checked, or records them on first use through adopt. Ids
 * beginning with "wt:" are not looked up in the list but go to the function given to set_resolver.
 */
#include <algorithm>
#include <atomic>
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
#include "fs_guard/fs_guard.hpp"
#include "sync/db/db.hpp"

namespace quorvy::agent_code {

namespace fs = std::filesystem;

namespace {
// Adds and removes hold this around load, change and save, so none is lost.
std::mutex& roots_mutex() {
    // Not recursive, so a function holding it must not call one that locks it again. open_root can
    // reach adopt, which locks, and so must be called without it.
    static std::mutex m;
    return m;
}
}  // namespace

// The UNC form is tested first because the shorter prefix matches it too: `\\?\UNC\srv\share`
// becomes `\\srv\share`, and `\\?\C:\x` becomes `C:\x`.
std::string display_path(const fs::path& path) {
    std::string text = common::utf8_lossy(path.native());
    if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
    if (text.starts_with(R"(\\?\)")) return text.substr(4);
    return text;
}

// Changes the list in memory only; the caller saves it. A path already listed keeps its id and
// gains no second entry.
Result<std::string> CodeRoots::add(const fs::path& folder, std::optional<fs_guard::FileId> id_on_disk) {
    const std::string path = display_path(folder);
    for (auto& r : roots)
        if (r.path == path) {
            // Picked again: the folder now at the path is the one chosen.
            if (id_on_disk) r.folder = id_on_disk;
            return r.id;
        }
    auto id = common::uuid_v4();
    if (!id) return std::unexpected(id.error());
    // A path with no last component, such as "/", is named by its whole text.
    std::string name = folder.has_filename() ? common::utf8_lossy(folder.filename().native()) : path;
    roots.push_back({*id, std::move(name), path, id_on_disk});
    return *id;
}

// The answer for callers, without the device and inode that serialise puts in the file.
Json to_json(const CodeRoots& roots) {
    Json list = Json::array();
    for (const auto& r : roots.roots) list.push_back(Json{{"id", r.id}, {"name", r.name}, {"path", r.path}});
    return list;
}

std::string serialise(const CodeRoots& roots) {
    Json list = Json::array();
    for (const auto& r : roots.roots) {
        Json item{{"id", r.id}, {"name", r.name}, {"path", r.path}};
        // Beside the three keys every version reads; older ones ignore them.
        if (r.folder) {
            // Stored unsigned, because parse takes the pair back only as unsigned numbers.
            item["dev"] = static_cast<std::uint64_t>(r.folder->dev);
            item["ino"] = static_cast<std::uint64_t>(r.folder->ino);
        }
        list.push_back(std::move(item));
    }
    Json file = Json::object();
    file["roots"] = std::move(list);
    return file.dump(2);
}

// One entry that is no object, or lacks a string id, name or path, makes the whole text invalid.
// Only the device and inode are optional.
std::optional<CodeRoots> parse(std::string_view text) {
    Json file = Json::parse(text, nullptr, false);
    if (file.is_discarded() || !file.is_object()) return std::nullopt;
    CodeRoots roots;
    auto list = file.find("roots");
    // No "roots" key means an empty list, while a "roots" that is not an array is an error.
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
        // A damaged id is dropped and taken again on the next checked use.
        auto dev = item.find("dev"), ino = item.find("ino");
        if (dev != item.end() && ino != item.end() && dev->is_number_unsigned() && ino->is_number_unsigned())
            root.folder = fs_guard::FileId{static_cast<dev_t>(dev->get<std::uint64_t>()),
                                           static_cast<ino_t>(ino->get<std::uint64_t>())};
        roots.roots.push_back(std::move(root));
    }
    return roots;
}

Result<fs::path> store_path(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "agent" / std::string(kStoreFile);
}

// Gives an empty list for whatever goes wrong: no account directory, an unreadable file, bytes
// that are not UTF-8 or JSON that parse rejects. An empty file ends the same way, as empty text is
// not JSON.
CodeRoots load(const framework::AppHandle& app) {
    auto path = store_path(app);
    if (!path) return {};
    // At most 16 MiB: the roots this program recorded.
    fs_guard::RegularFileStream in(*path, std::uint64_t{16} << 20);
    if (!in) return {};
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return {};
    const std::string text = bytes.str();
    if (!common::is_valid_utf8(text)) return {};
    auto roots = parse(text);
    if (!roots) return {};
    // Brought to the form that add compares with, so a folder stored with a prefix is still
    // recognised when picked again.
    for (auto& r : roots->roots) r.path = display_path(r.path);
    return *roots;
}

// dump throws on a string that is not UTF-8. That becomes an error here, before the stored file is
// touched.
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

// Gives the path as text. For a listed root, open_root runs purely as a check and its handle is
// closed again on return; a "wt:" id gets the resolver's answer directly.
Result<std::string> root(const framework::AppHandle& app, std::string_view id) {
    if (id.size() >= 3 && id.starts_with("wt:")) return worktree_cmds::resolve(app, id.substr(3));
    for (const auto& r : load(app).roots)
        if (r.id == id) {
            // A folder replaced since it was added, or missing, is refused here too.
            if (auto opened = open_root(app, id); !opened) return std::unexpected(opened.error());
            return r.path;
        }
    return std::unexpected(std::string(kUnknownProjectFolder));
}

namespace {

// Keeps the device and inode a root stored without them has now.
void adopt(const framework::AppHandle& app, const CodeRoot& seen, fs_guard::FileId id_on_disk) {
    // The caller's copy was loaded without the lock, so the list is read afresh. The id is written
    // only if the same entry is still there, at the same path and still without one.
    std::lock_guard lock(roots_mutex());
    CodeRoots roots = load(app);
    for (auto& r : roots.roots)
        if (r.id == seen.id && r.path == seen.path && !r.folder) {
            r.folder = id_on_disk;
            // A failed save is taken again at the next use.
            (void)save(app, roots);
            return;
        }
}

}  // namespace

// A failed open and a path that is no folder give the same error.
Result<fs_guard::ReadFile> open_folder(const fs::path& folder) {
    auto opened = fs_guard::ReadFile::open(folder, {});
    if (!opened || !opened->is_folder()) return std::unexpected(std::string(kProjectFolderMissing));
    return opened;
}

Result<fs_guard::ReadFile> open_root(const framework::AppHandle& app, std::string_view id) {
    if (id.size() >= 3 && id.starts_with("wt:")) {
        auto folder = worktree_cmds::resolve(app, id.substr(3));
        if (!folder) return std::unexpected(folder.error());
        return open_folder(*folder);
    }
    const CodeRoots roots = load(app);
    const auto found = std::ranges::find_if(roots.roots, [&](const CodeRoot& r) { return r.id == id; });
    if (found == roots.roots.end()) return std::unexpected(std::string(kUnknownProjectFolder));
    // One added before such folders were refused is refused at its use.
    const auto allowed = [](Result<fs_guard::ReadFile> opened) -> Result<fs_guard::ReadFile> {
        if (!opened) return opened;
        // Judges the path of the folder that was actually opened, not the stored text.
        if (auto checked = fs_guard::check_code_folder(opened->path()); !checked)
            return std::unexpected(checked.error());
        return opened;
    };
    if (found->folder) {
        auto opened = fs_guard::open_root(fs_guard::StoredRoot{found->path, *found->folder}, {});
        if (opened) return allowed(std::move(opened));
        // A replaced folder keeps its own message, so the caller can tell it from a missing one;
        // other failures are reported as missing.
        if (opened.error().starts_with(fs_guard::kRootChangedCode)) return std::unexpected(opened.error());
        return std::unexpected(std::string(kProjectFolderMissing));
    }
    auto opened = open_folder(found->path);
    if (!opened) return opened;
    // A link at the stored name leads elsewhere: not the folder that was added.
    if (opened->path() != fs::path(found->path)) return std::unexpected(fs_guard::root_changed_text(found->path));
    // The numbers come from the handle already open, so they describe the very folder handed to
    // the caller, even if the path is changed meanwhile.
    adopt(app, *found, fs_guard::FileId{opened->stat().st_dev, opened->stat().st_ino});
    return allowed(std::move(opened));
}

// A cancelled picker, a relative path or a folder choose_root does not accept is no error: the
// list comes back unchanged and nothing is saved.
Result<Json> add_picked(App app, const std::optional<fs::path>& picked) {
    std::lock_guard lock(roots_mutex());
    CodeRoots roots = load(*app);
    if (picked && picked->is_absolute()) {
        // The canonical folder together with the device and inode it has now.
        if (auto chosen = fs_guard::choose_root(*picked, {})) {
            // The home, a folder holding it and the application's own are
            // refused as workspaces are.
            if (auto checked = fs_guard::check_code_folder(chosen->path); !checked)
                return std::unexpected(checked.error());
            auto id = roots.add(chosen->path, chosen->id);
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
    // Shared because a promise cannot be copied, while the callbacks carry it through to the
    // dialog's answer.
    auto picked = std::make_shared<std::promise<std::optional<std::vector<fs::path>>>>();
    auto answer = picked->get_future();
    framework::FileDialogRequest request;
    request.directory = true;
    request.title = std::string(kPickerTitle);
    full->run_on_main([full, request, picked] {
        full->backend().file_dialog(
            request, [picked](std::optional<std::vector<fs::path>> paths) { picked->set_value(std::move(paths)); });
    });
    // Blocks this thread until the dialog's callback sets the value. The roots mutex is not held
    // yet, so other changes can go on while the picker is open.
    auto paths = answer.get();
    std::optional<fs::path> chosen;
    if (paths && !paths->empty()) chosen = paths->front();
    return add_picked(app, chosen);
}

// An unknown id removes nothing, yet the list is still saved and returned.
Result<Json> agent_code_root_remove(App app, const common::RootId& id) {
    {
        std::lock_guard lock(roots_mutex());
        CodeRoots roots = load(*app);
        std::erase_if(roots.roots, [&](const CodeRoot& r) { return r.id == id; });
        if (auto saved = save(*app, roots); !saved) return std::unexpected(saved.error());
        // Runs after the save has succeeded, so a root that stays listed because of a failed save
        // is not forgotten.
        preview::forget(*app, id);
        return to_json(roots);
    }
}

namespace worktree_cmds {
namespace {
// Null until set_resolver runs; until then "wt:" ids are answered as unknown folders.
std::atomic<Resolver> installed{nullptr};
}  // namespace

void set_resolver(Resolver resolver) { installed.store(resolver); }

Result<std::string> resolve(const framework::AppHandle& app, std::string_view chat_id) {
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces it in between.
    if (Resolver r = installed.load()) return r(app, chat_id);
    return std::unexpected(std::string(kUnknownProjectFolder));
}
}  // namespace worktree_cmds

}  // namespace quorvy::agent_code

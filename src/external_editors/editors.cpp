// Known editors, detection, adding, launching and the commands.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <future>

#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "external_editors/external_editors.hpp"
#include "framework/framework.hpp"
#include "fs_guard/fs_guard.hpp"
#include "terminal/process.hpp"

namespace quorvy::external_editors {

namespace fs = std::filesystem;

namespace {

// Detects a few well-known code editors, keeps the user's list of editors and defaults, and starts
// an editor on a local file. The table of known editors serves both detection, through its
// commands, and naming, through its file names. Commands that only read load the store file
// directly; those that change it pass a callback to update, which saves the edited store. Opening
// a file first checks the path against the application's own folders and then goes through launch,
// which picks the desktop's default application or an entry of the store.
struct Known {
    std::string_view key, name;
    // Must be lower case, as add compares them with the lowered file name: Code.exe is looked up
    // as code.exe.
    std::vector<std::string_view> file_names;
    // An argument equal to kFileToken is replaced by the file's path at launch.
    std::vector<std::string> args;
    std::string_view command;  // empty: never detected
};

// Built once on first use and kept until the program ends, so pointers to its entries stay valid.
const std::vector<Known>& known_editors() {
    static const std::vector<Known> table = {
        {"vscode", "VS Code", {"code.exe", "visual studio code.app", "code"}, {"--reuse-window", "{file}"}, "code"},
        {"cursor", "Cursor", {"cursor.exe", "cursor.app", "cursor"}, {"--reuse-window", "{file}"}, "cursor"},
        {"notepadpp", "Notepad++", {"notepad++.exe"}, {"{file}"}, ""},
        {"sublime", "Sublime Text", {"sublime_text.exe", "sublime text.app", "subl"}, {"{file}"}, "subl"},
        {"zed", "Zed", {"zed.exe", "zed.app"}, {"{file}"}, "zed"},
    };
    return table;
}

// Changes only A to Z. The bytes of multi-byte UTF-8 characters lie outside that range and pass
// through untouched.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

std::string lossy(const Path& p) { return common::utf8_lossy(p.native()); }

// The first 12 hex digits of a random UUID without its hyphens: 123e4567-e89b-... becomes
// 123e4567e89b.
std::string new_id() {
    auto uuid = common::uuid_v4();
    std::string hex;
    for (char c : uuid.value_or(""))
        if (c != '-') hex.push_back(c);
    return hex.substr(0, 12);
}

// Unicode white space trimmed, then Unicode lower case.
std::string normalise_ext(const std::string& ext) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(ext);
    // Indexes count UTF-16 units, while moveIndex32 steps by whole code points, so a surrogate
    // pair is never cut in half. Text made only of white space ends with start equal to end and
    // gives an empty string.
    int32_t start = 0, end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start && u_isUWhiteSpace(text.char32At(text.moveIndex32(end, -1)))) end = text.moveIndex32(end, -1);
    icu::UnicodeString trimmed(text, start, end - start);
    trimmed.toLower();
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

// Accepts "*", "." or a dot followed by 1 to 15 ASCII letters or digits. ".cpp" passes; ".tar.gz"
// fails on its second dot, and "cpp" for want of a leading one.
bool valid_ext_key(std::string_view key) {
    if (key == "*" || key == ".") return true;
    if (key.size() < 2 || key.size() > 16 || key[0] != '.') return false;
    for (char c : key.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Follows symbolic links, so a dangling link counts as absent. With the error code overload a
// failed lookup gives false instead of throwing.
bool exists_followed(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

}  // namespace

std::string file_url(const Path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    // The byte must be unsigned: as a negative char, a value above 127 would index outside the hex
    // digits.
    for (unsigned char c : path.native()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
    return url;
}

// Looks for the command in three fixed folders, without consulting PATH; the first folder that has
// it wins. An unknown key and an editor without a command both give nullopt.
std::optional<std::string> found(std::string_view key) {
    for (const auto& k : known_editors()) {
        if (k.key != key) continue;
        if (k.command.empty()) return std::nullopt;
        for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/snap/bin/"}) {
            const std::string candidate = std::string(dir) + std::string(k.command);
            if (exists_followed(candidate)) return candidate;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Changes only the Store in memory, so callers run it inside update to have it saved. A program
// already listed under the same path returns its existing entry, with id and arguments kept.
Editor add(Store& store, const Path& program) {
    const std::string text = lossy(program);
    for (const auto& e : store.editors)
        if (e.path == text) return e;
    Editor editor;
    editor.id = new_id();
    editor.path = text;
    const std::string file_name = ascii_lower(lossy(program.filename()));
    const Known* match = nullptr;
    for (const auto& k : known_editors()) {
        for (auto n : k.file_names)
            if (!file_name.empty() && n == file_name) match = &k;
        if (match) break;
    }
    if (match) {
        // A known editor brings its own name and arguments. Any other is named after its file
        // without the extension, so /opt/foo.bin becomes "foo", and receives just the file. A path
        // ending in a slash has no file name and is called "Editor".
        editor.name = std::string(match->name);
        editor.args = match->args;
    } else {
        editor.name = program.has_filename() ? lossy(program.stem()) : std::string("Editor");
        editor.args = {std::string(kFileToken)};
    }
    store.editors.push_back(editor);
    return editor;
}

// The id "system" is handled before the store is read and needs no entry there. Any other id must
// be in the store, and its program must still exist.
Result<void> launch(framework::AppHandle& app, std::string_view editor_id, const Path& file) {
    if (editor_id == "system") {
        // Checked before the hand-over because the desktop might run an executable instead of
        // showing it.
        if (fs_guard::is_executable_file(file)) return std::unexpected(std::string("an executable is never opened this way"));
        if (auto opened = app.open_external(file_url(file)); !opened)
            return std::unexpected("could not open the file: " + opened.error());
        return {};
    }
    auto path = store_path(app);
    if (!path) return std::unexpected(path.error());
    const Store store = load_from(*path);
    // Points into the local store, which lives until the function returns.
    const Editor* editor = nullptr;
    for (const auto& e : store.editors)
        if (e.id == editor_id) editor = &e;
    if (!editor) return std::unexpected(std::string("editor_not_found: add it again in Open with ▸ Add editor…"));
    if (!exists_followed(editor->path))
        return std::unexpected("editor_missing: " + editor->name + " is no longer at " + editor->path);
    std::vector<std::string> args;
    bool placed = false;
    for (const auto& a : editor->args) {
        // The token counts only as a whole argument. {"--reuse-window", "{file}"} turns into the
        // option and the path, while "--open={file}" is passed on literally and the path is added
        // at the end.
        if (a == kFileToken) {
            args.push_back(lossy(file));
            placed = true;
        } else {
            args.push_back(a);
        }
    }
    // Without a token the path goes last, so the editor receives the file in either case.
    if (!placed) args.push_back(lossy(file));
    auto exec = terminal::PreparedExec::make(editor->path, args, terminal::child_environment({}), std::nullopt);
    if (!exec) return std::unexpected("could not start " + editor->name + ": " + terminal::os_error(exec.error()));
    if (auto started = terminal::spawn_detached(*exec); !started)
        return std::unexpected("could not start " + editor->name + ": " + terminal::os_error(started.error()));
    return {};
}

// ---- commands ----------------------------------------------------------------------

Result<Json> editors_list(App app) {
    auto path = store_path(*app);
    if (!path) return std::unexpected(path.error());
    const Store store = load_from(*path);
    Json editors = Json::array();
    for (const auto& e : store.editors) {
        Json row = to_json(e);
        // Worked out on each call and not part of the stored entry, so an editor uninstalled since
        // shows up as missing.
        row["exists"] = exists_followed(e.path);
        editors.push_back(std::move(row));
    }
    Json defaults = Json::object();
    for (const auto& [key, id] : store.defaults) defaults[key] = id;
    Json view = Json::object();
    view["editors"] = std::move(editors);
    view["defaults"] = std::move(defaults);
    return view;
}

Result<Json> editors_detect(App app) {
    auto path = store_path(*app);
    if (!path) return std::unexpected(path.error());
    const Store store = load_from(*path);
    Json list = Json::array();
    for (const auto& k : known_editors()) {
        auto hit = found(k.key);
        if (!hit) continue;
        // Converted in the same way as in add, so that the comparison with stored paths holds and
        // editors already listed are left out.
        const std::string text = common::utf8_lossy(*hit);
        if (std::any_of(store.editors.begin(), store.editors.end(), [&](const Editor& e) { return e.path == text; }))
            continue;
        Json row = Json::object();
        row["key"] = std::string(k.key);
        row["name"] = std::string(k.name);
        row["path"] = text;
        list.push_back(std::move(row));
    }
    return list;
}

// Takes a key rather than a path and looks the program up again, so the path stored is one that
// exists at this moment. Adding the same editor twice returns the first entry.
Result<Json> editors_add_detected(App app, const std::string& key) {
    auto hit = found(key);
    if (!hit) return std::unexpected(std::string("not_installed"));
    return update(*app, [&](Store& store) -> Result<Json> { return to_json(add(store, *hit)); });
}

Result<Json> editors_pick_add(App app) {
    // Only the full application has a dialog backend; with another kind of handle the cast gives
    // null.
    auto* full = dynamic_cast<framework::App*>(app);
    if (!full) return std::unexpected(std::string("no file dialog in this application"));
    // A promise cannot be copied, so both callbacks share it by pointer. That also keeps it alive
    // until the dialog answers.
    auto picked = std::make_shared<std::promise<std::optional<std::vector<Path>>>>();
    auto answer = picked->get_future();
    framework::FileDialogRequest request;
    request.title = "Choose the editor program";
    full->run_on_main([full, request, picked] {
        full->backend().file_dialog(request, [picked](std::optional<std::vector<Path>> paths) {
            picked->set_value(std::move(paths));
        });
    });
    // Blocks the calling thread until the dialog's callback has set a value.
    auto paths = answer.get();
    // A cancelled dialog, an empty choice or a relative path gives JSON null and leaves the store
    // unchanged.
    if (!paths || paths->empty() || !paths->front().is_absolute()) return Json(nullptr);
    const Path chosen = paths->front();
    return update(*app, [&](Store& store) -> Result<Json> { return to_json(add(store, chosen)); });
}

// Drops the editor together with each default that names it, so no extension is left pointing at a
// removed entry. An unknown id is not an error.
Result<void> editors_remove(App app, const std::string& id) {
    auto r = update(*app, [&](Store& store) -> Result<Json> {
        std::erase_if(store.editors, [&](const Editor& e) { return e.id == id; });
        std::erase_if(store.defaults, [&](const auto& d) { return d.second == id; });
        return Json(nullptr);
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

// Without an editor id the default for the extension is cleared. The key is normalised before it
// is checked, so " .CPP " is stored as ".cpp".
Result<void> editors_set_default(App app, const std::string& ext, const std::optional<std::string>& editor_id) {
    const std::string key = normalise_ext(ext);
    if (!valid_ext_key(key)) return std::unexpected(std::string("invalid extension"));
    auto r = update(*app, [&](Store& store) -> Result<Json> {
        if (!editor_id) {
            store.defaults.erase(key);
            return Json(nullptr);
        }
        // "system" and "quorvy" are valid without an entry in the store. Checking inside the
        // callback means that the editor is looked up in the same store that is then saved.
        if (*editor_id != "system" && *editor_id != "quorvy" &&
            std::none_of(store.editors.begin(), store.editors.end(), [&](const Editor& e) { return e.id == *editor_id; }))
            return std::unexpected(std::string("editor_not_found"));
        store.defaults[key] = *editor_id;
        return Json(nullptr);
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

// The path must resolve outside the application's own folders, and the opened file is held to the
// same roots. The check that the name still leads to this file comes last, right before launch,
// because the editor is given a path and not the handle.
Result<void> editors_open_local(App app, const std::string& editor_id, const common::LocalPath& path) {
    const auto roots = fs_guard::app_owned_roots(app->paths().owned_folders());
    auto resolved = fs_guard::resolve_existing_outside(path, roots);
    if (!resolved) return std::unexpected(resolved.error());
    // Opened as a handle beneath the folders checked (the editor opens the
    // file itself, with or without read permission); the editor gets the
    // file's own name once that name is seen to lead to this very file.
    auto file = fs_guard::ReadFile::open(*resolved, roots, nullptr, fs_guard::ReadFile::Access::Handle);
    if (!file) return std::unexpected(file.error());
    if (!file->is_regular()) return std::unexpected(path + " is not a file");
    if (auto same = file->still_at_path(); !same) return std::unexpected("cannot resolve " + path + ": " + same.error().text);
    return launch(*app, editor_id, file->path());
}

// The listed names follow the order of each function's parameters, so a change to a signature
// needs the same change here.
void register_commands(command::CommandTable& table) {
    table.bind_fn("editors_list", &editors_list, {"app"});
    table.bind_fn("editors_detect", &editors_detect, {"app"});
    table.bind_fn("editors_add_detected", &editors_add_detected, {"app", "key"});
    table.bind_fn("editors_pick_add", &editors_pick_add, {"app"});
    table.bind_fn("editors_remove", &editors_remove, {"app", "id"});
    table.bind_fn("editors_set_default", &editors_set_default, {"app", "ext", "editorId"});
    table.bind_fn("editors_open_local", &editors_open_local, {"app", "editorId", "path"});
}

}  // namespace quorvy::external_editors

/*
 * Turns the settings file into a checked record and back, and derives from it the grants that tool
 * calls are judged by. Reading goes from the file through the parser to the record; one bad field
 * rejects the whole text, and the defaults stand in. Changes go through update_at, which holds one
 * mutex while it reads, moves an unreadable file aside, runs the caller's change and replaces the
 * file by a rename. The plain load functions take no lock and drop the mark that a file was
 * unreadable, so their result must not be the base of a save.
 */
#include "mcp/server/settings.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "common/atomic_write.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mcp/server/registry.hpp"
#include "sync/db/db.hpp"

namespace quorvy::mcp::settings {

namespace fs = std::filesystem;

namespace {

auto log() { return common::logger("quorvy::mcp"); }

// Held by every update from its read to the rename.
std::mutex& write_lock() {
    // One mutex for all paths in the process, not one per file. It is not recursive.
    static std::mutex lock;
    return lock;
}

std::size_t surface_index(std::string_view key) {
    for (std::size_t i = 0; i < SURFACE_KEYS.size(); ++i)
        if (SURFACE_KEYS[i] == key) return i;
    // The array's size stands for "no such surface"; callers must compare before indexing.
    return SURFACE_KEYS.size();
}

using Reader = std::expected<void, std::string>;

Reader type_error(std::string_view key, std::string_view expected) {
    return std::unexpected("invalid type for `" + std::string(key) + "`, expected " + std::string(expected));
}

template <class T>
Reader read_unsigned(const Json& v, std::string_view key, T& out) {
    // A number written with a fraction, such as 8762.0, is a type error even when its value is
    // whole.
    if (!v.is_number_integer()) return type_error(key, "an unsigned integer");
    // The sign is tested before the conversion, since -1 read as unsigned 64-bit would become a
    // huge positive number. For a 16-bit port, 65535 passes, while 65536 and -1 both end in the
    // range error below.
    if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
        const auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) {
            out = static_cast<T>(n);
            return {};
        }
    }
    return std::unexpected("invalid value for `" + std::string(key) + "`: " + v.dump() + " is out of range");
}

Reader read_bool(const Json& v, std::string_view key, bool& out) {
    if (!v.is_boolean()) return type_error(key, "a boolean");
    out = v.get<bool>();
    return {};
}

Reader read_opt_text(const Json& v, std::string_view key, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return type_error(key, "a string or null");
    out = v.get<std::string>();
    return {};
}

Reader read_roots(const Json& v, std::string_view key, std::vector<fs_guard::StoredRoot>& out) {
    if (!v.is_array()) return type_error(key, "a list of folder checks");
    for (const auto& item : v) {
        // The order of the tests matters: indexing a const object by a missing key is undefined,
        // so contains has to come before each lookup. Device and inode must be unsigned, which is
        // how to_text writes them.
        if (!item.is_object() || !item.contains("path") || !item["path"].is_string() || !item.contains("dev") ||
            !item["dev"].is_number_unsigned() || !item.contains("ino") || !item["ino"].is_number_unsigned())
            return type_error(key, "a list of {path, dev, ino}");
        out.push_back(fs_guard::StoredRoot{item["path"].get<std::string>(),
                                           fs_guard::FileId{static_cast<dev_t>(item["dev"].get<std::uint64_t>()),
                                                            static_cast<ino_t>(item["ino"].get<std::uint64_t>())}});
    }
    return {};
}

Reader read_texts(const Json& v, std::string_view key, std::vector<std::string>& out) {
    if (!v.is_array()) return type_error(key, "a list of strings");
    // Earlier content is replaced, not added to. After an error the list may be half filled, so
    // callers throw it away.
    out.clear();
    for (const auto& item : v) {
        if (!item.is_string()) return type_error(key, "a list of strings");
        out.push_back(item.get<std::string>());
    }
    return {};
}

Reader read_terminal(const Json& v, terminal_allowlist::TerminalSettings& out) {
    if (!v.is_object()) return type_error("terminal", "an object");
    out.connections.clear();
    auto it = v.find("connections");
    // A terminal object without "connections" is valid and allows no connection.
    if (it == v.end()) return {};
    if (!it->is_array()) return type_error("terminal.connections", "a list");
    for (const auto& entry : *it) {
        if (!entry.is_object()) return type_error("terminal.connections", "a list of objects");
        terminal_allowlist::AllowedConnection c;
        auto id = entry.find("id");
        auto name = entry.find("name");
        // Only the id is required. A missing name stays empty, and a missing or null grantedAt
        // stays unset, but a wrong type in one entry fails the whole list.
        if (id == entry.end() || !id->is_string()) return type_error("id", "a string");
        if (name != entry.end() && !name->is_string()) return type_error("name", "a string");
        c.id = id->get<std::string>();
        if (name != entry.end()) c.name = name->get<std::string>();
        if (auto g = entry.find("grantedAt"); g != entry.end())
            if (auto r = read_opt_text(*g, "grantedAt", c.granted_at); !r) return r;
        out.connections.push_back(std::move(c));
    }
    return {};
}

Json terminal_json(const terminal_allowlist::TerminalSettings& t) {
    Json list = Json::array();
    for (const auto& c : t.connections) {
        Json e = Json::object();
        e["id"] = c.id;
        e["name"] = c.name;
        e["grantedAt"] = c.granted_at ? Json(*c.granted_at) : Json(nullptr);
        list.push_back(std::move(e));
    }
    Json out = Json::object();
    out["connections"] = std::move(list);
    return out;
}

// The top-level key given twice, if any. The JSON library keeps one of the two silently.
// One pass over the parser's events, building nothing.
std::optional<std::string> duplicate_top_level_key(std::string_view text) {
    struct Finder {
        std::set<std::string, std::less<>> seen;
        std::optional<std::string> twice;
        // Counts open objects and arrays alike. The top-level object's keys arrive at depth 1, so
        // in {"port":1,"terminal":{"port":2}} the second "port" is at depth 2 and is no duplicate.
        std::size_t depth = 0;

        bool null() { return true; }
        bool boolean(bool) { return true; }
        bool number_integer(Json::number_integer_t) { return true; }
        bool number_unsigned(Json::number_unsigned_t) { return true; }
        bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
        bool string(Json::string_t&) { return true; }
        bool binary(Json::binary_t&) { return true; }
        bool start_object(std::size_t) { return ++depth, true; }
        bool start_array(std::size_t) { return ++depth, true; }
        bool end_object() { return --depth, true; }
        bool end_array() { return --depth, true; }
        bool key(Json::string_t& name) {
            // The insert does two jobs: it records a new name and reports one already seen.
            // Returning false stops the parser at once.
            if (depth != 1 || seen.insert(name).second) return true;
            twice = name;
            return false;  // the first one repeated is the answer
        }
        bool parse_error(std::size_t, const std::string&, const std::exception&) { return false; }
    } finder;
    try {
        (void)Json::sax_parse(text, &finder);
    } catch (const std::exception&) {
    }
    return finder.twice;
}

// Tells "no file", where the defaults may simply be saved, from "a file that could not be used",
// which update_at must move away before it writes.
struct Loaded {
    McpSettings settings;
    bool unreadable = false;  // a file is there, but not one that reads
};

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

Loaded read_settings(const fs::path& path) {
    // At most 16 MiB: the settings this program wrote.
    fs_guard::RegularFileStream in(path, std::uint64_t{16} << 20);
    // A missing file is the normal first run and gives plain defaults. If a regular file is there
    // but the stream did not open, the result is marked unreadable.
    if (!in) return {{}, regular_file(path)};
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {{}, regular_file(path)};  // a folder in the file's place reads as no file
    }
    // A read that broke off may have left part of the text, so it is judged here and never reaches
    // the parser.
    if (in.bad()) return {{}, regular_file(path)};
    auto parsed = McpSettings::parse(text);
    if (!parsed) {
        log()->warn("mcp: settings.json did not parse ({}); treating it as disabled with no grants", parsed.error());
        return {{}, true};
    }
    return {std::move(*parsed), false};
}

// Moves an unreadable settings file to a free name beside it, so that a save
// never destroys what it holds (a token hash cannot be made again).
std::expected<fs::path, std::string> keep_aside(const fs::path& path) {
    // The time in seconds tells names apart between runs, and the counter within one second:
    // settings.json.unreadable-1700000000, then the same with -1, up to -99.
    const auto stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (int n = 0; n < 100; ++n) {
        fs::path aside = path;
        aside += ".unreadable-" + stamp + (n ? "-" + std::to_string(n) : "");
        std::error_code ec;
        // symlink_status looks at the name itself, so a link whose target is gone still counts as
        // taken. The test is needed because rename would replace an existing file without a word.
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
        return aside;
    }
    return std::unexpected(std::string("no free name beside it"));
}

}  // namespace

std::optional<SurfaceGrant> SurfaceGrant::from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    SurfaceGrant g;
    // Both members go through the same steps: absent leaves false, a boolean is copied, and
    // another type, null included, voids the whole grant. So {"read":true} gives read without
    // write, and {"read":true,"write":1} gives no grant at all.
    for (auto [member, flag] : {std::pair{"read", &g.read}, std::pair{"write", &g.write}}) {
        auto it = value.find(member);
        if (it == value.end()) continue;
        if (!it->is_boolean()) return std::nullopt;
        *flag = it->get<bool>();
    }
    return g;
}

Json SurfaceGrant::to_json() const {
    Json out = Json::object();
    out["read"] = read;
    out["write"] = write;
    return out;
}

bool Grants::tool_disabled(std::size_t position) const {
    // Four words of 64 bits hold 256 positions, and the bound keeps the index inside them.
    // Position 70 is bit 6 of word 1.
    return position < 256 && (disabled[position / 64] >> (position % 64) & 1U) != 0;
}

// The result points into this object, or to a shared empty grant for an unknown key. A caller
// working on a temporary Grants must copy what it needs within the same expression.
const SurfaceGrant& Grants::surface(std::string_view key) const {
    static const SurfaceGrant none;
    const std::size_t i = surface_index(key);
    return i < surfaces.size() ? surfaces[i] : none;
}

std::expected<SettingsPatch, std::string> SettingsPatch::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct SettingsPatch"));
    SettingsPatch p;
    // Null and absent are made one here, so each setting below has just two cases: a value to
    // check or nothing to change.
    auto given = [&](std::string_view key) -> const Json* {
        auto it = value.find(key);
        return it == value.end() || it->is_null() ? nullptr : &*it;
    };
    for (auto [key, slot] : {std::pair{"enabled", &p.enabled}, std::pair{"destructive", &p.destructive}})
        if (const Json* v = given(key)) {
            bool b = false;
            if (auto r = read_bool(*v, key, b); !r) return std::unexpected(r.error());
            *slot = b;
        }
    if (const Json* v = given("port")) {
        // Only the 16-bit range is checked at this point; apply_patch has its own lower bound.
        std::uint16_t port = 0;
        if (auto r = read_unsigned(*v, "port", port); !r) return std::unexpected(r.error());
        p.port = port;
    }
    if (const Json* v = given("capabilities")) {
        if (!v->is_object()) return std::unexpected(type_error("capabilities", "an object").error());
        // Kept whole and unchecked inside, since the single surfaces are judged when the patch is
        // applied.
        p.capabilities = *v;
    }
    if (const Json* v = given("disabledTools")) {
        std::vector<std::string> names;
        if (auto r = read_texts(*v, "disabledTools", names); !r) return std::unexpected(r.error());
        p.disabled_tools = std::move(names);
    }
    return p;
}

// Built anew on each call and stored nowhere, so a Grants value is a snapshot and does not follow
// later changes to the settings.
Grants McpSettings::grants() const {
    Grants g;
    // Names the registry does not know are skipped. The index has no bound of its own, so registry
    // positions must stay below 256.
    for (const auto& name : current_disabled_tools())
        if (auto found = registry::lookup(name)) g.disabled[found->position / 64] |= std::uint64_t{1} << (found->position % 64);
    for (std::size_t i = 0; i < SURFACE_KEYS.size(); ++i) {
        auto it = capabilities.find(SURFACE_KEYS[i]);
        if (it == capabilities.end()) continue;
        // The stored map is kept as it was read, so a malformed entry can turn up here. It leaves
        // its surface with neither read nor write instead of failing the load.
        if (auto grant = SurfaceGrant::from_json(*it)) g.surfaces[i] = *grant;
    }
    g.destructive = destructive;
    return g;
}

void McpSettings::apply_patch(const SettingsPatch& patch) {
    if (patch.enabled) enabled = *patch.enabled;
    // Ports 0 to 1023 are passed over without an error: a patch with port 80 leaves the old port
    // in place, while 1024 is taken.
    if (patch.port && *patch.port > 1023) port = *patch.port;
    if (patch.destructive) destructive = *patch.destructive;
    if (patch.capabilities) {
        // Taken before the map is replaced, as the comparison after it needs the old answer.
        const bool screen_before = grants().surface("screen").read;
        Json rebuilt = Json::object();
        for (auto key : SURFACE_KEYS) {
            const Json* value = nullptr;
            // A surface named in the patch replaces its old grant entirely. If documents had read
            // and write, {"documents":{"read":true}} leaves read only. A value that is no valid
            // grant, null included, removes the surface's entry and does not fall back to the old
            // one. Surfaces the patch does not name keep theirs, and keys outside SURFACE_KEYS
            // drop out.
            if (auto it = patch.capabilities->find(key); it != patch.capabilities->end()) value = &*it;
            else if (auto old = capabilities.find(key); old != capabilities.end()) value = &*old;
            if (!value) continue;
            if (auto grant = SurfaceGrant::from_json(*value)) rebuilt[std::string(key)] = grant->to_json();
        }
        capabilities = std::move(rebuilt);
        // Set only when the effective read grant for the screen really changes, and not cleared
        // here, so sending the same grant again does not count as a decision.
        if (grants().surface("screen").read != screen_before) screen_decided = true;
    }
    if (patch.disabled_tools) {
        // The patch's list replaces the old one, so an empty list switches every tool back on.
        // Unknown names and repeats are dropped, and the first mention sets the order.
        std::vector<std::string> kept;
        for (const auto& name : *patch.disabled_tools)
            if (registry::lookup(name) && std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
        disabled_tools = std::move(kept);
    }
}

void McpSettings::add_attachment_folder(std::string folder) {
    // Empty, repeated or surplus folders are ignored without a report. A caller who must know
    // whether the folder went in has to look in the list, as add_attachment_root does.
    if (folder.empty() || attachment_folders.size() >= MAX_ATTACHMENT_FOLDERS) return;
    if (std::find(attachment_folders.begin(), attachment_folders.end(), folder) != attachment_folders.end()) return;
    attachment_folders.push_back(std::move(folder));
}

void McpSettings::add_attachment_root(const fs_guard::StoredRoot& root, std::string folder) {
    add_attachment_folder(folder);
    // A name that is no UTF-8 is listed as its lossy text, with no check kept.
    if (root.path.native() != folder ||
        std::find(attachment_folders.begin(), attachment_folders.end(), folder) == attachment_folders.end())
        return;
    // Erasing first keeps one check per folder, so attachment_root cannot find an outdated device
    // and inode before the new ones.
    std::erase_if(attachment_roots, [&](const fs_guard::StoredRoot& r) { return r.path.native() == folder; });
    attachment_roots.push_back(root);
}

void McpSettings::remove_attachment_folder(const std::string& folder) {
    std::erase(attachment_folders, folder);
    // The check goes with the name; otherwise adding the same text again later would bring back
    // the old device and inode.
    std::erase_if(attachment_roots, [&](const fs_guard::StoredRoot& r) { return r.path.native() == folder; });
}

std::optional<fs_guard::StoredRoot> McpSettings::attachment_root(std::string_view folder) const {
    for (const auto& r : attachment_roots)
        if (r.path.native() == folder) return r;
    return std::nullopt;
}

// A file edited by hand may repeat names, because parse keeps the list as it stands; the first of
// each is returned.
std::vector<std::string> McpSettings::current_disabled_tools() const {
    std::vector<std::string> out;
    for (const auto& name : disabled_tools)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
}

std::string McpSettings::to_text() const {
    Json j = Json::object();
    j["version"] = version;
    j["enabled"] = enabled;
    j["port"] = port;
    j["tokenHash"] = token_hash ? Json(*token_hash) : Json(nullptr);
    j["tokenCreatedAt"] = token_created_at ? Json(*token_created_at) : Json(nullptr);
    j["destructive"] = destructive;
    j["capabilities"] = capabilities;
    j["terminal"] = terminal_json(terminal);
    j["terminalVisibleTab"] = terminal_visible_tab;
    j["attachmentFolders"] = attachment_folders;
    j["attachmentAnyFolder"] = attachment_any_folder;
    if (!attachment_roots.empty()) {
        Json checks = Json::array();
        // The casts yield unsigned JSON numbers whatever the signedness of the system's types, and
        // read_roots refuses negative ones.
        for (const auto& r : attachment_roots)
            checks.push_back(Json{{"path", r.path.native()},
                                  {"dev", static_cast<std::uint64_t>(r.id.dev)},
                                  {"ino", static_cast<std::uint64_t>(r.id.ino)}});
        j["attachmentFolderChecks"] = std::move(checks);
    }
    j["disabledTools"] = disabled_tools;
    j["screenDecided"] = screen_decided;
    return j.dump(2);
}

std::expected<McpSettings, std::string> McpSettings::parse(std::string_view text) {
    auto parsed = common::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(common::invalid_type(*parsed, "struct McpSettings"));
    // Must look at the raw text, since the parsed object no longer shows that a key came twice.
    if (auto twice = duplicate_top_level_key(text)) return std::unexpected("duplicate field `" + *twice + "`");
    McpSettings s;
    for (const auto& [key, v] : parsed->items()) {
        // Starts as success, so an unknown key falls through the chain and is ignored. It is also
        // lost at the next save, because to_text writes only the keys it knows. Keys that are
        // absent leave the member's default.
        Reader r;
        if (key == "version") r = read_unsigned(v, key, s.version);
        else if (key == "enabled") r = read_bool(v, key, s.enabled);
        else if (key == "port") r = read_unsigned(v, key, s.port);
        else if (key == "tokenHash") r = read_opt_text(v, key, s.token_hash);
        else if (key == "tokenCreatedAt") r = read_opt_text(v, key, s.token_created_at);
        else if (key == "destructive") r = read_bool(v, key, s.destructive);
        else if (key == "capabilities") {
            if (!v.is_object()) r = type_error(key, "an object");
            else s.capabilities = v;
        } else if (key == "terminal") r = read_terminal(v, s.terminal);
        else if (key == "terminalVisibleTab") r = read_bool(v, key, s.terminal_visible_tab);
        else if (key == "attachmentFolders") r = read_texts(v, key, s.attachment_folders);
        else if (key == "attachmentAnyFolder") r = read_bool(v, key, s.attachment_any_folder);
        else if (key == "attachmentFolderChecks") r = read_roots(v, key, s.attachment_roots);
        else if (key == "disabledTools") r = read_texts(v, key, s.disabled_tools);
        else if (key == "screenDecided") r = read_bool(v, key, s.screen_decided);
        if (!r) return std::unexpected(r.error());
    }
    return s;
}

std::expected<fs::path, std::string> settings_path(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "mcp" / "settings.json";
}

McpSettings load(const framework::AppHandle& app) {
    auto path = settings_path(app);
    if (!path) {
        log()->warn("mcp: settings path unavailable ({}); running with everything off", path.error());
        return {};
    }
    return load_from(*path);
}

McpSettings load_from(const fs::path& path) { return read_settings(path).settings; }

// Takes no lock and does not look at what is there now. A change to existing settings belongs in
// update_at, which does both.
std::expected<void, std::string> save_at(const fs::path& path, const McpSettings& settings) {
    return write_atomic(path, settings.to_text());
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes, std::string_view what) {
    // A bare file name has no parent and is refused before anything is created.
    if (!path.has_parent_path()) return std::unexpected(std::string(what) + " path has no parent dir");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(std::string(what) + " dir create failed: " + ec.message());
    // The temporary file is the path with its extension replaced by "json.tmp".
    fs::path temp = path;
    // For settings.json this gives settings.json.tmp in the same folder, so the rename stays
    // within one directory. The name is fixed, so two writers to one path would share it and need
    // to be kept apart by the caller.
    temp.replace_extension(".json.tmp");
    auto written = common::write_atomic_steps(path, bytes, 0600, temp);
    if (written) return {};
    using Step = common::AtomicWriteError::Step;
    const auto& e = written.error();
    // "swap failed" means the new bytes were written but did not take the file's place; failures
    // at other steps read "write failed".
    if (e.step == Step::Rename) return std::unexpected(std::string(what) + " swap failed: " + e.system_text);
    return std::unexpected(std::string(what) + " write failed: " + e.system_text);
}

std::expected<McpSettings, std::string> update_at(const fs::path& path,
                                                  const std::function<void(McpSettings&)>& change) {
    // Held until the return, so no other update can read between this read and this save. The
    // change runs under it and must not call update, update_with or update_at, which would wait
    // for the same mutex.
    std::lock_guard lock(write_lock());
    auto loaded = read_settings(path);
    // The old file has to be out of the way before the save, whose rename would overwrite it. If
    // it cannot be moved, nothing is changed or saved.
    if (loaded.unreadable) {
        auto aside = keep_aside(path);
        if (!aside)
            return std::unexpected("mcp settings not saved: the unreadable file was not kept aside: " + aside.error());
        log()->warn("mcp: settings.json could not be read; kept it as {} and saving the defaults with this change",
                    aside->filename().string());
    }
    McpSettings s = std::move(loaded.settings);
    // If the change throws, the lock is released and nothing is written, though an unreadable file
    // has already been moved by then.
    change(s);
    if (auto saved = save_at(path, s); !saved) return std::unexpected(saved.error());
    // The caller gets the record as it was saved, so there is no need to load it again.
    return s;
}

std::expected<McpSettings, std::string> update(const framework::AppHandle& app,
                                               const std::function<void(McpSettings&)>& change) {
    // The path is settled before the lock is waited for, so the change goes to the account folder
    // found at the time of the call.
    auto path = settings_path(app);
    if (!path) return std::unexpected(path.error());
    return update_at(*path, change);
}

}  // namespace quorvy::mcp::settings

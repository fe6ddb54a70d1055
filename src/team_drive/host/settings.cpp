/*
 * Turns the drive settings into JSON text and back, loads and saves them as a file, and derives a
 * folder name from a team's entry. Reading makes two passes over the same text: one builds the
 * document that the field readers fill the settings from, the other only looks for repeated keys.
 * Loading falls back to default settings on failure, whereas saving reports its errors and first
 * sets aside an existing file that does not parse. The functions at the end work out where the
 * settings and move records lie for the running application, and load through the same path.
 */
#include "team_drive/host/settings.hpp"

#include <unicode/uchar.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mcp/server/settings.hpp"
#include "sync/db/db.hpp"
#include "team_drive/core/names.hpp"

namespace quorvy::team_drive::settings {

namespace fs = std::filesystem;
using common::json::Json;

namespace {

auto log() { return common::logger("quorvy::team_drive::settings"); }

// ---- duplicate keys ------------------------------------------------------------

// The JSON library keeps one of two equal keys silently, so the records' own
// objects are checked on a second, event-only pass. The "teams" map is not a
// record: a team id given twice keeps the later entry.
class DuplicateKeys : public nlohmann::json_sax<Json> {
public:
    bool found = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Returning false ends the pass at the first repeated key. Only the settings object and the
    // team entries are checked; an object deeper down, such as rootCheck, has the role Other and
    // may repeat a key unnoticed.
    bool key(string_t& k) override {
        auto& top = stack_.back();
        if ((top.role == Role::Settings || top.role == Role::Team) && !top.keys.insert(k).second) {
            found = true;
            return false;
        }
        top.pending = child_of_key(top.role, k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Role { Settings, Teams, Team, Other };
    struct Frame {
        bool object;
        Role role;
        std::set<std::string> keys;
        // Position of the next value; counted only in arrays.
        std::size_t index = 0;
        // Role for the value that follows the last key; used only in objects.
        Role pending = Role::Other;
    };
    std::vector<Frame> stack_;

    // Passes the role down one level: the value of "teams" in the settings is the map, and
    // whatever stands under an id in that map is a team entry.
    static Role child_of_key(Role parent, const std::string& k) {
        if (parent == Role::Settings) return k == "teams" ? Role::Teams : Role::Other;
        if (parent == Role::Teams) return Role::Team;
        return Role::Other;
    }
    // Gives the role of the value about to start and, inside an array, moves the position on. It
    // must run exactly once per value, or later positions shift.
    Role begin_value() {
        if (stack_.empty()) return Role::Settings;
        auto& top = stack_.back();
        if (top.object) return top.pending;
        auto at = top.index++;
        // Settings may also come as an array, where the teams map is the fifth value: in [1, "x",
        // 0, false, {...}] it has position 4. This number must follow the field order in parse.
        if (top.role == Role::Settings) return at == 4 ? Role::Teams : Role::Other;
        return Role::Other;
    }
    // The role of a scalar does not matter, but the call counts it: without that, the four scalars
    // ahead of the teams map would leave the map at position 0, and its entries would go
    // unchecked.
    bool scalar() {
        (void)begin_value();
        return true;
    }
    bool open(bool object) {
        auto role = begin_value();
        stack_.push_back(Frame{object, role, {}, 0, Role::Other});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

// ---- reading -------------------------------------------------------------------

using common::Result;

// Leaves out untouched when the value has the wrong type, so a field is either replaced whole or
// keeps what it had.
template <class T>
Result<void> into(const Json& v, T& out) {
    auto got = common::FromJson<T>::read(v);
    if (!got) return std::unexpected(got.error());
    out = std::move(*got);
    return {};
}

Result<void> read_root(const Json& v, std::optional<fs::path>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return std::unexpected(common::invalid_type(v, "a string or null"));
    out = fs::path(v.get<std::string>());
    return {};
}

// {"path", "dev", "ino"}, or null.
Result<void> read_root_check(const Json& v, std::optional<fs_guard::StoredRoot>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_object()) return std::unexpected(common::invalid_type(v, "a map or null"));
    fs_guard::StoredRoot r;
    std::string path;
    std::uint64_t dev = 0, ino = 0;
    bool has_path = false, has_dev = false, has_ino = false;
    // An unknown key leaves got at its default, which is success, so extra keys are skipped.
    for (const auto& [key, value] : v.items()) {
        Result<void> got;
        if (key == "path") got = into(value, path), has_path = true;
        else if (key == "dev") got = into(value, dev), has_dev = true;
        else if (key == "ino") got = into(value, ino), has_ino = true;
        if (!got) return got;
    }
    // The path and both numbers are needed together, because the numbers identify the folder found
    // at that path; a partial record is an error rather than a weaker check.
    if (!has_path || !has_dev || !has_ino) return std::unexpected(std::string("missing field of rootCheck"));
    r.path = fs::path(path);
    r.id = fs_guard::FileId{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    out = std::move(r);
    return {};
}

// Replaces the whole set. A string listed twice counts once, and a single element that is not a
// string fails the read.
Result<void> read_excluded(const Json& v, std::set<std::string>& out) {
    if (!v.is_array()) return std::unexpected(common::invalid_type(v, "a sequence"));
    out.clear();
    for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(common::invalid_type(e, "a string"));
        out.insert(e.get<std::string>());
    }
    return {};
}

// A record's fields in their fixed order, read from an object by name or from
// an array by position (missing trailing values keep their defaults).
using FieldReader = std::function<Result<void>(const Json&)>;

// Unknown names in an object are ignored, and absent ones leave their targets as they were. An
// array may be shorter than the field list but not longer: a team entry has six fields, so seven
// values are refused. The first failing reader ends the read, with earlier fields already written.
Result<void> read_record(const Json& v, const std::vector<std::pair<std::string_view, FieldReader>>& fields,
                         std::string_view what) {
    if (v.is_object()) {
        for (const auto& [key, value] : v.items()) {
            for (const auto& [name, read] : fields) {
                if (name != key) continue;
                if (auto r = read(value); !r) return r;
                break;
            }
        }
        return {};
    }
    if (v.is_array()) {
        if (v.size() > fields.size())
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(what));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = fields[i].second(v[i]); !r) return r;
        return {};
    }
    return std::unexpected(common::invalid_type(v, what));
}

Result<TeamDrive> read_team(const Json& v) {
    TeamDrive t;
    // The order here is also the array form's layout, so inserting a field anywhere but at the end
    // would change the meaning of stored arrays. The readers write into t by reference and run
    // before it is returned.
    auto r = read_record(v,
                         {{"teamName", [&](const Json& x) { return into(x, t.team_name); }},
                          {"enabled", [&](const Json& x) { return into(x, t.enabled); }},
                          {"root", [&](const Json& x) { return read_root(x, t.root); }},
                          {"personal", [&](const Json& x) { return into(x, t.personal); }},
                          {"excluded", [&](const Json& x) { return read_excluded(x, t.excluded); }},
                          {"rootCheck", [&](const Json& x) { return read_root_check(x, t.root_check); }}},
                         "struct TeamDrive");
    if (!r) return std::unexpected(r.error());
    return t;
}

// One bad entry fails the whole map, and with it the whole parse; teams are not dropped one by
// one.
Result<void> read_teams(const Json& v, std::map<std::string, TeamDrive>& out) {
    if (!v.is_object()) return std::unexpected(common::invalid_type(v, "a map"));
    out.clear();
    for (const auto& [id, entry] : v.items()) {
        auto team = read_team(entry);
        if (!team) return std::unexpected(team.error());
        out[id] = std::move(*team);
    }
    return {};
}

// ---- folder names --------------------------------------------------------------

bool replaced_in_names(char32_t c) {
    if (u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return true;
        default:
            return false;
    }
}

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// An unknown id gives a default entry without adding one to the map.
TeamDrive DriveSettings::team(std::string_view team_id) const {
    auto it = teams.find(std::string(team_id));
    return it == teams.end() ? TeamDrive{} : it->second;
}

// Fails as a whole when a root path is not valid UTF-8, so no settings are written with that team
// left out.
std::expected<Json, std::string> to_json(const DriveSettings& s) {
    Json teams = Json::object();
    for (const auto& [id, t] : s.teams) {
        Json entry = Json::object();
        entry["teamName"] = t.team_name;
        entry["enabled"] = t.enabled;
        if (t.root) {
            const auto& native = t.root->native();
            // Checked here because to_text replaces invalid bytes instead of failing: the saved
            // path would then silently name a different folder.
            if (!common::is_valid_utf8(native)) return std::unexpected(std::string(kInvalidUtf8Root));
            entry["root"] = native;
        } else {
            entry["root"] = nullptr;
        }
        entry["personal"] = t.personal;
        Json excluded = Json::array();
        for (const auto& e : t.excluded) excluded.push_back(e);
        entry["excluded"] = std::move(excluded);
        // Without a check the key is left out, unlike "root", which is written as null.
        if (t.root_check) {
            const auto& native = t.root_check->path.native();
            if (!common::is_valid_utf8(native)) return std::unexpected(std::string(kInvalidUtf8Root));
            entry["rootCheck"] = Json{{"path", native},
                                      {"dev", static_cast<std::uint64_t>(t.root_check->id.dev)},
                                      {"ino", static_cast<std::uint64_t>(t.root_check->id.ino)}};
        }
        teams[id] = std::move(entry);
    }
    Json out = Json::object();
    out["version"] = s.version;
    out["userLabel"] = s.user_label;
    out["bandwidthKib"] = s.bandwidth_kib;
    out["paused"] = s.paused;
    out["teams"] = std::move(teams);
    return out;
}

std::expected<std::string, std::string> to_text(const DriveSettings& s) {
    auto json = to_json(s);
    if (!json) return std::unexpected(json.error());
    // Labels and names only come in through JSON, so they are valid UTF-8; the
    // replacing handler keeps a stray byte from ever ending a save in a throw.
    return json->dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<DriveSettings, std::string> parse(std::string_view text) {
    auto json = common::parse_json(text);
    if (!json) return std::unexpected(json.error());
    // The document built above no longer shows repeated keys, so the raw text is read again. The
    // pass reports through found; its return value is not needed.
    DuplicateKeys dup;
    (void)Json::sax_parse(text, &dup);
    if (dup.found) return std::unexpected(std::string("duplicate field"));

    DriveSettings s;
    // "teams" has to stay at index 4, which DuplicateKeys uses to find the map in the array form.
    auto r = read_record(*json,
                         {{"version", [&](const Json& x) { return into(x, s.version); }},
                          {"userLabel", [&](const Json& x) { return into(x, s.user_label); }},
                          {"bandwidthKib", [&](const Json& x) { return into(x, s.bandwidth_kib); }},
                          {"paused", [&](const Json& x) { return into(x, s.paused); }},
                          {"teams", [&](const Json& x) { return read_teams(x, s.teams); }}},
                         "struct DriveSettings");
    if (!r) return std::unexpected(r.error());
    return s;
}

// Far more than the settings ever take.
constexpr std::uint64_t kSettingsFileLimit = std::uint64_t{16} << 20;

// A missing, unreadable or unparsable file gives default settings, and the caller cannot tell
// these cases apart.
DriveSettings load_from(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    fs_guard::RegularFileStream in(path, kSettingsFileLimit);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    auto parsed = parse(text.str());
    return parsed ? std::move(*parsed) : DriveSettings{};
}

std::expected<void, std::string> save_to(const fs::path& path, const DriveSettings& settings) {
    // The text is made before the disk is touched, so settings that cannot be written as JSON
    // leave the existing file in place.
    auto text = to_text(settings);
    if (!text) return std::unexpected(text.error());

    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        fs_guard::RegularFileStream in(path, kSettingsFileLimit);
        std::ostringstream old;
        if (in) old << in.rdbuf();
        if (in && !in.bad()) {
            // Loading treats a damaged file as defaults, so the next save would overwrite its
            // content. It is renamed first, for example from settings.json to
            // settings.json.bad-1700000000000; the number is the current time in milliseconds. A
            // failed rename is logged and does not stop the save.
            if (auto parsed = parse(old.str()); !parsed) {
                auto kept = path;
                kept += ".bad-" + std::to_string(now_ms());
                fs::rename(path, kept, ec);
                if (ec)
                    log()->warn("team-drive: settings file did not parse ({}); keeping it as {} failed: {}",
                                parsed.error(), kept.string(), ec.message());
                else
                    log()->warn("team-drive: settings file did not parse ({}); kept as {}", parsed.error(),
                                kept.string());
            }
        }
    }
    return mcp::settings::write_atomic(path, *text, kSettingsWhat);
}

// For example, "A/B: Plan. " becomes "A_B_ Plan": the slash and colon turn into underscores, then
// the trailing space and dot go. Names are not unique, since "a:b" and "a?b" both give "a_b".
std::string folder_of(const TeamDrive& team, std::string_view team_id) {
    if (team.personal) return "My files";

    std::string name;
    const std::string_view raw = team.team_name;
    for (std::size_t at = 0; at < raw.size();) {
        // Works on whole code points, so a multi-byte character is never split. Bytes that are not
        // valid UTF-8 are copied as they are.
        auto step = common::utf8_step(raw, at);
        if (step.kind == common::Utf8Step::Kind::Valid && replaced_in_names(step.code_point))
            name += '_';
        else
            name.append(raw.substr(at, step.length));
        at += step.length;
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    std::size_t lead = 0;
    // The front loses any Unicode white space but keeps its dots, so ".plan" stays as it is; the
    // end loses only dots and plain spaces.
    while (lead < name.size()) {
        auto step = common::utf8_step(name, lead);
        if (step.kind != common::Utf8Step::Kind::Valid || !u_isUWhiteSpace(static_cast<UChar32>(step.code_point)))
            break;
        lead += step.length;
    }
    name.erase(0, lead);

    // A name such as "..." has nothing left by now, so the id supplies one: "Team 42" for the id
    // "42".
    if (name.empty() || name == "." || name == "..") return "Team " + std::string(team_id);
    // The Windows rules apply on every platform. The suffix also keeps a team called "my files"
    // apart from the personal folder, even where file names ignore case.
    if (names::invalid_on(names::TargetOs::Windows, name) || ascii_iequals(name, "My files")) return name + " (team)";
    return name;
}

// Spells out the same folder as layout::lost_access_dir; the two must change together.
fs::path lost_dir_of(const fs::path& home, const TeamDrive& team, std::string_view team_id) {
    return home / "Quorvy Drive" / "Lost access" / folder_of(team, team_id);
}

}  // namespace quorvy::team_drive::settings

namespace quorvy::team_drive::host {

std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "team-drive" / "settings.json";
}

// Sits beside the settings file, one record per team: the id "42" gives moves/42.json.
std::expected<std::filesystem::path, std::string> move_record_path(const framework::AppHandle& app,
                                                                   std::string_view team_id) {
    auto path = settings_path(app);
    if (!path) return std::unexpected(path.error());
    return path->parent_path() / "moves" / (std::string(team_id) + ".json");
}

// Without an account folder this gives defaults, just as for a missing file.
settings::DriveSettings load(const framework::AppHandle& app) {
    auto path = settings_path(app);
    if (!path) return {};
    return settings::load_from(*path);
}

// An empty home becomes none, because joining onto it would give a relative path such as "Quorvy
// Drive/Teams", which depends on the working directory.
std::optional<std::filesystem::path> home(const framework::AppHandle& app) {
    const auto& h = app.paths().home;
    if (h.empty()) return std::nullopt;
    return h;
}

}  // namespace quorvy::team_drive::host

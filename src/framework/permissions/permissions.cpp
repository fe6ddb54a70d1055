/*
 * Decides whether a caller may run a command and whether a file path lies within the scopes of its
 * grants. The table is read from JSON; check_command then picks the grant entries that admit the
 * caller, and FileAccess::check takes those entries to collect the scopes that apply. A path is
 * resolved through its links before it is matched, and the base folder of each pattern is resolved
 * the same way, so both sides are compared in one form. Matching works on whole components:
 * Matcher walks them and component_match handles the wildcards inside one.
 */
#include "framework/permissions/permissions.hpp"

#include <cstdlib>

#include "framework/permissions/fs_scope.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework::permissions {

namespace {

// The root counts as a component of its own and empty ones vanish, so "/a//b/" gives "/", "a",
// "b", and a relative pattern cannot match an absolute path. The views point into s, which must
// outlive them.
std::vector<std::string_view> split_components(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    if (!s.empty() && s.front() == '/') {
        out.push_back("/");
        pos = 1;
    }
    while (pos <= s.size()) {
        auto end = s.find('/', pos);
        if (end == std::string_view::npos) end = s.size();
        if (end > pos) out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Folds ASCII letters only; bytes of other characters are compared as they are.
char fold(char c, bool ci) { return ci && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "*" and "?" within one component. One pass that moves back only to the
// last "*", so the time stays bounded by the product of the two lengths.
bool component_match(std::string_view p, std::string_view s, const GlobOptions& o) {
    // A wildcard never matches the leading dot of a hidden name.
    if (o.literal_leading_dot && !s.empty() && s[0] == '.' && !p.empty() && (p[0] == '*' || p[0] == '?'))
        return false;
    // On a mismatch the last "*" takes one more byte and matching resumes behind it. For "a*b" on
    // "acbb" the star first takes nothing, then "c", then "cb", after which the last "b" fits.
    // Bytes are compared, so "?" stands for one byte, not for a character of several.
    std::size_t pi = 0, si = 0, star = std::string_view::npos, resume = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = si;
        } else if (pi < p.size() && (p[pi] == '?' || fold(p[pi], o.case_insensitive) == fold(s[si], o.case_insensitive))) {
            ++pi, ++si;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            si = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The path is used up here, so only trailing stars, which may match nothing, can be left in
    // the pattern.
    return pi == p.size();
}

bool literal_equal(std::string_view a, std::string_view b, bool ci) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i], ci) != fold(b[i], ci)) return false;
    return true;
}

bool hidden(std::string_view component) { return !component.empty() && component[0] == '.'; }

// Components from pattern position pi and path position si on. A position
// pair that failed once fails again: it is remembered, so runs of "**" cost
// polynomial time instead of exponential.
struct Matcher {
    // References to the caller's lists: a Matcher must not outlive them.
    const std::vector<std::string_view>& p;
    const std::vector<std::string_view>& s;
    const GlobOptions& o;
    // Number of leading pattern components that are compared as plain names, wildcards included.
    std::size_t literal;
    // One flag for each position pair; both positions can equal their list's size, hence the two
    // extra places.
    std::vector<bool> failed = std::vector<bool>((p.size() + 1) * (s.size() + 1));

    bool from(std::size_t pi, std::size_t si) {
        if (failed[pi * (s.size() + 1) + si]) return false;
        const bool ok = step(pi, si);
        if (!ok) failed[pi * (s.size() + 1) + si] = true;
        return ok;
    }

    bool step(std::size_t pi, std::size_t si) {
        // The pattern must cover the whole path: a match of its beginning alone is not enough.
        if (pi == p.size()) return si == s.size();
        if (pi >= literal && p[pi] == "**") {
            // Any number of components, none of them hidden; a trailing "**" needs
            // at least one, so the folder itself is not below itself.
            const bool last = pi + 1 == p.size();
            for (std::size_t k = si; k <= s.size(); ++k) {
                // Every larger k would take this hidden component too, so the search can end.
                if (k > si && o.literal_leading_dot && hidden(s[k - 1])) return false;
                if (last) {
                    if (k == s.size() && k > si) return true;
                } else if (from(pi + 1, k)) {
                    return true;
                }
            }
            return false;
        }
        if (si >= s.size()) return false;
        // A base folder whose real name contains "*" or starts with a dot still matches only
        // itself, because the literal part never reaches component_match.
        const bool ok = pi < literal ? literal_equal(p[pi], s[si], o.case_insensitive) : component_match(p[pi], s[si], o);
        return ok && from(pi + 1, si + 1);
    }
};

// Looks for a line such as XDG_MUSIC_DIR="$HOME/Music"; with home /home/u that gives
// /home/u/Music. The first line for the key with an absolute value wins, and without one the
// fallback below home is used.
std::string user_dir(const Path& home, const char* key, const char* fallback) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const Path file = (config && *config ? Path(config) : home / ".config") / "user-dirs.dirs";
    fs_guard::RegularFileStream in(file, std::uint64_t{1} << 20);  // a few lines of the desktop's
    std::string line;
    const std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
        if (!line.starts_with(prefix)) continue;
        std::string v = line.substr(prefix.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // The 5 is the length of "$HOME".
        if (v.starts_with("$HOME")) v = home.string() + v.substr(5);
        if (!v.empty() && v.front() == '/') return v;
    }
    return (home / fallback).string();
}

ordered_json scope_to_json(const FileScope& s) {
    ordered_json allow = ordered_json::array(), deny = ordered_json::array();
    for (const auto& p : s.allow) allow.push_back({{"path", p}});
    for (const auto& p : s.deny) deny.push_back({{"path", p}});
    return {{"allow", allow}, {"deny", deny}};
}

// Reads what scope_to_json writes. A missing list stays empty, while one bad entry fails the whole
// scope, so a pattern is not lost silently.
std::expected<FileScope, std::string> scope_from_json(const ordered_json& j) {
    FileScope s;
    for (auto [key, out] : {std::pair{"allow", &s.allow}, std::pair{"deny", &s.deny}}) {
        if (!j.contains(key)) continue;
        for (const auto& e : j.at(key)) {
            if (!e.is_object() || !e.contains("path") || !e.at("path").is_string())
                return std::unexpected(std::string("a scope entry needs a \"path\" string"));
            out->push_back(e.at("path").get<std::string>());
        }
    }
    return s;
}

ordered_json grants_to_json(const std::map<std::string, std::vector<GrantEntry>>& m) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, entries] : m) {
        ordered_json list = ordered_json::array();
        for (const auto& e : entries) {
            ordered_json g;
            g["context"] = e.local ? ordered_json("local") : ordered_json({{"remote", e.remote_urls}});
            g["windows"] = e.windows;
            g["webviews"] = e.webviews;
            // The key is left out when there is no scope, which grants_from_json reads back as an
            // unset one.
            if (e.scope) g["scope"] = *e.scope;
            list.push_back(std::move(g));
        }
        out[key] = std::move(list);
    }
    return out;
}

std::expected<std::map<std::string, std::vector<GrantEntry>>, std::string> grants_from_json(const ordered_json& j) {
    std::map<std::string, std::vector<GrantEntry>> out;
    if (!j.is_object()) return out;
    for (const auto& [key, list] : j.items()) {
        // Creates the key even for an empty list. That matters for denied commands, where
        // check_command looks only at whether the key is there.
        auto& entries = out[key];
        for (const auto& g : list) {
            GrantEntry e;
            // An entry without a context counts as local.
            const auto& ctx = g.value("context", ordered_json("local"));
            e.local = ctx == "local";
            if (!e.local && ctx.is_object() && ctx.contains("remote"))
                e.remote_urls = ctx.at("remote").get<std::vector<std::string>>();
            e.windows = g.value("windows", std::vector<std::string>{});
            e.webviews = g.value("webviews", std::vector<std::string>{});
            if (g.contains("scope")) {
                // Tested first because get would convert a negative or fractional number into some
                // other scope number.
                if (!g.at("scope").is_number_unsigned()) return std::unexpected("bad scope number of " + key);
                e.scope = g.at("scope").get<std::uint64_t>();
            }
            entries.push_back(std::move(e));
        }
    }
    return out;
}

// Labels are plain names: match them case-sensitively, "*" within the label.
bool label_match(const std::string& pattern, const std::string& label) {
    // Neither option is set, so "*" also matches a label that starts with a dot.
    return component_match(pattern, label, GlobOptions{false, false});
}

}  // namespace

std::string not_allowed(std::string_view command_key) {
    return "Command " + std::string(command_key) + " not allowed by ACL";
}

ordered_json PermissionTable::to_json() const {
    ordered_json j;
    j["allowed_commands"] = grants_to_json(allowed);
    j["denied_commands"] = grants_to_json(denied);
    ordered_json scopes = ordered_json::object();
    // JSON object keys are strings, so the scope number is written in decimal and from_json parses
    // it back.
    for (const auto& [n, s] : command_scopes) scopes[std::to_string(n)] = scope_to_json(s);
    j["command_scope"] = std::move(scopes);
    ordered_json global = ordered_json::object();
    for (const auto& [n, s] : global_scopes) global[n] = scope_to_json(s);
    j["global_scope"] = std::move(global);
    j["has_app_acl"] = app_permissions_present;
    return j;
}

std::expected<PermissionTable, std::string> PermissionTable::from_json(const ordered_json& j) {
    PermissionTable t;
    if (!j.is_object()) return std::unexpected(std::string("the permission table is not an object"));
    // The JSON accessors throw on a wrong type and stoull on a key that is no number or too large.
    // Both become an error here, and the partly filled table is discarded.
    try {
        auto allowed = grants_from_json(j.value("allowed_commands", ordered_json::object()));
        if (!allowed) return std::unexpected(allowed.error());
        t.allowed = std::move(*allowed);
        auto denied = grants_from_json(j.value("denied_commands", ordered_json::object()));
        if (!denied) return std::unexpected(denied.error());
        t.denied = std::move(*denied);
        // A named copy, since value returns a new object and items only refers to it while the
        // loop runs.
        const ordered_json command_scope = j.value("command_scope", ordered_json::object());
        for (const auto& [n, s] : command_scope.items()) {
            auto scope = scope_from_json(s);
            if (!scope) return std::unexpected(scope.error());
            t.command_scopes[std::stoull(n)] = std::move(*scope);
        }
        const ordered_json global_scope = j.value("global_scope", ordered_json::object());
        for (const auto& [n, s] : global_scope.items()) {
            auto scope = scope_from_json(s);
            if (!scope) return std::unexpected(scope.error());
            t.global_scopes[n] = std::move(*scope);
        }
        t.app_permissions_present = j.value("has_app_acl", false);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("malformed permission table: ") + e.what());
    }
    return t;
}

// The pointers returned lead into table.allowed, so they hold only while the table lives and that
// entry list is unchanged. A successful answer holds at least one.
std::expected<std::vector<const GrantEntry*>, std::string> check_command(const PermissionTable& table,
                                                                          std::string_view command_key,
                                                                          const Caller& caller) {
    const std::string key(command_key);
    // A denied key refuses the command for every caller: the windows, webviews and context of the
    // denied entries are not looked at, and no allowed entry can override it.
    if (table.denied.count(key)) return std::unexpected(not_allowed(command_key));
    auto it = table.allowed.find(key);
    if (it == table.allowed.end()) return std::unexpected(not_allowed(command_key));
    std::vector<const GrantEntry*> admitted;
    for (const auto& e : it->second) {
        // Remote contexts are not granted by this program: only local entries admit.
        if (!e.local || !caller.app_origin) continue;
        // One matching window or webview pattern is enough; an entry with both lists empty admits
        // nobody.
        bool label = false;
        for (const auto& w : e.windows) label = label || label_match(w, caller.window_label);
        for (const auto& v : e.webviews) label = label || label_match(v, caller.webview_label);
        // The search goes on after a match, because each admitting entry may bring its own scope
        // to FileAccess::check.
        if (label) admitted.push_back(&e);
    }
    if (admitted.empty()) return std::unexpected(not_allowed(command_key));
    return admitted;
}

// literal_prefix counts components as split_components does, so the root is one of them.
bool glob_match(std::string_view pattern, std::string_view path, GlobOptions options, std::size_t literal_prefix) {
    const auto p = split_components(pattern);
    const auto s = split_components(path);
    return Matcher{p, s, options, literal_prefix}.from(0, 0);
}

BaseDirs BaseDirs::for_app(const Path& app_local_data, const Path& app_config, const Path& app_cache,
                           const Path& app_data, const Path& app_log) {
    const char* h = std::getenv("HOME");
    // An unset or empty HOME makes the root the home folder.
    const Path home = h && *h ? h : "/";
    BaseDirs d;
    d.folders = {
        {"$APPLOCALDATA", app_local_data},
        {"$APPDATA", app_data},
        {"$APPCONFIG", app_config},
        {"$APPCACHE", app_cache},
        {"$APPLOG", app_log},
        {"$HOME", home},
        {"$DOWNLOAD", user_dir(home, "XDG_DOWNLOAD_DIR", "Downloads")},
        {"$DOCUMENT", user_dir(home, "XDG_DOCUMENTS_DIR", "Documents")},
        {"$DESKTOP", user_dir(home, "XDG_DESKTOP_DIR", "Desktop")},
        {"$PICTURE", user_dir(home, "XDG_PICTURES_DIR", "Pictures")},
        {"$VIDEO", user_dir(home, "XDG_VIDEOS_DIR", "Videos")},
        {"$AUDIO", user_dir(home, "XDG_MUSIC_DIR", "Music")},
    };
    return d;
}

// Only patterns that begin with a known folder variable expand. The variable must be the whole
// first component, so an unknown name gives nullopt and matches_any passes over the pattern.
std::optional<ExpandedPattern> expand_pattern(std::string_view pattern, const BaseDirs& dirs) {
    if (!pattern.starts_with("$")) return std::nullopt;
    const auto slash = pattern.find('/');
    const auto var = pattern.substr(0, slash);
    auto it = dirs.folders.find(var);
    if (it == dirs.folders.end()) return std::nullopt;
    // check compares resolved paths, so a base folder reached through a link would never match
    // unless it were resolved too.
    const Path base = FileAccess::resolve(it->second);
    ExpandedPattern out;
    out.text = base.string();
    out.literal_components = split_components(out.text).size();
    if (slash != std::string_view::npos) out.text += pattern.substr(slash);
    return out;
}

// Looks at whole components, so a name like "a..b" is not taken for a parent step.
bool has_parent_component(std::string_view path) {
    for (auto c : split_components(path))
        if (c == "..") return true;
    return false;
}

// runtime may be null; check then relies on the configured scopes alone.
FileAccess::FileAccess(const PermissionTable& table, BaseDirs dirs, const fs_scope::RuntimeScope* runtime,
                       GlobOptions options)
    : table_(table), dirs_(std::move(dirs)), runtime_(runtime), options_(options) {}

namespace {

// In a path whose existing part is canonical, the first link left over is one
// whose target is missing: the path through that target instead.
std::optional<Path> through_dangling_link(const Path& path) {
    namespace fs = std::filesystem;
    Path prefix;
    for (auto it = path.begin(); it != path.end(); ++it) {
        prefix /= *it;
        std::error_code ec;
        const auto st = fs::symlink_status(prefix, ec);
        // Nothing exists from here on, so no link can follow.
        if (ec || !fs::exists(st)) return std::nullopt;
        if (!fs::is_symlink(st)) continue;
        Path target = fs::read_symlink(prefix, ec);
        if (ec) return std::nullopt;
        // A relative target counts from the folder that holds the link: /a/link pointing to "new",
        // followed by x, gives /a/new/x.
        if (target.is_relative()) target = prefix.parent_path() / target;
        for (auto rest = std::next(it); rest != path.end(); ++rest) target /= *rest;
        return target;
    }
    return std::nullopt;
}

}  // namespace

Path FileAccess::resolve(const Path& path) {
    // weakly_canonical leaves a link whose target is missing in place, yet
    // creating the path creates that target: follow such links as well. The
    // kernel gives up after 40 links, so a longer chain cannot be opened.
    Path current = path;
    for (int hops = 0;; ++hops) {
        std::error_code ec;
        Path out = std::filesystem::weakly_canonical(current, ec);
        if (ec) return current.lexically_normal();
        auto next = through_dangling_link(out);
        // Each round replaces one dangling link, and the new target may itself lead to another.
        // The limit ends the loop if links keep turning up, and lies above the kernel's 40.
        if (!next || hops == 64) return out;
        current = std::move(*next);
    }
}

bool FileAccess::matches_any(const std::vector<std::string>& patterns, const std::string& path) const {
    for (const auto& p : patterns) {
        auto e = expand_pattern(p, dirs_);
        // The literal count keeps wildcard characters in the base folder's own name from acting as
        // wildcards.
        if (e && glob_match(e->text, path, options_, e->literal_components)) return true;
    }
    return false;
}

// Answers the resolved path, which is the one that was matched and may differ from the path given.
// A refusal names the path as the caller gave it.
std::expected<Path, std::string> FileAccess::check(const Path& path, const std::vector<const GrantEntry*>& grants) const {
    const auto refused = [&] { return std::unexpected("forbidden path: " + path.string()); };
    // The system calls would stop at a NUL and act on a path never checked.
    if (!path.is_absolute() || has_parent_component(path.string()) || path.native().find('\0') != std::string::npos)
        return refused();
    const Path real = resolve(path);
    const std::string text = real.string();

    std::vector<const FileScope*> scopes;
    // The global "fs" scope applies whichever grants admitted the command; the scopes of the
    // grants are added to it.
    if (auto g = table_.global_scopes.find("fs"); g != table_.global_scopes.end()) scopes.push_back(&g->second);
    for (const auto* grant : grants)
        if (grant->scope)
            if (auto s = table_.command_scopes.find(*grant->scope); s != table_.command_scopes.end())
                scopes.push_back(&s->second);

    // Every deny list is tested before the first allow list. In a single loop, an allow in the
    // global scope would win over a deny in a grant's scope that comes later.
    for (const auto* s : scopes)
        if (matches_any(s->deny, text)) return refused();
    for (const auto* s : scopes)
        if (matches_any(s->allow, text)) return real;
    // Asked last, so a folder allowed at run time does not lift a configured deny.
    if (runtime_ && runtime_->is_allowed(real)) return real;
    return refused();
}

}  // namespace quorvy::framework::permissions

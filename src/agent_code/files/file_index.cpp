#include "agent_code/files/file_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/confine.hpp"
#include "agent_code/files/errors.hpp"
#include "agent_code/files/gitignore.hpp"
#include "agent_code/files/tools.hpp"
#include "agent_code/files/walk.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::agent_code::file_index {

namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

bool inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return confine::inside(path, f); });
}

// The .gitignore rules that bear on the entries of one folder: those of the
// root and of each folder down to it, with where the path relative to that
// folder starts.
using Chain = std::vector<std::pair<std::size_t, const std::vector<gitignore::Rule>*>>;

// One rule as it bears on the entries of one folder: matched against an
// entry's name alone, or against its path from `from` on.
struct Bearing {
    static constexpr std::size_t kByName = std::string::npos;
    // How a name is matched: the pattern is the whole name, or "*" and the
    // name's end (a name holds no "/"), or anything else, by the glob.
    enum class Shape { Name, Tail, Glob };
    std::string_view pattern;
    std::size_t from = kByName;
    bool negate = false;
    bool dir_only = false;
    Shape shape = Shape::Glob;

    bool matches(std::string_view full, std::string_view name) const {
        switch (shape) {
            case Shape::Name:
                return name == pattern;
            case Shape::Tail:
                return name.ends_with(pattern.substr(1));
            case Shape::Glob:
                break;
        }
        return gitignore::glob(pattern, from == kByName ? name : full.substr(from));
    }
};

Bearing::Shape shape_of(std::string_view pattern) {
    constexpr std::string_view kMeta = "*?[";
    if (pattern.find_first_of(kMeta) == std::string_view::npos) return Bearing::Shape::Name;
    if (pattern.size() > 1 && pattern.front() == '*' && pattern.find_first_of(kMeta, 1) == std::string_view::npos)
        return Bearing::Shape::Tail;
    return Bearing::Shape::Glob;
}

struct FolderRules {
    Chain chain;
    // The rules of the chain that can match an entry of this folder, in order,
    // with the folder's part of anchored patterns matched once here. Holds for
    // names without a backslash in a folder whose path has none (a backslash
    // counts as a "/" of the relative path).
    std::vector<Bearing> flat;
    bool plain = true;
};

// The pattern's text before its first "/", and what follows it.
std::pair<std::string_view, std::string_view> split_first(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return {text, {}};
    return {text.substr(0, slash), text.substr(slash + 1)};
}

// Adds how one rule bears on the entries of a folder whose path relative to
// the rule's folder is `rel_dir` (empty for the rule's folder itself).
void add_bearing(std::vector<Bearing>& flat, const gitignore::Rule& rule, std::size_t from, std::string_view rel_dir) {
    Bearing b{rule.pattern, Bearing::kByName, rule.negate, rule.dir_only};
    if (!rule.anchored) {
        b.shape = shape_of(b.pattern);
        flat.push_back(b);
        return;
    }
    // Only "**" and a class can match a "/"; any other anchored pattern matches
    // component by component, so its leading components are settled here.
    if (rule.pattern.find("**") != std::string::npos || rule.pattern.find('[') != std::string::npos) {
        b.from = from;
        flat.push_back(b);
        return;
    }
    std::string_view rest = rule.pattern;
    while (!rel_dir.empty()) {
        const auto [component, after] = split_first(rel_dir);
        const auto [part, tail] = split_first(rest);
        if (part.size() == rest.size() || !gitignore::glob(part, component)) return;
        rel_dir = after;
        rest = tail;
    }
    if (rest.find('/') != std::string_view::npos) return;
    b.pattern = rest;
    b.shape = shape_of(rest);
    flat.push_back(b);
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Rules by folder path, read once per build, and the chains built from them.
class RuleTable {
public:
    // The .gitignore files are opened beneath root_fd, never through a link.
    RuleTable(const fs::path& root, int root_fd)
        : top_(root.native()), rel_at_(top_.size() + (top_.ends_with('/') ? 0 : 1)), root_fd_(root_fd) {}

    std::size_t rel_at() const { return rel_at_; }
    const std::string& top() const { return top_; }

    // The rules of a folder at or below the root.
    const FolderRules& chain(std::string_view folder) {
        // The entries of one folder come one after another: most lookups ask for the last folder again.
        if (last_ && folder == last_name_) return *last_;
        auto found = chains_.find(folder);
        if (found == chains_.end()) found = chains_.find(add(folder));
        last_name_.assign(folder);
        last_ = &found->second;
        return *last_;
    }

private:
    // Builds and stores the chain of a folder not yet in the table; answers its name.
    std::string add(std::string_view folder) {
        FolderRules here;
        std::size_t from = rel_at_;
        if (folder.size() > top_.size()) {
            const std::size_t slash = folder.rfind('/');
            here.chain = this->chain(slash < top_.size() ? std::string_view(top_) : folder.substr(0, slash)).chain;
            from = folder.size() + 1;
        }
        const std::string name(folder);
        const fs::path below = name.size() > rel_at_ ? fs::path(name.substr(rel_at_)) : fs::path();
        const int file = confine::openat_beneath(root_fd_, below / ".gitignore", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        auto& rules = rules_.emplace(name, gitignore::load_fd(file)).first->second;
        if (!rules.empty()) here.chain.emplace_back(from, &rules);
        here.plain = folder.size() <= top_.size() || folder.substr(top_.size()).find('\\') == std::string_view::npos;
        if (here.plain)
            for (const auto& [rule_from, folder_rules] : here.chain) {
                const std::string_view rel_dir =
                    rule_from < folder.size() ? folder.substr(rule_from) : std::string_view();
                for (const auto& rule : *folder_rules) add_bearing(here.flat, rule, rule_from, rel_dir);
            }
        chains_.emplace(name, std::move(here));
        return name;
    }

    std::string top_;
    std::size_t rel_at_;
    int root_fd_;
    std::unordered_map<std::string, std::vector<gitignore::Rule>> rules_;
    std::unordered_map<std::string, FolderRules, TextHash, std::equal_to<>> chains_;
    std::string last_name_;
    const FolderRules* last_ = nullptr;
};

// The verdict of every rule of the chain on the entry's path relative to each
// rule's folder, backslashes made slashes.
gitignore::Verdict verdict_by_chain(const Chain& chain, std::string_view full, bool is_dir) {
    auto verdict = gitignore::Verdict::NoMatch;
    std::string swapped;
    for (const auto& [from, folder_rules] : chain) {
        std::string_view rel = full.substr(from);
        if (rel.find('\\') != std::string_view::npos) {
            swapped.assign(rel);
            std::replace(swapped.begin(), swapped.end(), '\\', '/');
            rel = swapped;
        }
        const auto v = gitignore::ignored(*folder_rules, rel, is_dir);
        if (v != gitignore::Verdict::NoMatch) verdict = v;
    }
    return verdict;
}

// The same verdict from the folder's flat rules: the last that matches decides.
gitignore::Verdict verdict_by_folder(const FolderRules& rules, std::string_view full, std::string_view name,
                                     bool is_dir) {
    for (auto it = rules.flat.rbegin(); it != rules.flat.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (it->matches(full, name))
            return it->negate ? gitignore::Verdict::NotIgnored : gitignore::Verdict::Ignored;
    }
    return gitignore::Verdict::NoMatch;
}

// The index filter: links, refused names, the application's folders and
// ignored paths stay out, before a folder is entered.
bool index_keeps(const walk::Entry& e, const std::vector<fs::path>& app_dirs, RuleTable& rules) {
    if (e.depth == 0) return true;
    if (e.kind == walk::Kind::Symlink || e.via_link) return false;
    const std::string& full = e.path;
    const std::size_t slash = full.rfind('/');
    const std::string_view name = e.name();
    if (confine::is_refused_name(name)) return false;
    if (!app_dirs.empty() && inside_any(fs::path(full), app_dirs)) return false;

    // The walk builds every path as the canonical root, "/" and the names
    // below it, so the ancestors are the prefixes that end before a "/".
    const std::string& top = rules.top();
    if (!full.starts_with(top)) return true;
    const std::size_t rel_at = rules.rel_at();
    if (rel_at > full.size()) return true;
    const std::string_view parent =
        slash == std::string::npos || slash < top.size() ? std::string_view(top) : std::string_view(full).substr(0, slash);
    const bool is_dir = e.kind == walk::Kind::Dir;
    const FolderRules& folder = rules.chain(parent);
    const auto verdict = folder.plain && name.find('\\') == std::string_view::npos
                             ? verdict_by_folder(folder, full, name, is_dir)
                             : verdict_by_chain(folder.chain, full, is_dir);
    return verdict != gitignore::Verdict::Ignored;
}

// The relative path of a walked entry. The walk builds its paths as the root,
// "/" and the names below it, so the rest is the answer when it is ASCII
// without a backslash.
std::string rel_path(const fs::path& root, std::size_t rel_at, std::string_view walked) {
    if (walked.size() > rel_at && walked[rel_at - 1] == '/' && walked.starts_with(root.native())) {
        const std::string_view rest = walked.substr(rel_at);
        if (std::all_of(rest.begin(), rest.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\\'; }))
            return std::string(rest);
    }
    return tools::rel_below(root, walked);
}

}  // namespace

namespace cache {
Cache& C() {
    static Cache cache;
    return cache;
}
}  // namespace cache

std::vector<fs::path> app_dirs(const framework::AppHandle& app) {
    std::vector<fs::path> dirs;
    for (auto& dir : app.paths().owned_folders())
        if (!dir.empty()) dirs.push_back(dir);
    return dirs;
}

Result<Json> build(const fs::path& root, const std::vector<fs::path>& app_dirs) {
    auto opened = open_folder(root);
    if (!opened) return std::unexpected(opened.error());
    return build(*opened, app_dirs);
}

Result<Json> build(const fs_guard::ReadFile& root, const std::vector<fs::path>& app_dirs) {
    const fs::path& canonical_root = root.path();
    if (inside_any(canonical_root, app_dirs)) return fail(kPathDenied);
    RuleTable rules(canonical_root, root.fd());
    rules.chain(canonical_root.native());

    const auto started = std::chrono::steady_clock::now();
    Json files = Json::array(), dirs = Json::array();
    std::size_t listed = 0;
    bool truncated = false;
    walk::walk_from(
        root.fd(), canonical_root.native(), static_cast<std::size_t>(-1),
        [&](const walk::Entry& e) { return index_keeps(e, app_dirs, rules); },
        [&](const walk::Entry& e) {
            if (e.depth == 0) return true;
            if (listed >= kIndexEntries || std::chrono::steady_clock::now() - started > kIndexTime) {
                truncated = true;
                return false;
            }
            if (e.kind == walk::Kind::File) {
                files.push_back(rel_path(canonical_root, rules.rel_at(), e.path));
                ++listed;
            } else if (e.kind == walk::Kind::Dir) {
                dirs.push_back(rel_path(canonical_root, rules.rel_at(), e.path));
                ++listed;
            }
            return true;
        });
    Json answer = common::json::object_with_room(3);
    answer["files"] = std::move(files);
    answer["dirs"] = std::move(dirs);
    answer["truncated"] = truncated;
    return answer;
}

namespace {

template <class Root>
Result<std::shared_ptr<const Json>> cached_of(cache::Cache& cache, const std::string& root_id, const Root& root,
                                              const std::vector<fs::path>& app_dirs, bool refresh) {
    if (!refresh) {
        if (auto lock = cache.entries.lock("index cache")) {
            auto it = (*lock)->find(root_id);
            if (it != (*lock)->end() && cache.now() - it->second.stored < kCacheAge) return it->second.index;
        }
    }
    auto built = build(root, app_dirs);
    if (!built) return std::unexpected(built.error());
    auto shared = std::make_shared<const Json>(std::move(*built));
    if (auto lock = cache.entries.lock("index cache")) (**lock)[root_id] = cache::Entry{cache.now(), shared};
    return shared;
}

}  // namespace

Result<std::shared_ptr<const Json>> cached(cache::Cache& cache, const std::string& root_id, const fs::path& root,
                                           const std::vector<fs::path>& app_dirs, bool refresh) {
    return cached_of(cache, root_id, root, app_dirs, refresh);
}

Result<std::shared_ptr<const Json>> cached(const std::string& root_id, const fs::path& root,
                                           const std::vector<fs::path>& app_dirs, bool refresh) {
    return cached(cache::C(), root_id, root, app_dirs, refresh);
}

Result<std::shared_ptr<const Json>> cached(const std::string& root_id, const fs_guard::ReadFile& root,
                                           const std::vector<fs::path>& app_dirs, bool refresh) {
    return cached_of(cache::C(), root_id, root, app_dirs, refresh);
}

Result<Json> context(const fs::path& root, std::string_view path, const std::vector<fs::path>& app_dirs) {
    auto opened = open_folder(root);
    if (!opened) return std::unexpected(opened.error());
    return context(*opened, path, app_dirs);
}

Result<Json> context(const fs_guard::ReadFile& root, std::string_view path, const std::vector<fs::path>& app_dirs) {
    const fs::path& canonical_root = root.path();
    auto target = confine::resolve(root, path);
    if (!target) return std::unexpected(target.error());
    if (inside_any(*target, app_dirs)) return fail(kPathDenied);

    std::string_view named = path;
    while (!named.empty() && (named.front() == '/' || named.front() == '\\')) named.remove_prefix(1);
    struct stat st {};
    if (!named.empty() && ::fstatat(root.fd(), std::string(named).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return fail(kPathDenied);

    Json answer = Json::object();
    answer["path"] = tools::rel_of(canonical_root, *target);
    // Its kind and size from the entry beneath the root, never through a link.
    auto entry = confine::open_beneath(root, *target, O_PATH | O_CLOEXEC);
    if (!entry) return std::unexpected(entry.error());
    const int entry_fd = *entry;
    const int stat_rc = ::fstat(entry_fd, &st);
    const int stat_err = errno;
    ::close(entry_fd);
    if (stat_rc != 0) return std::unexpected(std::string(std::strerror(stat_err)));
    if (S_ISDIR(st.st_mode)) {
        answer["kind"] = "dir";
        return answer;
    }
    answer["kind"] = "file";
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    answer["size"] = size;
    if (size <= kInlineBytes) {
        auto opened = confine::open_beneath(root, *target);
        if (!opened && opened.error() == kPathOutsideProject) return std::unexpected(opened.error());
        if (opened) {
            std::string bytes;
            bool text = tools::is_text_fd(*opened);
            char buffer[8192];
            while (text && bytes.size() <= kInlineBytes) {
                const ssize_t n = ::pread(*opened, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    const std::string error = std::strerror(errno);
                    ::close(*opened);
                    return std::unexpected(error);
                }
                if (n == 0) break;
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(*opened);
            if (text && bytes.size() <= kInlineBytes) {
                answer["content"] = common::utf8_lossy(bytes);
                return answer;
            }
            if (text) {
                // It grew past the limit since its metadata was read.
                answer["inline"] = false;
                answer["reason"] = "large";
                return answer;
            }
        }
    }
    answer["inline"] = false;
    answer["reason"] = size <= kInlineBytes ? "binary" : "large";
    return answer;
}

}  // namespace quorvy::agent_code::file_index

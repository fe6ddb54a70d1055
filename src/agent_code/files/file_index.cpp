#include "agent_code/files/file_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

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

// Rules by folder path, read once per build.
using RuleTable = std::unordered_map<std::string, std::vector<gitignore::Rule>>;

// The index filter: links, refused names, the application's folders and
// ignored paths stay out, before a folder is entered.
bool index_keeps(const walk::Entry& e, const std::vector<fs::path>& app_dirs, const fs::path& root, RuleTable& rules) {
    if (e.depth == 0) return true;
    if (e.kind == walk::Kind::Symlink || e.via_link) return false;
    const std::string name = e.path.filename().native();
    if (confine::is_skipped_dir_name(name) || confine::is_secret_name(name)) return false;
    if (inside_any(e.path, app_dirs)) return false;

    // The walk builds every path as the canonical root, "/" and the names
    // below it, so the ancestors are the prefixes that end before a "/".
    const std::string& full = e.path.native();
    const std::string& top = root.native();
    if (!full.starts_with(top)) return true;
    const std::size_t rel_at = top.size() + (top.ends_with('/') ? 0 : 1);
    if (rel_at > full.size()) return true;
    auto verdict = gitignore::Verdict::NoMatch;
    const bool is_dir = e.kind == walk::Kind::Dir;
    for (std::size_t end = top.size(); end != std::string::npos;
         end = full.find('/', end == top.size() ? rel_at : end + 1)) {
        const std::string folder = full.substr(0, end);
        auto found = rules.find(folder);
        if (found == rules.end()) found = rules.emplace(folder, gitignore::load(folder.empty() ? "/" : folder)).first;
        if (found->second.empty()) continue;
        const std::size_t from = end == top.size() ? rel_at : end + 1;
        std::string rel = full.substr(from);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        const auto v = gitignore::ignored(found->second, rel, is_dir);
        if (v != gitignore::Verdict::NoMatch) verdict = v;
    }
    return verdict != gitignore::Verdict::Ignored;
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
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(kProjectFolderMissing);
    if (inside_any(canonical_root, app_dirs)) return fail(kPathDenied);
    RuleTable rules;
    rules.emplace(canonical_root.native(), gitignore::load(canonical_root));

    const auto started = std::chrono::steady_clock::now();
    Json files = Json::array(), dirs = Json::array();
    std::size_t listed = 0;
    bool truncated = false;
    walk::walk(
        canonical_root, static_cast<std::size_t>(-1),
        [&](const walk::Entry& e) { return index_keeps(e, app_dirs, canonical_root, rules); },
        [&](const walk::Entry& e) {
            if (e.depth == 0) return true;
            if (listed >= kIndexEntries || std::chrono::steady_clock::now() - started > kIndexTime) {
                truncated = true;
                return false;
            }
            if (e.kind == walk::Kind::File) {
                files.push_back(tools::rel_of(canonical_root, e.path));
                ++listed;
            } else if (e.kind == walk::Kind::Dir) {
                dirs.push_back(tools::rel_of(canonical_root, e.path));
                ++listed;
            }
            return true;
        });
    Json answer = Json::object();
    answer["files"] = std::move(files);
    answer["dirs"] = std::move(dirs);
    answer["truncated"] = truncated;
    return answer;
}

Result<std::shared_ptr<const Json>> cached(cache::Cache& cache, const std::string& root_id, const fs::path& root,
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

Result<std::shared_ptr<const Json>> cached(const std::string& root_id, const fs::path& root,
                                           const std::vector<fs::path>& app_dirs, bool refresh) {
    return cached(cache::C(), root_id, root, app_dirs, refresh);
}

Result<Json> context(const fs::path& root, std::string_view path, const std::vector<fs::path>& app_dirs) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(kProjectFolderMissing);
    auto target = confine::resolve(canonical_root, path);
    if (!target) return std::unexpected(target.error());
    if (inside_any(*target, app_dirs)) return fail(kPathDenied);

    std::string_view named = path;
    while (!named.empty() && (named.front() == '/' || named.front() == '\\')) named.remove_prefix(1);
    struct stat st {};
    if (::lstat((canonical_root / std::string(named)).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(kPathDenied);

    Json answer = Json::object();
    answer["path"] = tools::rel_of(canonical_root, *target);
    if (::stat(target->c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
        answer["kind"] = "dir";
        return answer;
    }
    answer["kind"] = "file";
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    answer["size"] = size;
    if (size <= kInlineBytes) {
        auto opened = confine::open_beneath(canonical_root, *target);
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

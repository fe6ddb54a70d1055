#include "framework/permissions/fs_scope.hpp"

#include <algorithm>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_scope {

namespace {
bool has_dotdot(const std::filesystem::path& path) {
    auto parts = fs_guard::component_strings(path);
    return std::ranges::find(parts, "..") != parts.end();
}
}  // namespace

std::expected<void, std::string> RuntimeScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
    return add({dir, recursive ? ScopeEntry::Kind::DirectoryRecursive : ScopeEntry::Kind::Directory});
}

std::expected<void, std::string> RuntimeScope::allow_file(const std::filesystem::path& file) {
    return add({file, ScopeEntry::Kind::File});
}

std::expected<void, std::string> RuntimeScope::add(ScopeEntry entry) {
    if (!entry.path.is_absolute() || has_dotdot(entry.path))
        return std::unexpected("scope path must be absolute, without \"..\": " + fs_guard::path_text(entry.path));
    std::lock_guard lock(mutex_);
    auto same = [&](const ScopeEntry& e) {
        return e.kind == entry.kind && fs_guard::component_strings(e.path) == fs_guard::component_strings(entry.path);
    };
    if (std::ranges::none_of(entries_, same)) entries_.push_back(std::move(entry));
    return {};
}

bool RuntimeScope::is_allowed(const std::filesystem::path& path) const {
    auto parts = fs_guard::component_strings(path);
    // Below a folder entry, as below a "**" pattern, a name that begins with
    // "." is reachable only through an entry that names it.
    auto visible_below = [&](std::size_t depth) {
        return std::none_of(parts.begin() + static_cast<std::ptrdiff_t>(std::min(depth, parts.size())), parts.end(),
                            [](const std::string& c) { return c.starts_with('.'); });
    };
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        auto base = fs_guard::component_strings(e.path);
        switch (e.kind) {
            case ScopeEntry::Kind::File:
                if (parts == base) return true;
                break;
            case ScopeEntry::Kind::Directory:
                if ((parts.size() == base.size() || parts.size() == base.size() + 1) &&
                    fs_guard::path_within(path, e.path) && visible_below(base.size()))
                    return true;
                break;
            case ScopeEntry::Kind::DirectoryRecursive:
                if (fs_guard::path_within(path, e.path) && visible_below(base.size())) return true;
                break;
        }
    }
    return false;
}

std::vector<ScopeEntry> RuntimeScope::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace quorvy::fs_scope

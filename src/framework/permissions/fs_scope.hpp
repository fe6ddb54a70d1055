#pragma once
// The file plug-in's run-time scope: folders and files allowed while the
// program runs, on top of the configured scopes. It starts empty, only grows
// and is not saved. Registered once as managed state; the permission layer
// consults it for every file command.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorvy::fs_scope {

struct ScopeEntry {
    enum class Kind { File, Directory, DirectoryRecursive };
    std::filesystem::path path;
    Kind kind = Kind::File;
};

class RuntimeScope {
public:
    // A folder with everything below it (recursive) or with its direct entries.
    std::expected<void, std::string> allow_directory(const std::filesystem::path& dir, bool recursive);
    std::expected<void, std::string> allow_file(const std::filesystem::path& file);

    // True when an entry covers the path, compared by components. Callers
    // canonicalise the path and refuse ".." first.
    bool is_allowed(const std::filesystem::path& path) const;
    std::vector<ScopeEntry> entries() const;

private:
    std::expected<void, std::string> add(ScopeEntry entry);

    mutable std::mutex mutex_;
    std::vector<ScopeEntry> entries_;
};

}  // namespace quorvy::fs_scope

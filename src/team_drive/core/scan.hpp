#pragma once
// The local index of a team's drive folder: one entry per file and folder
// below the root, ordered by relative path, brought up to date by rescans of
// the paths that changed. Also the two ways the engine reaches the disk:
// relative path to absolute path, and the SHA-256 of a file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "team_drive/core/io_codes.hpp"
#include "team_drive/core/model.hpp"

namespace quorvy::team_drive::scan {

namespace fs = std::filesystem;
using model::LocalEntry;

struct Delta {
    std::vector<std::string> changed;
    std::vector<std::string> removed;
    std::uint64_t hashed_files = 0;
    std::uint64_t hashed_bytes = 0;
    std::set<std::string> read_only;
};

struct ScanError {
    enum class Kind { RootGone, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // Failed only
    bool root_gone() const { return kind == Kind::RootGone; }
};

class LocalIndex {
public:
    std::map<std::string, LocalEntry> entries;
    // Regular files with no write bit, as the rescans found them.
    std::set<std::string> read_only;

    static LocalIndex from_entries(std::map<std::string, LocalEntry> rows);
    std::vector<LocalEntry> snapshot() const;
    // Rescans the dirty relative paths (the empty path: the whole tree) below
    // the root and updates the index in place.
    std::expected<Delta, ScanError> refresh(const fs::path& root, const std::vector<std::string>& dirty);
    // The current entries of the given paths, skipping those not indexed.
    std::vector<LocalEntry> entries_of(const std::vector<std::string>& paths) const;
};

// The dirty paths reduced to the smallest covering set, in byte order.
std::vector<std::string> covering_roots(std::vector<std::string> dirty);
// True when p covers q: equal, p empty, or q continues p with "/".
bool covers(const std::string& p, const std::string& q);

// The root joined with every non-empty "/"-separated component.
fs::path abs_path(const fs::path& root, std::string_view rel);

inline constexpr std::size_t kHashBlock = 64 * 1024;
// SHA-256 of the bytes of the regular file at rel below the root (opened
// beneath it through no link, local_ops::open_under), read in 64 KiB blocks.
std::expected<model::Hash, io_codes::IoError> hash_file(const fs::path& root, std::string_view rel);
// The same for an open file, read from its start; the descriptor stays open.
std::expected<model::Hash, io_codes::IoError> hash_open(int fd);

}  // namespace quorvy::team_drive::scan

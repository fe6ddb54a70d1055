#pragma once
// The drive's local file operations: relative paths, stamps, checks that a
// file is still the one last seen, temporary downloads in the drive's work
// folder, moves that never replace, free names for copies and the removal
// of folders that hold only clutter. No state, no logging.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "fs_guard/fs_guard.hpp"
#include "team_drive/core/io_codes.hpp"
#include "team_drive/core/model.hpp"

namespace quorvy::team_drive::local_ops {

namespace fs = std::filesystem;
using io_codes::IoError;

inline constexpr std::string_view kWorkDir = ".quorvy";
inline constexpr std::string_view kTempDir = "tmp";
inline constexpr std::string_view kNotAFile = "not a file";
inline constexpr std::string_view kTargetExists = "target exists";

struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::optional<model::Hash> hash;
    bool operator==(const Stamp&) const = default;
};

// `path` relative to `root` by whole components, "/"-joined; none when it
// lies outside. Equal paths give the empty text.
std::optional<std::string> rel_to(const fs::path& root, const fs::path& path);
// Seconds × 1000 + nanoseconds ÷ 1,000,000; 0 before 1970.
std::int64_t mtime_ms(const struct stat& st);
// The stamp of a regular file (the path itself; its content is not read).
std::expected<Stamp, IoError> stamp_at(const fs::path& path, std::optional<model::Hash> hash);
// Whether the file at rel below the root is still the one the stamp describes.
bool still_is(const fs::path& root, std::string_view rel, const Stamp& stamp);
// The path itself has a status (a dangling link exists).
bool exists(const fs::path& path);

// The drive's files are reached beneath a descriptor of its root. The root
// is named as a pass binds it: /proc/self/fd of the descriptor that
// fs_guard::open_root checked, so the name leads to that folder whatever its
// path holds now. Opens rel beneath it (the root itself for ""), through no
// link on the way or at its end (ELOOP); the descriptor is the caller's.
std::expected<int, IoError> open_under(const fs::path& root, std::string_view rel, int flags);
// The folder holding rel, opened the same way, with rel's last name.
std::expected<fs_guard::ParentFolder, IoError> parent_under(const fs::path& root, std::string_view rel);
// The folder at rel, made with its missing parents beneath the root (one
// name at a time, never through a link) and opened for reading.
std::expected<int, IoError> make_folders_under(const fs::path& root, std::string_view rel);

// Empties the work folder of the root; the number of entries removed.
std::uint64_t sweep_temp(const fs::path& root);

// A temporary download file in the work folder, deleted when dropped unless
// persisted. It is made beneath a descriptor of the work folder, and named
// through it.
class TempPath {
public:
    static std::expected<TempPath, IoError> create(const fs::path& root);
    TempPath(TempPath&& other) noexcept;
    TempPath& operator=(TempPath&& other) noexcept;
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    ~TempPath();

    // The file's name through /proc/self/fd of the work folder's descriptor.
    const fs::path& path() const { return path_; }
    // That folder's name, and the file's name in it.
    fs::path folder() const { return path_.parent_path(); }
    const std::string& name() const { return name_; }
    bool persisted() const { return persisted_; }
    // Renames the file onto rel below the root (replacing, as rename does),
    // beneath the descriptors of both folders; the value is used up either
    // way, so a failed persist deletes the file.
    static std::expected<void, IoError> persist(TempPath temp, const fs::path& root, std::string_view rel);

private:
    TempPath(int dir_fd, std::string name);
    void release();
    int dir_fd_ = -1;
    std::string name_;
    fs::path path_;
    bool persisted_ = false;
};

// Removes the entry at rel below the root, a folder with its tree, beneath a
// descriptor of its folder and never through a link (a link itself is
// unlinked).
std::expected<void, IoError> remove_below(const fs::path& root, std::string_view rel);

// Removes the entries of the folder at rel below the root ("" for the root)
// when every one's name is ignored; false, with nothing deleted, when it
// holds anything else.
std::expected<bool, IoError> remove_clutter(const fs::path& root, std::string_view rel);
// Removes the folder at rel when every entry's name is ignored (those go
// first); false, with nothing deleted, when it holds anything else.
std::expected<bool, IoError> remove_dir_if_empty(const fs::path& root, std::string_view rel);

// Moves the entry at from_rel below from_root to to_rel below to_root (the
// same root, or the lost-access folder), never replacing an existing entry:
// both folders are opened beneath their roots through no link (the target's
// missing parents made the same way) and the rename works beneath their
// descriptors. With case_only, goes through a hidden intermediate name in the
// source's folder.
std::expected<void, IoError> rename(const fs::path& from_root, std::string_view from_rel, const fs::path& to_root,
                                    std::string_view to_rel, bool case_only);

// The path when free, else the first free "stem (n).ext", n from 2.
fs::path free_path(const fs::path& path);

}  // namespace quorvy::team_drive::local_ops

#pragma once
// Resolving drive roots for comparison, and moving a root with its contents.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::team_drive::place {

// Equal component by component: doubled or trailing separators and "."
// components make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether a starts with b on whole components.
bool starts_with(const std::filesystem::path& a, const std::filesystem::path& b);
// Either one starts with the other, both resolved with real.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b);

// The canonical form, or the path unchanged when it cannot be made canonical.
std::filesystem::path norm(const std::filesystem::path& path);
// The longest existing ancestor made canonical, with the rest appended.
std::filesystem::path real(const std::filesystem::path& path);

// The durable record of a move under way, written before anything of the old
// folder changes; again with the device and inode of the folder a copy makes,
// before anything goes into it; copied once the whole copy is on disk and the
// old folder may go. A restart finishes the move from it, or undoes it,
// removing only the folder the record names by those numbers.
struct MoveRecord {
    std::filesystem::path from, to;
    bool copied = false;
    std::optional<fs_guard::FileId> to_id;
};
inline constexpr std::size_t kRecordLimit = 64 * 1024;
// The one form a record keeps a path in, written and read alike, whatever
// spelling the location had: real, then without "." and ".." components.
std::filesystem::path record_path(const std::filesystem::path& path);
std::string move_record_text(const MoveRecord& m);
// None when the text is too long or not a record with two absolute paths.
std::optional<MoveRecord> parse_move_record(std::string_view text);
// Both paths in their record_path form.
std::expected<void, std::string> write_move_record(const std::filesystem::path& record, const MoveRecord& m);
// None when the file is missing, too long or not a record; the paths in their record_path form.
std::optional<MoveRecord> read_move_record(const std::filesystem::path& record);

// The steps of a move (common::step).
inline constexpr std::string_view kStepMoveRecorded = "team-drive-move.recorded";
inline constexpr std::string_view kStepMoveMade = "team-drive-move.made";
inline constexpr std::string_view kStepMoveRenamed = "team-drive-move.renamed";
inline constexpr std::string_view kStepMoveCopied = "team-drive-move.copied";
inline constexpr std::string_view kStepMoveCopyRecorded = "team-drive-move.copy-recorded";
inline constexpr std::string_view kStepMoveRemoving = "team-drive-move.removing";
inline constexpr std::string_view kStepMoveSaved = "team-drive-move.saved";

// Moves the root: a rename, or, across file systems, a copy flushed to disk
// and the removal of the old folder, with the record written at each stage.
// The old folder is opened and compared with the root as it was chosen
// before anything happens; the copy reads beneath that descriptor and the
// removal works beneath the folder it compared, never following a link. The
// new folder's parent is made and opened beneath descriptors (refused inside
// the application's own folders), and the emptiness test, the rename (and
// its undo) and the copy's writes all work beneath it.
// A failure before the removal removes the record and the partial copy; a
// success or "old_folder_left" leaves the record for the caller, who removes
// it once the settings name the new root. Errors: "root_missing",
// "root_changed: ...", "target_not_empty", "io: ...", "copy_failed: ...",
// "old_folder_left: ...". Once the new place holds the files (a success or
// "old_folder_left"), moved_to gets that folder as the move left it: its
// canonical path and its device and inode.
std::expected<void, std::string> move_root(const fs_guard::StoredRoot& from, const std::filesystem::path& to,
                                           const std::filesystem::path& record,
                                           const std::vector<std::filesystem::path>& app_roots,
                                           fs_guard::StoredRoot* moved_to = nullptr);
// The same for a folder chosen now ("root_missing" when it is none).
std::expected<void, std::string> move_root(const std::filesystem::path& from, const std::filesystem::path& to,
                                           const std::filesystem::path& record);
// Removes what is left of the old folder of a copied move, beneath a
// descriptor of it and never through a link; with an id, only when the
// folder is still that one.
std::expected<void, std::string> remove_old_folder(const std::filesystem::path& from,
                                                   std::optional<fs_guard::FileId> id = std::nullopt);
}  // namespace quorvy::team_drive::place

/*
 * Keeps each task board of an extension as its own JSON file in the "boards" folder of the
 * extension's data. Reading, writing and deleting find the file through task_board_path, which
 * checks slug and board id. There is no index: the list is made from the folder's entries and the
 * file times.
 */
#include <algorithm>

#include "app_files/app_files.hpp"
#include "app_files/file_io.hpp"
#include "common/atomic_write.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::app_files {

namespace {
constexpr std::size_t kBoardLimit = 16 * 1024 * 1024;
}

Result<std::vector<TaskBoardMeta>> task_board_list(App app, const std::string& slug) {
    auto dir = extension_data_dir(*app, slug);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir / "boards", ec);
    // The folder is created by the first write, so its absence means no boards yet and is no
    // failure.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<TaskBoardMeta>{};
    if (ec) return std::unexpected("Failed to list boards: " + ec.message());
    std::vector<TaskBoardMeta> boards;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        auto ext = fs_guard::extension_of(name);
        auto stem = fs_guard::stem_of(name);
        // The stem is handed out as the board id, so names that are not UTF-8 are left out, as are
        // files with other extensions.
        if (!ext || *ext != "json" || !fs_guard::is_valid_utf8(stem)) continue;
        boards.push_back({stem, io::modified_ms(it->path())});
    }
    // A failed increment moves the iterator to the end and leaves the loop like a normal finish.
    // Without this check a partial list would pass as complete.
    if (ec) return std::unexpected("Failed to list boards: " + ec.message());
    // Newest first. Boards with equal times keep the folder's order, and a time that could not be
    // read is 0 and sorts last.
    std::ranges::stable_sort(boards, std::ranges::greater{}, &TaskBoardMeta::modified_ms);
    return boards;
}

// A board that does not exist gives Json null, not an error.
Result<Json> task_board_read(App app, const std::string& slug, const std::string& board_id) {
    auto file = task_board_path(*app, slug, board_id);
    if (!file) return std::unexpected(file.error());
    auto text = io::read_text(*file);
    if (!text) return std::unexpected("Failed to read board: " + text.error());
    return *text ? Json(**text) : Json(nullptr);
}

Result<void> task_board_write(App app, const std::string& slug, const std::string& board_id, const std::string& data) {
    // The limit is 16777216 bytes inclusive, tested before any folder is made.
    if (data.size() > kBoardLimit) return std::unexpected("Board data exceeds the 16 MiB limit");
    auto file = task_board_path(*app, slug, board_id);
    if (!file) return std::unexpected(file.error());
    if (auto made = io::create_folders(file->parent_path()); !made)
        return std::unexpected("Failed to create boards directory: " + made.error());
    // Through a temporary file and a rename: a crash never leaves half a board.
    if (auto written = common::write_atomic(*file, data); !written)
        return std::unexpected("Failed to write board: " + written.error());
    return {};
}

// Deleting a board that is already gone succeeds.
Result<void> task_board_delete(App app, const std::string& slug, const std::string& board_id) {
    auto file = task_board_path(*app, slug, board_id);
    if (!file) return std::unexpected(file.error());
    return remove_ignoring_missing(*file, "board");
}

}  // namespace quorvy::app_files

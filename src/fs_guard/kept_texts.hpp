#pragma once
// The old texts a repair keeps where the user finds them (module-internal):
// each is recorded when it is put there (its size, change time and hash, and
// the file it was kept for), so that only a text still exactly as it was put
// there is ever removed: a user's edit of it makes it the user's. A file
// keeps its newest kMaxPerFile texts; they go after their lifetime.
#include <cstdint>
#include <string>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::fs_guard::kept_texts {

inline constexpr std::size_t kMaxPerFile = 3;

// The text just put at where (named as in dir_fd, its bytes of that hash),
// kept for the file named by file_key, noted in notes_folder (made when
// missing); then that file's older texts beyond the newest kMaxPerFile go.
void record(const Path& notes_folder, int dir_fd, const std::string& as, const Path& where, std::uint64_t hash,
            const std::string& file_key);

// The texts whose notes are past their lifetime go, each only while it is
// still as it was put; a note of a text changed or gone since goes alone.
void clear_expired(const Path& notes_folder);

}  // namespace quorvy::fs_guard::kept_texts

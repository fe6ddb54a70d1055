#pragma once
// Every JSON or settings file is written through here: a temporary file beside
// the target, flushed, then renamed over it, so readers never see half a file.
// The temporary file is created exclusively with its final mode and never
// through a link; the folder is flushed after the rename so the swap is durable.
// Its name is unique to the call unless the caller names it: a file with a
// single writer may have a fixed name, whose leftover of a run cut short is
// removed (a link as a link) before the new one is created.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::common {

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              unsigned mode = 0600, const std::filesystem::path& temp = {});

// The step between the flushed temporary file and the swap (common::step).
inline constexpr std::string_view kStepAtomicFlushed = "atomic-write.flushed";

// The same, telling which step failed, for callers with texts of their own.
struct AtomicWriteError {
    enum class Step { Create, Write, Rename };
    Step step;
    std::string system_text;  // strerror of the failing call
    std::string text;         // what write_atomic reports
};
std::expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& target,
                                                         std::string_view bytes, unsigned mode = 0600,
                                                         const std::filesystem::path& temp = {});
// write_atomic_steps with its own temporary name, the file kept open after
// the rename: the descriptor (the caller's to close) holds the target's lock
// (common::hold) while it is open, so that a sweep or repair of another
// process can tell a record whose work still runs.
std::expected<int, AtomicWriteError> write_atomic_held(const std::filesystem::path& target, std::string_view bytes,
                                                       unsigned mode = 0600);

// Flushes a file or folder that is already there to disk, opened without
// following a link: what a multi-step write calls on what it made before the
// rename or exchange that puts it in place. The error reads
// "cannot flush <path>: <error>".
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path);

// Each writer holds its temporary file (common/held_file.hpp) until the
// rename; the sweep below takes only files nobody holds.
// The temporary files of writes cut short, for a start to sweep from the
// application's own folders: first each of fixed that is there (in its
// order: those holding key material come first), then every name of the form
// "<target>.tmp-<pid>-<n>" (write_atomic's own) or ".<target>.<pid>.<n>.tmp"
// whose pid is not this process's (unless by_form is false). Only files and
// links are removed, beneath the folder opened without following a link; a
// missing folder is no failure. In a folder whose names are not all ours,
// ours picks the targets (the names before the temporary suffix) whose
// leftovers are. Answers the names removed.
std::vector<std::string> sweep_leftovers(const std::filesystem::path& folder,
                                         const std::vector<std::string>& fixed = {}, bool by_form = true,
                                         const std::function<bool(std::string_view target)>& ours = {});
// Whether name is one of the temporary names sweep_leftovers matches by form.
bool is_write_leftover(std::string_view name);

}  // namespace quorvy::common

#include "ftp/in_place.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/log.hpp"
#include "common/step_hook.hpp"
#include "common/uuid.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/replace_record.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"

namespace quorvy::ftp {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kKeptPrefix = "kept-";

auto log() {
    static auto logger = common::logger("quorvy::ftp");
    return logger;
}

// The step record of a write over, beside the old text's copy: the server
// file's size and modification time before the first block, then how far the
// write (or the putting back of the old text) has come. Rewritten in place:
// "<state> <size> <mtime> <done>\n", the state k (the server file not yet
// touched), w (the new text going over it, <done> bytes of it taken), t (the
// file being cut where the new text ends) or b (the old text going back).
constexpr std::string_view kStepSuffix = ".step";
constexpr std::size_t kStepRecordSize = 1 + 3 * 21 + 1;
constexpr std::size_t kRemoteBlock = 65536;

struct StepRecord {
    char state = 'k';
    std::uint64_t size = 0, mtime = 0, done = 0;
};

std::string step_text(const StepRecord& r) {
    char text[kStepRecordSize + 1];
    std::snprintf(text, sizeof text, "%c %020llu %020llu %020llu\n", r.state, static_cast<unsigned long long>(r.size),
                  static_cast<unsigned long long>(r.mtime), static_cast<unsigned long long>(r.done));
    return std::string(text, kStepRecordSize);
}

std::optional<StepRecord> read_step(const fs::path& file) {
    auto opened = fs_guard::open_regular(AT_FDCWD, file, O_RDONLY | O_NOFOLLOW);
    if (!opened) return std::nullopt;
    char text[kStepRecordSize];
    const ssize_t n = ::pread(*opened, text, sizeof text, 0);
    ::close(*opened);
    if (n != static_cast<ssize_t>(sizeof text) || text[kStepRecordSize - 1] != '\n') return std::nullopt;
    StepRecord r;
    r.state = text[0];
    std::uint64_t* fields[] = {&r.size, &r.mtime, &r.done};
    const char* at = text + 2;
    for (auto* f : fields) {
        if (std::from_chars(at, at + 20, *f).ec != std::errc()) return std::nullopt;
        at += 21;
    }
    return r;
}

// The record, open for its rewrites.
class Steps {
public:
    Steps() = default;
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;
    ~Steps() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::expected<void, std::string> start(const fs::path& file, const StepRecord& first) {
        auto made = fs_guard::NewFile::create(file, {}, fs_guard::NewFile::Existing::Refuse);
        if (!made) return std::unexpected(made.error());
        if (auto w = made->write(step_text(first)); !w) return std::unexpected(w.error().text);
        auto held = made->commit_held();
        if (!held) return std::unexpected(held.error().text);
        // A new file (Refuse) is never written in place, so it comes back held.
        if (*held < 0) return std::unexpected(std::string("the step record was not held open"));
        fd_ = *held;
        record_ = first;
        return {};
    }
    bool set(char state, std::uint64_t done) {
        record_.state = state;
        record_.done = done;
        const std::string text = step_text(record_);
        return fd_ >= 0 && ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }

private:
    int fd_ = -1;
    StepRecord record_;
};

// The stream over the file from its start, in place (never cut first, so
// that each state it leaves is the new text up to where it came, then the old
// text), then cut where the stream ends. Each block's start goes into the
// step record before it is sent.
std::expected<void, std::string> write_in_place(SftpConn& conn, const std::string& path, const ReadSome& next,
                                                Steps* steps, char state) {
    auto out = SftpFileWriter::open(conn, path, SftpFileWriter::kWrite, std::nullopt);
    if (!out) return std::unexpected("open " + path + " for write failed: " + out.error());
    char block[kRemoteBlock];
    std::uint64_t done = 0;
    for (;;) {
        auto got = next(block, sizeof block);
        if (!got) return std::unexpected("write " + path + " failed: " + got.error());
        if (*got == 0) break;
        if (steps && !steps->set(state, done)) return std::unexpected("cannot record the write of " + path);
        if (state == 'w') common::step(kStepRemoteOverBlock);
        // Each block answered before the next is recorded.
        if (auto w = out->write_all(std::string_view(block, *got)); !w)
            return std::unexpected("write " + path + " failed: " + w.error());
        done += *got;
    }
    if (steps && !steps->set(state == 'w' ? 't' : state, done)) return std::unexpected("cannot record the write of " + path);
    if (auto cut = out->cut(done); !cut) return std::unexpected("cut " + path + " failed: " + cut.error());
    if (auto closed = out->close(); !closed) return std::unexpected("write " + path + " failed: " + closed.error());
    return {};
}

// A new file: created, or cut and written whole.
std::expected<void, std::string> write_stream(SftpConn& conn, const std::string& path, const ReadSome& next,
                                              std::uint32_t create = 0) {
    auto out = SftpFileWriter::open(conn, path, SftpFileWriter::kWrite | SftpFileWriter::kTruncate | create, 0644);
    if (!out) return std::unexpected("open " + path + " for write failed: " + out.error());
    char block[kRemoteBlock];
    for (;;) {
        auto got = next(block, sizeof block);
        if (!got) return std::unexpected("write " + path + " failed: " + got.error());
        if (*got == 0) break;
        if (auto w = out->write_all(std::string_view(block, *got)); !w)
            return std::unexpected("write " + path + " failed: " + w.error());
    }
    if (auto closed = out->close(); !closed) return std::unexpected("write " + path + " failed: " + closed.error());
    return {};
}

ReadSome from_fd(int fd) {
    return [fd](char* buf, std::size_t size) -> std::expected<std::size_t, std::string> {
        for (;;) {
            const ssize_t n = ::read(fd, buf, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
            return static_cast<std::size_t>(n);
        }
    };
}

// The whole of a stream into a new local file, committed, or nothing.
std::expected<void, std::string> keep_stream(const ReadSome& next, const fs::path& copy) {
    auto file = fs_guard::NewFile::create(copy, {}, fs_guard::NewFile::Existing::Refuse);
    if (!file) return std::unexpected(file.error());
    char block[kRemoteBlock];
    for (;;) {
        const auto n = next(block, sizeof block);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto w = file->write(std::string_view(block, *n)); !w) return std::unexpected(w.error().text);
    }
    if (auto done = file->commit(); !done) return std::unexpected(done.error().text);
    return {};
}

// The old text of path into the local copy, whole or not at all.
std::expected<void, std::string> keep_old(SftpConn& conn, const std::string& path, const fs::path& copy) {
    auto in = SftpFileReader::open(conn, path);
    if (!in) return std::unexpected("cannot read " + path + ": " + in.error());
    return keep_stream(
        [&](char* buf, std::size_t size) -> std::expected<std::size_t, std::string> {
            const auto n = in->read_waiting(buf, size);
            if (!n) return std::unexpected("cannot read " + path + ": " + n.error());
            return *n;
        },
        copy);
}

// The whole new text, beside the old text's copy before the server file is
// touched, so that the next connect knows what a cut-short write left.
constexpr std::string_view kNewSuffix = ".new";

enum class RemoteState { Old, New, Torn, Other, Unread };

// What the server's file holds against the local copies and the step
// record: the old text; the whole new one; the state the dead writer left
// (the new text up to a place at or past where the record says it came,
// then the old text; while the old text went back, each byte the old text's
// or the new one's); or anything else: another client's save, its
// shortening or emptying among them.
RemoteState judge_remote(SftpConn& conn, const std::string& path, int old_fd, int new_fd, const StepRecord& step) {
    struct stat old_st {}, new_st {};
    if (::fstat(old_fd, &old_st) != 0) return RemoteState::Unread;
    if (new_fd >= 0 && ::fstat(new_fd, &new_st) != 0) return RemoteState::Unread;
    const auto attrs = sftp_stat(conn, path, true);
    if (!attrs || !attrs->size) return RemoteState::Unread;
    const std::uint64_t length = *attrs->size, old_size = static_cast<std::uint64_t>(old_st.st_size),
                        new_size = new_fd >= 0 ? static_cast<std::uint64_t>(new_st.st_size) : 0;
    // Untouched since the record was made: the writer had not begun.
    const bool unchanged = length == step.size && attrs->mtime && *attrs->mtime == step.mtime;
    // The writer's own blocks only move the time on; one set back is another's.
    const bool set_back = attrs->mtime && *attrs->mtime < step.mtime;
    if (length > std::max(old_size, new_size)) return RemoteState::Other;
    auto in = SftpFileReader::open(conn, path);
    if (!in) return RemoteState::Unread;
    // The server file against both texts: how long it is the new text from
    // its start, whether it is the old text from there on, whether each
    // byte is one of the two.
    std::uint64_t new_prefix = 0;
    bool still_new = new_fd >= 0, old_after = true, all_old = length == old_size, each_of_two = true;
    std::string got(kRemoteBlock, '\0'), o(kRemoteBlock, '\0'), n(kRemoteBlock, '\0');
    std::uint64_t at = 0;
    while (at < length) {
        const auto r = in->read_waiting(got.data(), static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), length - at)));
        if (!r) return RemoteState::Unread;
        if (*r == 0) return RemoteState::Other;  // shorter than it said
        const std::size_t want = *r;
        const std::size_t old_here = at < old_size ? static_cast<std::size_t>(std::min<std::uint64_t>(want, old_size - at)) : 0;
        const std::size_t new_here = at < new_size ? static_cast<std::size_t>(std::min<std::uint64_t>(want, new_size - at)) : 0;
        if (old_here > 0 && ::pread(old_fd, o.data(), old_here, static_cast<off_t>(at)) != static_cast<ssize_t>(old_here))
            return RemoteState::Unread;
        if (new_here > 0 && ::pread(new_fd, n.data(), new_here, static_cast<off_t>(at)) != static_cast<ssize_t>(new_here))
            return RemoteState::Unread;
        for (std::size_t i = 0; i < want; ++i) {
            const bool is_old = i < old_here && got[i] == o[i];
            const bool is_new = i < new_here && got[i] == n[i];
            if (still_new && is_new) {
                ++new_prefix;
            } else {
                still_new = false;
                old_after = old_after && is_old;
            }
            all_old = all_old && is_old;
            each_of_two = each_of_two && (is_old || is_new);
        }
        at += want;
    }
    if (all_old) return RemoteState::Old;
    if (new_fd >= 0 && length == new_size && new_prefix == new_size) return RemoteState::New;
    if (set_back || (unchanged && step.state == 'k')) return RemoteState::Other;
    switch (step.state) {
    case 'w':
    case 't':
        // The new text over the old from the start, at least as far as the
        // record says; the file as long as the old text or the new text so far,
        // or cut where the new text ends.
        if (new_prefix >= step.done && old_after && length == std::max(old_size, new_prefix)) return RemoteState::Torn;
        break;
    case 'b':
        if (each_of_two && (length == old_size || length == std::max(old_size, new_size))) return RemoteState::Torn;
        break;
    default:
        break;
    }
    return RemoteState::Other;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The old text back over path, recorded as it goes.
std::expected<void, std::string> put_back(SftpConn& conn, const std::string& path, int old_fd, const fs::path& step_file) {
    Steps steps;
    auto first = read_step(step_file).value_or(StepRecord{});
    std::error_code ec;
    fs::remove(step_file, ec);
    if (auto started = steps.start(step_file, first); !started) return std::unexpected(started.error());
    return write_in_place(conn, path, from_fd(old_fd), &steps, 'b');
}

}  // namespace

bool sftp_settle_kept(SftpConn& conn, const std::string& path, const std::string& kept) {
    const fs::path copy = conn.records.folder / kept, new_copy = conn.records.folder / (kept + std::string(kNewSuffix)),
                   step_file = conn.records.folder / (kept + std::string(kStepSuffix));
    auto opened = fs_guard::open_regular(AT_FDCWD, copy, O_RDONLY | O_NOFOLLOW);
    if (!opened) {
        if (opened.error().code != ENOENT) return false;
        remove_quietly(new_copy);
        remove_quietly(step_file);
        return true;
    }
    const int old_fd = *opened;
    const std::string base = fs::path(path).filename().string();
    const fs::path aside = conn.records.folder / (kept + "-" + (base.empty() ? "file" : base) + ".kept-text");
    const std::string shown = conn.records.server + ":" + path;
    // Its old text stays here under a name that says whose it is, kept as
    // the old texts of local files are (it goes with them after its time).
    const auto keep_aside = [&](const char* kind, const std::string& why) {
        std::error_code ec;
        fs::rename(copy, aside, ec);
        if (ec) return false;
        remove_quietly(new_copy);
        remove_quietly(step_file);
        fs_guard::record_kept_text(aside, shown);
        fs_guard::notify_kept({kind, fs::path(shown), aside, shown + why + aside.string()});
        return true;
    };
    // A server file deleted since: nothing to put back, said once.
    if (auto there = sftp_stat(conn, path, false); !there && there.error().starts_with("[SFTP(2)]")) {
        ::close(old_fd);
        return keep_aside("gone", " is gone from the server since a write of it was cut short: its text from before that write is kept in ");
    }
    auto opened_new = fs_guard::open_regular(AT_FDCWD, new_copy, O_RDONLY | O_NOFOLLOW);
    const int new_fd = opened_new ? *opened_new : -1;
    // No record: the writer was killed before it touched the server file.
    const StepRecord step = read_step(step_file).value_or(StepRecord{});
    const RemoteState state = judge_remote(conn, path, old_fd, new_fd, step);
    if (new_fd >= 0) ::close(new_fd);
    const auto clear = [&] {
        remove_quietly(copy);
        remove_quietly(new_copy);
        remove_quietly(step_file);
    };
    switch (state) {
    case RemoteState::Unread: ::close(old_fd); return false;
    case RemoteState::Torn: {
        auto back = put_back(conn, path, old_fd, step_file);
        ::close(old_fd);
        if (!back) {
            log()->warn("ftp: cannot put back the old text of {}: {}", path, back.error());
            return false;
        }
        clear();
        return true;
    }
    case RemoteState::Old:
    case RemoteState::New:
        ::close(old_fd);
        clear();
        return true;
    case RemoteState::Other: break;
    }
    ::close(old_fd);
    // Another client saved the file since: it stays.
    return keep_aside("changed", " changed on the server after a write of it was cut short: it is left as it is, and its text from before that write is kept in ");
}

bool sftp_put_back_kept(SftpConn& conn, const std::string& path, const std::string& kept) {
    const fs::path copy = conn.records.folder / kept;
    auto opened = fs_guard::open_regular(AT_FDCWD, copy, O_RDONLY | O_NOFOLLOW);
    if (!opened) return opened.error().code == ENOENT;
    const int fd = *opened;
    auto back = put_back(conn, path, fd, conn.records.folder / (kept + std::string(kStepSuffix)));
    ::close(fd);
    if (!back) {
        log()->warn("ftp: cannot put back the old text of {}: {}", path, back.error());
        return false;
    }
    std::error_code ec;
    fs::remove(copy, ec);
    return true;
}

std::expected<void, std::string> sftp_write_over(SftpConn& conn, const std::string& path, const ReadSome& next) {
    // A new file has no old text to keep.
    const auto before = sftp_stat(conn, path, true);
    if (!before) return write_stream(conn, path, next, SftpFileWriter::kCreate);
    if (conn.records.folder.empty()) return write_stream(conn, path, next);
    auto id = common::uuid_v4();
    if (!id) return std::unexpected("cannot keep the old text of " + path + ": " + id.error());
    const std::string kept = std::string(kKeptPrefix) + *id;
    const fs::path copy = conn.records.folder / kept, new_copy = conn.records.folder / (kept + std::string(kNewSuffix)),
                   step_file = conn.records.folder / (kept + std::string(kStepSuffix));
    // The record first, naming the copy; a copy not yet whole is none.
    ReplaceNote note(conn.records, path, path, kept);
    if (note.failed()) return std::unexpected(*note.failed());
    if (auto old = keep_old(conn, path, copy); !old)
        return std::unexpected("cannot keep the old text of " + path + ": " + old.error());
    common::step(kStepRemoteOverKept);
    const auto dropped = [&](const std::string& why) -> std::expected<void, std::string> {
        remove_quietly(copy);
        remove_quietly(new_copy);
        remove_quietly(step_file);
        return std::unexpected("cannot keep the old text of " + path + ": " + why);
    };
    // The whole new text here before the first block goes out.
    if (auto noted = keep_stream(next, new_copy); !noted) return dropped(noted.error());
    auto new_opened = fs_guard::open_regular(AT_FDCWD, new_copy, O_RDONLY | O_NOFOLLOW);
    if (!new_opened) return dropped(new_opened.error().text);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } new_fd{*new_opened};
    // The server file as it is before the first block: its size and time.
    const auto seen = sftp_stat(conn, path, true);
    if (!seen || !seen->size) return dropped("cannot read its size: " + sftp_error(conn));
    Steps steps;
    if (auto started = steps.start(step_file, {'k', *seen->size, seen->mtime.value_or(0), 0}); !started)
        return dropped(started.error());
    auto written = write_in_place(conn, path, from_fd(new_fd.fd), &steps, 'w');
    if (!written && !sftp_put_back_kept(conn, path, kept)) note.keep();
    if (written) remove_quietly(copy);
    if (!note.kept()) {
        remove_quietly(new_copy);
        remove_quietly(step_file);
    }
    return written;
}

std::expected<void, std::string> sftp_write_over(SftpConn& conn, const std::string& path, std::string_view bytes) {
    return sftp_write_over(conn, path, [&bytes](char* buf, std::size_t size) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(size, bytes.size());
        std::memcpy(buf, bytes.data(), n);
        bytes.remove_prefix(n);
        return n;
    });
}

}  // namespace quorvy::ftp

// The copy engines: whole-file uploads and downloads in 64 KiB blocks with
// progress, cancel and the stall rule. Both write to "<target>.quorvy-partial"
// and rename it over the target once the copy is complete, so a cancelled or
// failed transfer removes its partial file and never a file that was there; a
// download writes beneath the local folder it checked (fs_guard::NewFile),
// over the file itself in NewFile's recorded steps where a replace cannot keep it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/step_hook.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/local.hpp"
#include "ftp/sftp.hpp"
#include "ftp/transfer.hpp"

namespace quorvy::ftp {
namespace {

constexpr std::size_t kBlock = 65536;
constexpr auto kDataTimeout = std::chrono::seconds(30);

using ReadStep = std::function<IoStep(char*, std::size_t)>;
using WriteStep = std::function<IoStep(const char*, std::size_t)>;

IoError local_error(int code) {
    return {code == EINTR ? IoError::Kind::Interrupted
            : (code == EAGAIN || code == EWOULDBLOCK) ? IoError::Kind::WouldBlock
                                                      : IoError::Kind::Other,
            std::strerror(code)};
}

IoStep local_read(int fd, char* into, std::size_t size) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0) return std::unexpected(local_error(errno));
    return static_cast<std::size_t>(n);
}

// A download's local file. The commit's fsync would wait for every byte at
// the end; the sink starts the write-back of each kWriteBack bytes as they
// arrive, so the disk works while the network does. A file written over in
// place takes its bytes through NewFile's steps, which its kept copy records,
// gathered into steps of kInPlaceStep so that each record serves a megabyte
// (the same steps whatever sizes the reads come in);
// flush() hands over the last of them before the commit.
class LocalSink {
public:
    explicit LocalSink(fs_guard::NewFile& file) : file_(file), fd_(file.fd()) {}

    IoStep write(const char* from, std::size_t size) {
        if (file_.in_place()) {
            pending_.append(from, size);
            // Whole steps only, whatever the reads gave: each starts at a megabyte of the file.
            if (pending_.size() >= kInPlaceStep) {
                auto done = file_.write(std::string_view(pending_).substr(0, kInPlaceStep));
                pending_.erase(0, kInPlaceStep);
                if (!done) return std::unexpected(IoError{IoError::Kind::Other, done.error().text});
            }
            return size;
        }
        const ssize_t n = ::write(fd_, from, size);
        if (n < 0) return std::unexpected(local_error(errno));
        written_ += n;
        if (written_ - started_ >= kWriteBack) {
            (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
        return static_cast<std::size_t>(n);
    }

    std::expected<void, std::string> flush() {
        if (pending_.empty()) return {};
        auto done = file_.write(pending_);
        pending_.clear();
        if (!done) return std::unexpected(done.error().text);
        return {};
    }

private:
    static constexpr off_t kWriteBack = 8 << 20;
    static constexpr std::size_t kInPlaceStep = 1 << 20;
    fs_guard::NewFile& file_;
    int fd_;
    off_t written_ = 0, started_ = 0;
    std::string pending_;
};

// Completed (false), cancelled (true) or the failure text.
std::expected<bool, std::string> copy_loop(const ReadStep& read, const WriteStep& write,
                                           const std::atomic<bool>& cancel, ProgressReporter& reporter) {
    std::vector<char> block(kBlock, '\0');
    auto last_progress = transfer_now();
    auto stalled = [&] { return transfer_now() - last_progress > kStallLimit; };
    for (;;) {
        if (cancel.load()) return true;
        std::size_t got = 0;
        for (;;) {
            auto n = read(block.data(), block.size());
            if (n) {
                got = *n;
                break;
            }
            if (n.error().kind == IoError::Kind::Other) return std::unexpected("read failed: " + n.error().text);
            if (n.error().kind == IoError::Kind::WouldBlock && stalled()) return std::unexpected(stall_error());
            if (cancel.load()) return true;
        }
        if (got == 0) return false;
        std::size_t written = 0;
        while (written < got) {
            if (cancel.load()) return true;
            auto n = write(block.data() + written, got - written);
            if (!n) {
                if (cancel.load()) return true;
                if (n.error().kind == IoError::Kind::Other) return std::unexpected("write failed: " + n.error().text);
                if (n.error().kind == IoError::Kind::WouldBlock && stalled()) return std::unexpected(stall_error());
                continue;
            }
            if (*n == 0) return std::unexpected(std::string("write failed: wrote 0 bytes"));
            written += *n;
            last_progress = transfer_now();
        }
        last_progress = transfer_now();
        reporter.transferred += got;
        reporter.tick();
    }
}

// The blocks an SFTP download hands its writer at a time.
constexpr std::size_t kSftpWindow = 16 * kBlock;

// The SFTP upload's copy: 64 KiB blocks read in turn, as copy_loop reads
// them, each sent as its own write while up to SftpFileWriter::kInFlight are
// out, so the next blocks go out while the last ones are acknowledged. Every
// wait lasts at most a slice, so the cancel and the stall limit are seen
// however the server answers.
std::expected<bool, std::string> sftp_upload_loop(SftpConn& conn, SftpFileWriter& remote, int local,
                                                  const std::atomic<bool>& cancel, ProgressReporter& reporter) {
    std::vector<char> block(SftpFileWriter::kWriteSize, '\0');
    bool at_end = false;
    std::uint64_t reported = 0;
    auto last_progress = transfer_now();
    auto stalled = [&] { return transfer_now() - last_progress > kStallLimit; };
    ShortWaits waits(conn, kCallSliceMs);
    for (;;) {
        if (cancel.load()) return true;
        if (!at_end && remote.has_room()) {
            auto n = local_read(local, block.data(), block.size());
            if (!n) {
                if (n.error().kind == IoError::Kind::Other) return std::unexpected("read failed: " + n.error().text);
                if (n.error().kind == IoError::Kind::WouldBlock && stalled()) return std::unexpected(stall_error());
                continue;
            }
            at_end = *n == 0;
            if (at_end) continue;
            if (auto sent = remote.put(std::string_view(block.data(), *n)); !sent) {
                if (sent.error().kind == IoError::Kind::Other) return std::unexpected("write failed: " + sent.error().text);
                if (stalled()) return std::unexpected(stall_error());
            }
            continue;
        }
        if (remote.idle()) {
            if (at_end) return false;
            continue;
        }
        if (auto taken = remote.take_one(); !taken) {
            if (taken.error().kind == IoError::Kind::Other) return std::unexpected("write failed: " + taken.error().text);
            if (stalled()) return std::unexpected(stall_error());
            continue;
        }
        if (remote.acked() > reported) {
            reporter.transferred += remote.acked() - reported;
            reported = remote.acked();
            last_progress = transfer_now();
            reporter.tick();
        }
    }
}

// The SFTP download's copy. The reader fills windows of kSftpWindow bytes
// (keeping its read-ahead in flight) on this thread, which holds the
// session; a writer thread writes each filled window to the local
// file in 64 KiB blocks, adds each block to the progress and reports it, so
// the disk write no longer waits in line with the network. The cancel flag is
// checked before every read and every block; the stall clock runs from the
// last block written.
class DownloadWriter {
public:
    DownloadWriter(fs_guard::NewFile& file, const std::atomic<bool>& cancel, ProgressReporter& reporter)
        : sink_(file), cancel_(cancel), reporter_(reporter) {
        for (auto& w : windows_) free_.push_back(&w);
    }

    // A free window, or none once the writer ended (failed, cancelled) or
    // stop() was called.
    std::vector<char>* take_free() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || ended_ || stopping_; });
        if (ended_ || stopping_) return nullptr;
        auto* w = free_.front();
        free_.pop_front();
        if (w->empty()) w->resize(kSftpWindow);
        return w;
    }
    void put_free(std::vector<char>* w) {
        std::lock_guard lock(mutex_);
        free_.push_front(w);
    }
    // Hands a window with `size` bytes to the writer; size 0 says the file has ended.
    void fill(std::vector<char>* w, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            filled_.push_back({w, size});
        }
        changed_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    Clock::time_point last_progress() const { return Clock::time_point(Clock::duration(last_progress_.load())); }

    // The writer's loop: completed (false), cancelled (true), the failure
    // text, or none when stopped before the end.
    std::optional<std::expected<bool, std::string>> run() {
        // A wait on another program's lock on the file ends at the cancel.
        fs_guard::CancelLockWaits cancel_waits(cancel_);
        auto outcome = write_all();
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        return outcome;
    }

private:
    std::optional<std::expected<bool, std::string>> write_all() {
        for (;;) {
            std::pair<std::vector<char>*, std::size_t> next;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !filled_.empty() || stopping_; });
                if (filled_.empty()) return std::nullopt;
                next = filled_.front();
                filled_.pop_front();
            }
            const auto [w, size] = next;
            if (size == 0) {
                if (auto flushed = sink_.flush(); !flushed) return std::unexpected("write failed: " + flushed.error());
                return false;
            }
            for (std::size_t at = 0; at < size;) {
                if (cancel_.load()) return true;
                const std::size_t block = std::min(kBlock, size - at);
                for (std::size_t written = 0; written < block;) {
                    auto n = sink_.write(w->data() + at + written, block - written);
                    if (!n) {
                        if (cancel_.load()) return true;
                        if (n.error().kind == IoError::Kind::Other)
                            return std::unexpected("write failed: " + n.error().text);
                        if (n.error().kind == IoError::Kind::WouldBlock && transfer_now() - last_progress() > kStallLimit)
                            return std::unexpected(stall_error());
                        continue;
                    }
                    if (*n == 0) return std::unexpected(std::string("write failed: wrote 0 bytes"));
                    written += *n;
                    mark_progress();
                }
                at += block;
                reporter_.transferred += block;
                reporter_.tick();
            }
            {
                std::lock_guard lock(mutex_);
                free_.push_back(w);
            }
            changed_.notify_all();
        }
    }
    void mark_progress() { last_progress_.store(transfer_now().time_since_epoch().count()); }

    static constexpr int kWindows = 4;
    LocalSink sink_;
    const std::atomic<bool>& cancel_;
    ProgressReporter& reporter_;
    std::array<std::vector<char>, kWindows> windows_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>*> free_;
    std::deque<std::pair<std::vector<char>*, std::size_t>> filled_;
    bool ended_ = false, stopping_ = false;
    std::atomic<Clock::rep> last_progress_{transfer_now().time_since_epoch().count()};
};

std::expected<bool, std::string> sftp_download_loop(SftpFileReader& remote, fs_guard::NewFile& local,
                                                    const std::atomic<bool>& cancel, ProgressReporter& reporter) {
    DownloadWriter writer(local, cancel, reporter);
    std::optional<std::expected<bool, std::string>> written;
    std::thread thread;
    try {
        thread = std::thread([&] { written = writer.run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("write failed: ") + e.what());
    }
    // What stopped the reading, when it was not the end of the file.
    auto read = [&]() -> std::optional<std::expected<bool, std::string>> {
        for (;;) {
            if (cancel.load()) return true;
            std::vector<char>* w = writer.take_free();
            if (!w) return std::nullopt;  // the writer ended: its outcome stands
            for (;;) {
                const auto r = remote.read(w->data(), w->size());
                if (r) {
                    writer.fill(w, *r);
                    if (*r == 0) return std::nullopt;
                    break;
                }
                if (r.error().kind == IoError::Kind::Other) {
                    writer.put_free(w);
                    return std::unexpected("read failed: " + r.error().text);
                }
                if (transfer_now() - writer.last_progress() > kStallLimit) {
                    writer.put_free(w);
                    return std::unexpected(stall_error());
                }
                if (cancel.load()) {
                    writer.put_free(w);
                    return true;
                }
            }
        }
    };
    auto stopped = read();
    if (stopped) writer.stop();
    thread.join();
    if (stopped) return *stopped;
    return written.value_or(true);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The local target appears only now, renamed over the chosen name.
std::expected<bool, std::string> finish_local(fs_guard::NewFile& local) {
    if (auto done = local.commit(); !done)
        return std::unexpected("cannot finish " + path_string(local.path()) + ": " + done.error().text);
    return false;
}

std::expected<bool, std::string> upload_sftp(SftpConn& conn, int local, const std::atomic<bool>& cancel,
                                             ProgressReporter& reporter, const std::string& remote) {
    const std::string partial = remote + std::string(kPartialSuffix);
    ReplaceNote note(conn.records, remote, partial);
    if (note.failed()) return std::unexpected(*note.failed());
    long mode = 0644;
    if (auto existing = sftp_stat(conn, remote, true); existing && existing->permissions)
        mode = static_cast<long>(*existing->permissions & 0777);
    auto writer = SftpFileWriter::open(conn, partial, mode);
    if (!writer) return std::unexpected("cannot create " + remote + ": " + writer.error());
    auto outcome = sftp_upload_loop(conn, *writer, local, cancel, reporter);
    if (!outcome || *outcome) {
        // On the channel itself, so a server that held the loop holds this no longer.
        (void)writer->discard(partial, std::chrono::seconds(5));
        return outcome;
    }
    if (auto closed = writer->close(); !closed) {
        const std::string error = "write failed: " + closed.error();
        (void)writer->discard(partial, std::chrono::seconds(5));
        return std::unexpected(error);
    }
    if (!sftp_keep_mode(conn, remote, partial) || !sftp_replace(conn, partial, remote, &note)) {
        const std::string error = "cannot finish " + remote + ": " + sftp_error(conn);
        sftp_unlink_quietly(conn, partial);
        return std::unexpected(error);
    }
    return false;
}

// Gives the partial file the permission bits of the file it replaces. Where
// the server refuses, the upload still goes through when the partial file is
// no more open than the old one; otherwise the old file stays.
std::expected<void, std::string> ftp_keep_mode(FtpControl& c, std::optional<std::uint32_t> target_mode,
                                               const std::string& partial) {
    if (!target_mode) return {};
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(*target_mode & 07777));
    auto set = c.expect(with_arg("SITE CHMOD " + std::string(octal), partial), {200});
    if (set) return {};
    const auto now = ftp_file_mode(c, partial);
    if (now && (*now & ~*target_mode & 0777) == 0) return {};
    return std::unexpected("cannot keep its permissions " + std::string(octal) + ": " + set.error());
}

// The FTP upload's copy: copy_loop's steps, but its progress is what the
// server has taken, not what a write returns. While a server reads nothing
// the kernel still grows this side's send buffer now and then, and a write
// that blocked to its time-out returns what fit: counted as progress, those
// would put the stall off for minutes. A write goes out once the socket
// takes it at once; the wait for that looks at what the server has taken
// every kWriteSlice, so the stall is seen when it comes, not a time-out later.
constexpr auto kWriteSlice = std::chrono::milliseconds(1000);

std::expected<bool, std::string> ftp_upload_loop(DataConn& data, int local, const std::atomic<bool>& cancel,
                                                 ProgressReporter& reporter) {
    std::vector<char> block(kBlock, '\0');
    auto last_progress = transfer_now();
    std::uint64_t taken = 0;
    auto progressed = [&] {
        const auto now = data.taken_by_peer();
        if (!now || *now > taken) last_progress = transfer_now();
        if (now) taken = std::max(taken, *now);
    };
    auto stalled = [&] { return transfer_now() - last_progress > kStallLimit; };
    for (;;) {
        if (cancel.load()) return true;
        auto got = local_read(local, block.data(), block.size());
        if (!got) {
            if (got.error().kind == IoError::Kind::Interrupted) continue;
            return std::unexpected("read failed: " + got.error().text);
        }
        if (*got == 0) return false;
        std::size_t written = 0;
        while (written < *got) {
            if (cancel.load()) return true;
            if (!data.wait_writable(kWriteSlice)) {
                progressed();
                if (stalled()) return std::unexpected(stall_error());
                continue;
            }
            auto n = data.write_some(block.data() + written, *got - written);
            if (!n && n.error().kind == IoError::Kind::Other) return std::unexpected("write failed: " + n.error().text);
            if (n && *n == 0) return std::unexpected(std::string("write failed: wrote 0 bytes"));
            if (n) written += *n;
            progressed();
            if (stalled()) return std::unexpected(stall_error());
        }
        reporter.transferred += *got;
        reporter.tick();
    }
}

// How long a server may take to answer an upload whose data connection this
// side reset after a failure; real servers answer at once.
constexpr auto kFailedUploadAnswer = std::chrono::seconds(5);

std::expected<bool, std::string> upload_ftp(FtpControl& c, const SessionEntry& session, int local,
                                            const std::atomic<bool>& cancel, ProgressReporter& reporter,
                                            const std::string& remote) {
    const std::string partial = remote + std::string(kPartialSuffix);
    const auto target_mode = ftp_file_mode(c, remote);
    auto data = c.start_transfer(with_arg("STOR", partial));
    if (!data) return std::unexpected("cannot open " + remote + " for write: " + data.error());
    (*data)->set_read_timeout(kDataTimeout);
    auto outcome = ftp_upload_loop(**data, local, cancel, reporter);
    auto drop_partial = [&] { (void)c.expect(with_arg("DELE", partial), {250}); };
    if (!outcome) {
        // A stalled or broken copy is reported now: the data connection is
        // reset rather than drained, so the server fails the transfer and
        // answers at once; one that does not is out of step and is dropped.
        (*data)->close(false);
        if (c.read_reply(ReplyClock::now() + kFailedUploadAnswer))
            drop_partial();
        else
            remove_if_current(reporter.conn_id, session);
        return outcome;
    }
    (*data)->close();
    auto finalized = c.finish_transfer();
    if (!finalized || *outcome) {
        drop_partial();
        if (!finalized) return std::unexpected("upload finalize failed: " + finalized.error());
        return true;
    }
    if (auto kept = ftp_keep_mode(c, target_mode, partial); !kept) {
        drop_partial();
        return std::unexpected("cannot finish " + remote + ": " + kept.error());
    }
    if (auto moved = ftp_replace(c, partial, remote); !moved) {
        drop_partial();
        return std::unexpected("cannot finish " + remote + ": " + moved.error());
    }
    return false;
}

std::expected<bool, std::string> download_sftp(SftpConn& conn, const std::atomic<bool>& cancel,
                                               ProgressReporter& reporter, const std::string& remote,
                                               fs_guard::NewFile& local) {
    if (auto attrs = sftp_stat(conn, remote, true)) reporter.total = attrs->size.value_or(0);
    fs_guard::CancelLockWaits cancel_waits(cancel);
    auto reader = SftpFileReader::open(conn, remote);
    if (!reader) return std::unexpected("cannot open " + remote + ": " + reader.error());
    std::expected<bool, std::string> outcome;
    {
        ShortWaits waits(conn, kCallSliceMs);  // the cancel is seen at least that often
        outcome = sftp_download_loop(*reader, local, cancel, reporter);
    }
    reader->close();
    if (!outcome || *outcome) {
        local.discard();
        return outcome;
    }
    return finish_local(local);
}

std::expected<bool, std::string> download_ftp(FtpControl& c, const SessionEntry& session,
                                              const std::atomic<bool>& cancel, ProgressReporter& reporter,
                                              const std::string& remote, fs_guard::NewFile& local) {
    reporter.total = ftp_size(c, remote).value_or(0);
    fs_guard::CancelLockWaits cancel_waits(cancel);
    auto data = c.start_transfer(with_arg("RETR", remote));
    if (!data) return std::unexpected("cannot read " + remote + ": " + data.error());
    (*data)->set_read_timeout(kDataTimeout);
    LocalSink sink(local);
    // A control connection out of step after a failed abort must not serve the next command.
    auto abort = [&] {
        if (!c.abort_transfer(std::move(*data))) remove_if_current(reporter.conn_id, session);
    };
    auto outcome = copy_loop([&](char* into, std::size_t n) { return (*data)->read_some(into, n); },
                             [&](const char* from, std::size_t n) { return sink.write(from, n); }, cancel,
                             reporter);
    if (!outcome || *outcome) {
        abort();
        local.discard();
        return outcome;
    }
    (*data)->close();
    if (auto done = c.finish_transfer(); !done) {
        local.discard();
        return std::unexpected("download finalize failed: " + done.error());
    }
    if (auto flushed = sink.flush(); !flushed) {
        local.discard();
        return std::unexpected("write failed: " + flushed.error());
    }
    return finish_local(local);
}

}  // namespace

std::expected<void, std::string> ftp_replace(FtpControl& c, const std::string& partial, const std::string& target) {
    auto rename = [&](const std::string& from, const std::string& to) -> std::expected<void, std::string> {
        if (auto r = c.expect(with_arg("RNFR", from), {350}); !r) return std::unexpected(r.error());
        if (auto r = c.expect(with_arg("RNTO", to), {250}); !r) return std::unexpected(r.error());
        return {};
    };
    const std::string aside = target + std::string(kAsideSuffix);
    // An old file a replacement cut short left aside takes its name back
    // first; beside the file it is the old one, no longer needed.
    if (c.expect(with_arg("SIZE", aside), {213})) {
        if (c.expect(with_arg("SIZE", target), {213})) (void)c.expect(with_arg("DELE", aside), {250});
        else (void)rename(aside, target);
    }
    auto first = rename(partial, target);
    if (first) {
        common::step(kStepRemoteReplaced);
        return {};
    }
    // Some servers refuse to rename over an existing file: the old one steps
    // aside and comes back when the second try fails too, or at the next
    // replacement when a run is cut short in between.
    if (!rename(target, aside)) return first;
    common::step(kStepRemoteAside);
    if (auto second = rename(partial, target); !second) {
        (void)rename(aside, target);
        return std::unexpected(second.error());
    }
    common::step(kStepRemoteReplaced);
    (void)c.expect(with_arg("DELE", aside), {250});
    return {};
}

std::expected<bool, std::string> run_upload(const SessionEntry& session, const std::atomic<bool>& cancel,
                                            ProgressReporter& reporter, int local_fd, const std::string& remote_path) {
    struct stat st {};
    reporter.total = ::fstat(local_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    auto lock = lock_session(session);
    if (!lock) return std::unexpected(lock.error());
    if (auto* sftp = std::get_if<SftpConn>(&(*lock)->conn))
        return upload_sftp(*sftp, local_fd, cancel, reporter, remote_path);
    return upload_ftp(*std::get<FtpConn>((*lock)->conn).control, session, local_fd, cancel, reporter, remote_path);
}

std::expected<bool, std::string> run_download(const SessionEntry& session, const std::atomic<bool>& cancel,
                                              ProgressReporter& reporter, const std::string& remote_path,
                                              fs_guard::NewFile& local_path) {
    auto lock = lock_session(session);
    if (!lock) return std::unexpected(lock.error());
    if (auto* sftp = std::get_if<SftpConn>(&(*lock)->conn))
        return download_sftp(*sftp, cancel, reporter, remote_path, local_path);
    return download_ftp(*std::get<FtpConn>((*lock)->conn).control, session, cancel, reporter, remote_path,
                        local_path);
}

std::expected<void, std::string> finish_chunked(framework::AppHandle* app, const std::string& transfer_id,
                                                const TransferCtl& ctl, ChunkedUpload upload) {
    if (auto* remote = std::get_if<SftpSink>(&upload.sink)) {
        std::optional<std::string> error;
        if (auto lock = lock_session(remote->session); !lock) {
            error = lock.error();
        } else {
            auto& conn = std::get<SftpConn>((*lock)->conn);
            {
                // The transfer's cancel ends the close and the replace; the partial file goes after.
                ShortWaits waits(conn, kCallSliceMs, &ctl.cancel);
                if (auto closed = remote->writer->close(); !closed) {
                    error = "write failed: " + closed.error();
                } else if (!sftp_keep_mode(conn, upload.remote_path, remote->partial) ||
                           !sftp_replace(conn, remote->partial, upload.remote_path)) {
                    error = "cannot finish " + upload.remote_path + ": " + sftp_error(conn);
                }
            }
            remote->writer.reset();
            if (error) sftp_unlink_quietly(conn, remote->partial);
        }
        emit_progress(app, transfer_id, upload.conn_id, "upload", upload.name, upload.received, upload.total, true,
                      error, false);
        if (error) return std::unexpected(*error);
        return {};
    }
    auto& staged = std::get<StagedSink>(upload.sink);
    if (staged.fd >= 0) ::close(std::exchange(staged.fd, -1));
    ProgressReporter reporter{app, transfer_id, upload.conn_id, upload.name, "upload", upload.total, 0,
                              transfer_now()};
    std::error_code ec;
    auto session = get_session(upload.conn_id);
    if (!session) {
        std::filesystem::remove(staged.path, ec);
        reporter.finish(std::unexpected(session.error()));
        return std::unexpected(session.error());
    }
    // The staging file is this process's own, in its private folder.
    auto opened = fs_guard::open_regular(AT_FDCWD, staged.path, O_RDONLY | O_NOFOLLOW);
    Fd local{opened.value_or(-1)};
    std::expected<bool, std::string> outcome =
        !opened ? std::unexpected("cannot open " + path_string(staged.path) + ": " + opened.error().text)
                     : run_upload(*session, ctl.cancel, reporter, local.fd, upload.remote_path);
    std::filesystem::remove(staged.path, ec);
    reporter.finish(outcome);
    if (!outcome) return std::unexpected(outcome.error());
    return {};
}

}  // namespace quorvy::ftp

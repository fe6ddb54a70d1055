// The transfer commands: uploads and downloads started in the background,
// chunked uploads from the page, and cancelling.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base64.hpp"
#include "common/local_path.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/local.hpp"
#include "ftp/sftp.hpp"
#include "ftp/tasks.hpp"
#include "ftp/transfer.hpp"

namespace quorvy::ftp {
namespace {

// Runs file transfers under ids held in a shared registry. Whole-file uploads and downloads are
// checked and registered in the command, then copied in a detached task that unregisters the id
// before it reports the outcome. A chunked upload is one begin, then chunks, then one finish:
// begin puts the upload in the record's guarded slot, chunks append to its sink while holding that
// slot, and finish or cancel takes it out, so just one of the two gets to end it. The cancel flag
// in the same record is what running copies and SFTP chunk writes are given to watch.
std::string poisoned_or(const std::string&) { return std::string(kTransferPoisoned); }

// An upload reads source, opened when the command was called; a download
// writes target.
void start_copy(framework::AppHandle* app, SessionEntry session, SharedTransfer ctl, std::string transfer_id,
                std::string conn_id, std::string_view kind, std::string remote,
                std::shared_ptr<fs_guard::ReadFile> source, std::shared_ptr<fs_guard::NewFile> target) {
    // Captured by value, so the task has its own strings and shares the record and the open file,
    // which stay alive after the command has returned. The kind is a view and copies no text; both
    // callers pass a literal, which outlives the task.
    detached(app, [=] {
        ProgressReporter reporter{app, transfer_id, conn_id, display_name(remote), kind, 0, 0, transfer_now()};
        // The kind also tells which file pointer is set: source for "upload", target otherwise.
        // The other one is null and must not be dereferenced.
        auto outcome = kind == "upload" ? run_upload(session, ctl->cancel, reporter, source->fd(), remote)
                                        : run_download(session, ctl->cancel, reporter, remote, *target);
        // The id leaves the registry before the final event, so a listener that reuses the id on
        // that event does not meet the record of the finished transfer.
        remove_transfer(transfer_id);
        reporter.finish(outcome);
    });
}

// Loops because write may take just a part: of 4194304 bytes it may accept 1000000, and the next
// call starts at that offset. An empty chunk succeeds without a call. After a failure the bytes
// before the offset are already in the file.
std::expected<void, std::string> write_fd(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        // A zero return would leave the offset where it is and repeat forever, so it counts as a
        // failure.
        if (n == 0) return std::unexpected(std::string("wrote 0 bytes"));
        at += static_cast<std::size_t>(n);
    }
    return {};
}

// The chunk written and answered whole, or the failure; the transfer's cancel ends it.
std::expected<void, std::string> write_remote(SftpSink& sink, const std::vector<std::uint8_t>& bytes,
                                              const std::atomic<bool>& cancel) {
    // Held until return, so the write is not mixed with other work on the session. The chunk
    // command already holds the transfer's slot, which makes the lock order slot first, then
    // session; code holding a session must not wait for a slot.
    auto lock = lock_session(sink.session);
    if (!lock) return std::unexpected(lock.error());
    // std::get throws on another kind of connection; begin builds this sink just for a session
    // whose connection is an SftpConn.
    ShortWaits waits(std::get<SftpConn>((*lock)->conn), kCallSliceMs, &cancel);
    return sink.writer->write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// The local file is opened first and its descriptor handed on, so the copy reads the file that was
// checked even if the name later points elsewhere. A refused path, session or id fails the call
// itself, while a file that cannot be opened is reported through the transfer's final event and
// the call returns null.
Answer ftp_upload(framework::AppHandle* app, std::string conn_id, std::string transfer_id, common::LocalPath local_path,
                  std::string remote_path) {
    const auto roots = owned_roots(*app);
    fs_guard::OsError unreadable;
    auto local = fs_guard::ReadFile::open(Path(local_path), roots, &unreadable);
    // Code 0 means that no system error was recorded, so the refusal is returned at once. A system
    // error is kept until the session and the id have been accepted.
    if (!local && unreadable.code == 0) return std::unexpected(local.error());
    // The copy reads the descriptor: a FIFO, a device or a folder opened
    // only as a handle fails as a file that cannot be opened.
    if (auto regular = local ? local->check_regular() : std::expected<void, fs_guard::OsError>(); !regular) {
        // Both are set so that the branch for a missing file below treats a wrong file type just
        // like a failed open.
        unreadable = regular.error();
        local = std::unexpected(unreadable.text);
    }
    auto session = get_session(conn_id);
    if (!session) return std::unexpected(session.error());
    auto ctl = register_transfer(transfer_id);
    if (!ctl) return std::unexpected(ctl.error());
    if (!local) {
        // The path checked out but the file cannot be opened: the transfer
        // starts and ends with that, as a failed copy does.
        auto canonical = resolve_outside_app_data(local_path, roots);
        // The resolved path serves the message alone; when resolving fails, the path is shown as
        // the caller gave it.
        const std::string shown = canonical ? path_string(*canonical) : local_path;
        const std::string message = "cannot open " + shown + ": " + unreadable.text;
        detached(app, [=] {
            ProgressReporter reporter{app, transfer_id, conn_id, display_name(remote_path), "upload", 0, 0,
                                      transfer_now()};
            remove_transfer(transfer_id);
            reporter.finish(std::unexpected(message));
        });
        return Json(nullptr);
    }
    start_copy(app, *session, *ctl, transfer_id, conn_id, "upload", remote_path,
               std::make_shared<fs_guard::ReadFile>(std::move(*local)), nullptr);
    return Json(nullptr);
}

// The target is created before the session is looked up, so a bad local path is refused without
// touching the registry. A later refusal drops the NewFile unfilled; otherwise the task shares it
// until the copy ends.
Answer ftp_download(framework::AppHandle* app, std::string conn_id, std::string transfer_id, std::string remote_path,
                    common::LocalPath local_path, std::optional<common::LocalPath> local_dir) {
    if (auto contained = contain_download_path(local_path, local_dir); !contained)
        return std::unexpected(contained.error());
    // Created now, beneath the folder it checks; the copy fills it.
    auto target = fs_guard::NewFile::create(Path(local_path), owned_roots(*app));
    if (!target) return std::unexpected(target.error());
    auto session = get_session(conn_id);
    if (!session) return std::unexpected(session.error());
    auto ctl = register_transfer(transfer_id);
    if (!ctl) return std::unexpected(ctl.error());
    start_copy(app, *session, *ctl, transfer_id, conn_id, "download", remote_path, nullptr,
               std::make_shared<fs_guard::NewFile>(std::move(*target)));
    return Json(nullptr);
}

// An unknown id is no error, since the transfer may have ended already. The flag is raised before
// the task starts, so a copy or an SFTP chunk write in progress can notice it while the task still
// waits for the slot.
Answer ftp_transfer_cancel(framework::AppHandle* app, std::string transfer_id) {
    auto ctl = find_transfer(transfer_id);
    if (!ctl) return Json(nullptr);
    ctl->cancel.store(true);
    detached(app, [app, ctl, transfer_id] {
        std::optional<ChunkedUpload> taken;
        {
            auto slot = ctl->upload.lock();
            if (!slot) return;
            // Leaves the slot empty, so a finish waiting for it finds no upload and the sink is
            // not disposed of twice. The lock ends with this block, before the clean-up.
            taken = std::exchange(**slot, std::nullopt);
        }
        // Without an upload in assembly the running copy sees the flag itself.
        if (!taken) return;
        remove_transfer(transfer_id);
        dispose(taken->sink);
        emit_progress(app, transfer_id, taken->conn_id, "upload", taken->name, taken->received, taken->total, true,
                      std::nullopt, true);
    });
    return Json(nullptr);
}

// The id is registered before the background work starts, so each failure inside that work has to
// remove it again; otherwise the id would stay registered with no upload behind it. The slot is
// filled last, once the sink is ready for chunks.
Answer ftp_upload_begin(framework::AppHandle* app, std::string conn_id, std::string transfer_id,
                        std::string remote_path, std::uint64_t size) {
    auto folder = staging_folder();
    if (!folder) return std::unexpected(folder.error());
    auto staging = fs_guard::staging_path(*folder, transfer_id, owned_roots(*app));
    if (!staging) return std::unexpected(staging.error());
    auto session = get_session(conn_id);
    if (!session) return std::unexpected(session.error());
    auto ctl = register_transfer(transfer_id);
    if (!ctl) return std::unexpected(ctl.error());
    return blocking(app, "upload begin",
                    [entry = *session, ctl = *ctl, conn_id, transfer_id, remote_path, size,
                     staging = *staging]() -> Answer {
                        reap_stale_uploads();
                        std::optional<ChunkSink> sink;
                        {
                            auto lock = lock_session(entry);
                            if (!lock) {
                                remove_transfer(transfer_id);
                                return std::unexpected(lock.error());
                            }
                            if (auto* conn = std::get_if<SftpConn>(&(*lock)->conn)) {
                                // The partial file lies beside the target: "/a/b.txt" is written
                                // as "/a/b.txt.quorvy-partial".
                                const std::string partial = remote_path + std::string(kPartialSuffix);
                                auto writer = SftpFileWriter::open(*conn, partial, 0644);
                                if (!writer) {
                                    remove_transfer(transfer_id);
                                    return std::unexpected("cannot create " + remote_path + ": " + writer.error());
                                }
                                sink = SftpSink{entry, std::make_shared<SftpFileWriter>(std::move(*writer)), partial};
                            } else {
                                // Only this process writes in its private folder, so a
                                // leftover of an earlier run is ours to replace.
                                ::unlink(staging.c_str());
                                // O_EXCL makes the open fail if anything, even a symbolic link,
                                // has appeared under the name since the unlink.
                                const int fd = ::open(staging.c_str(),
                                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                                if (fd < 0) {
                                    remove_transfer(transfer_id);
                                    return std::unexpected("cannot create temp upload buffer " + path_string(staging) +
                                                           ": " + std::strerror(errno));
                                }
                                sink = StagedSink{staging, fd};
                            }
                        }
                        // The session lock ended with the block above, which keeps to the lock
                        // order of the chunk writes. The sink already exists here, so a failure
                        // must dispose of it as well as remove the id.
                        auto slot = ctl->upload.lock();
                        if (!slot) {
                            dispose(*sink);
                            remove_transfer(transfer_id);
                            return std::unexpected(std::string(kTransferPoisoned));
                        }
                        // One reading serves both times, so the first progress event comes at
                        // least 100 ms after this point. The announced size is stored as the total
                        // and not compared with the chunks as they arrive.
                        const auto now = transfer_now();
                        **slot = ChunkedUpload{conn_id, remote_path, display_name(remote_path), std::move(*sink),
                                               now, now, size, 0};
                        return Json(nullptr);
                    });
}

// Chunks carry no offset and are appended as they get the slot, so the caller should wait for each
// answer before sending the next. Holding the slot over the write keeps two chunks from mixing and
// makes finish and cancel wait.
Answer ftp_upload_chunk(framework::AppHandle* app, std::string transfer_id, std::string data_base64) {
    auto ctl = find_transfer(transfer_id);
    if (!ctl) return std::unexpected("unknown transfer: " + transfer_id);
    return blocking(app, "upload chunk", [app, ctl, transfer_id, data = std::move(data_base64)]() -> Answer {
        reap_stale_uploads();
        if (ctl->cancel.load()) return std::unexpected(std::string("transfer canceled"));
        auto bytes = common::base64::decode(data);
        if (!bytes) return std::unexpected("chunk base64 invalid: " + bytes.error());
        // The limit counts decoded bytes: 4194304 pass and 4194305 are refused, though the base64
        // text is about a third longer.
        if (bytes->size() > kChunkLimit)
            return std::unexpected("chunk too large: " + std::to_string(bytes->size()) + " bytes (max " +
                                   std::to_string(kChunkLimit) + ")");
        auto slot = ctl->upload.lock();
        if (!slot) return std::unexpected(poisoned_or(slot.error()));
        if (!**slot) return std::unexpected(std::string("no chunked upload in progress"));
        ChunkedUpload& upload = ***slot;
        if (auto* remote = std::get_if<SftpSink>(&upload.sink)) {
            if (auto w = write_remote(*remote, *bytes, ctl->cancel); !w) return std::unexpected("write failed: " + w.error());
        } else if (auto w = write_fd(std::get<StagedSink>(upload.sink).fd, *bytes); !w) {
            return std::unexpected("buffering chunk failed: " + w.error());
        }
        // Reached after the whole chunk was written, so a failed chunk is not counted and does not
        // renew the touched time.
        upload.received += bytes->size();
        const auto now = transfer_now();
        upload.touched = now;
        // After an event at 0 ms, chunks at 40 and 90 ms stay silent and one at 120 ms reports,
        // with the bytes of all three included.
        if (now - upload.last_emit >= kProgressEvery) {
            upload.last_emit = now;
            emit_progress(app, transfer_id, upload.conn_id, "upload", upload.name, upload.received, upload.total,
                          false, std::nullopt, false);
        }
        return Json(nullptr);
    });
}

// The upload is taken out first, so the slot is not locked while finish_chunked runs. The id stays
// registered until that returns, so a cancel can still raise the flag that finish_chunked receives
// with the record.
Answer ftp_upload_finish(framework::AppHandle* app, std::string transfer_id) {
    auto ctl = find_transfer(transfer_id);
    if (!ctl) return std::unexpected("unknown transfer: " + transfer_id);
    return blocking(app, "upload finish", [app, ctl, transfer_id]() -> Answer {
        std::optional<ChunkedUpload> taken;
        {
            auto slot = ctl->upload.lock();
            if (!slot) return std::unexpected(std::string(kTransferPoisoned));
            taken = std::exchange(**slot, std::nullopt);
        }
        if (!taken) return std::unexpected(std::string("no chunked upload in progress"));
        auto done = finish_chunked(app, transfer_id, *ctl, std::move(*taken));
        // Done on success and failure alike: the upload has been moved away, so a failed finish
        // cannot be repeated under this record.
        remove_transfer(transfer_id);
        if (!done) return std::unexpected(done.error());
        return Json(nullptr);
    });
}

}  // namespace quorvy::ftp

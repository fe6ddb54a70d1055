/*
 * Encrypts an opened file and sends it part by part, then completes the upload with the MAC of the
 * content. upload_file stamps the source, starts the upload and hands over to send_and_complete,
 * where blocks go from the file through the encryptor into a PartSink, which calls send_part for
 * each full part. Depending on how that fails, the upload is aborted, left alone, or kept open
 * with its MAC stored in open_macs. complete_as_copy and discard later pick up an upload that was
 * kept open.
 */
#include "team_files/transfer/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "fs_guard/fs_guard.hpp"
#include "team_files/stream.hpp"
#include "team_files/transfer/open_macs.hpp"
#include "team_files/transfer/parts.hpp"

namespace quorvy::team_files::transfer::upload {

namespace fs = std::filesystem;
using Kind = TransferError::Kind;

namespace {

constexpr std::chrono::seconds kPutBaseTimeout{120};

// Closes its descriptor at the end of the scope, on every return path. Copying is off because two
// owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Rounds up without forming a + b - 1, which could overflow: 20,000,000 over 8,388,608 gives 2
// with a remainder, so 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// One part to its pre-signed address, with the retry policy; a 403 drops the
// address so that the next attempt asks for a fresh one.
std::expected<void, TransferError> send_part(const api::Api& api, parts::UrlBook& book, const Control& control,
                                             std::uint64_t stream_size, std::uint32_t part,
                                             std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    // Asked once per part, outside the retry, so repeated attempts do not go through the throttle
    // again.
    if (auto ok = control.throttle(bytes.size()); !ok) return ok;
    // The limit grows by one second for each 16 KiB: a part of 8,388,608 bytes gets 120 + 512 =
    // 632 seconds.
    const auto limit = kPutBaseTimeout + std::chrono::seconds(bytes.size() / 16'384);
    auto sent = control.retry([&]() -> std::expected<void, TransferError> {
        // Looked up inside the retry, so an address that expired or was forgotten since the last
        // attempt is replaced.
        auto url = book.get(api, part);
        if (!url) return std::unexpected(std::move(url.error()));
        auto status = api.put_stored(*url, bytes, limit);
        if (!status) return std::unexpected(std::move(status.error()));
        if (*status >= 200 && *status <= 299) return {};
        if (*status == 403) {
            book.forget(part);
            // The refusal is handed to the retry as a 503 and not as the 403 it was, since a new
            // address may well work.
            return std::unexpected(TransferError::storage(503));
        }
        return std::unexpected(TransferError::storage(*status));
    });
    if (!sent) return sent;
    // Progress is told only after the part was stored, as the end of this part in the stream.
    control.report(offset + bytes.size(), stream_size);
    return {};
}

// Everything after the upload was started; the caller aborts on failure.
std::expected<UploadResult, TransferError> send_and_complete(const api::Api& api, int source,
                                                             const SourceStamp& before, std::uint64_t stream_size,
                                                             wire::StartResponse& start, const Control& control,
                                                             std::optional<crypto::Mac>& mac_out) {
    // The server's answer is checked against our own numbers before any byte is read or sent. An
    // empty stream would still count as one part, hence the minimum of 1.
    if (start.key_alg != wire::kKeyAlg) return std::unexpected(TransferError::protocol("unsupported key_alg"));
    if (start.part_size < 1 || start.part_size > kMaxPartSize)
        return std::unexpected(TransferError::protocol("part size out of range"));
    if (start.part_count != std::max<std::uint64_t>(ceil_div(stream_size, start.part_size), 1))
        return std::unexpected(TransferError::protocol("part count does not match the size"));
    // This also records the key, so it counts as used even if the upload fails further on.
    if (key_seen_before(start.file_key)) return std::unexpected(TransferError::of(Kind::KeyReused));

    const auto context = crypto::file_context(api.team_id(), start.node_id, start.version_id);
    parts::UrlBook book(start.upload_id, start.part_count, start.parts, start.url_expires_in);
    // Declared after `book`, so it is destroyed first: its destructor joins the sending thread,
    // which still uses `book` through this lambda.
    parts::PartSink sink(start.part_size, [&](std::uint32_t part, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
        return send_part(api, book, control, stream_size, part, bytes, offset);
    });

    // The descriptor may have been read before; the announced size covers the whole file, so
    // reading must begin at its start.
    if (::lseek(source, 0, SEEK_SET) < 0) return std::unexpected(TransferError::from_errno(errno));

    crypto::StreamHeader header;
    header.plaintext_len = before.size;
    header.chunk_size = kChunkSize;
    if (auto ok = common::random_fill(header.nonce_prefix); !ok) return std::unexpected(TransferError::io(ok.error()));
    auto enc = stream::EncryptWriter::create(sink, start.file_key, header, context);
    if (!enc) return std::unexpected(TransferError::from_crypto(std::move(enc.error())));

    std::vector<std::uint8_t> block(kReadBlock, 0);
    for (;;) {
        // Checked before each block of 256 KiB, so a cancel does not have to wait for the end of
        // the file.
        if (control.cancelled()) return std::unexpected(TransferError::of(Kind::Cancelled));
        const ssize_t n = ::read(source, block.data(), block.size());
        if (n < 0) {
            // A signal cut the read short before it got any data; the same read is simply tried
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(TransferError::from_errno(errno));
        }
        if (n == 0) break;
        if (auto ok = enc->push(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n))); !ok)
            return std::unexpected(TransferError::from_crypto(std::move(ok.error())));
    }
    common::wipe(block.data(), block.size());
    // The encryptor is finished before the sink, because what it still writes has to be in the
    // buffer when the sink sends its last part.
    auto done = enc->finish();
    if (!done) return std::unexpected(TransferError::from_crypto(std::move(done.error())));
    auto sent = sink.finish();
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (sent->first != start.part_count || done->stream_bytes != stream_size || sent->second != stream_size)
        return std::unexpected(TransferError::protocol("sent a different size than announced"));

    // Taken after the last read and before completing, so a file whose size or time changed
    // meanwhile never becomes a finished version.
    auto after = stamp(source);
    if (!after) return std::unexpected(std::move(after.error()));
    if (after->size != before.size || after->modified != before.modified)
        return std::unexpected(TransferError::of(Kind::SourceChanged));

    // Handed out before completing, so that the caller has the MAC if completing ends in a
    // conflict. After an earlier failure it stays empty.
    mac_out = done->mac;
    auto node = control.retry([&](std::uint32_t attempt) -> std::expected<wire::NodeInfo, TransferError> {
        auto r = api.complete(start.upload_id, std::nullopt, done->mac);
        // On a repeated attempt, NotFound may mean that an earlier one went through and only its
        // answer was lost. That is reported as an unknown outcome, not as a failure.
        if (!r && attempt >= 2 && r.error().kind == Kind::NotFound)
            return std::unexpected(TransferError::outcome_unknown(start.upload_id));
        return r;
    });
    if (!node) return std::unexpected(std::move(node.error()));
    UploadResult result;
    result.upload_id = start.upload_id;
    result.node_id = node->id;
    result.version_id = node->current_version ? node->current_version->id : start.version_id;
    result.stored_bytes = stream_size;
    return result;
}

}  // namespace

// insert reports whether the entry was new, so a false there means the key was seen. The set holds
// fingerprints instead of keys and lives as long as the process.
bool key_seen_before(const crypto::FileKey& key) {
    static std::mutex mutex;
    static std::set<crypto::Mac> seen;
    const auto fingerprint = crypto::key_fingerprint(key);
    std::lock_guard lock(mutex);
    return !seen.insert(fingerprint).second;
}

// Asks the descriptor, not a path, so both stamps describe the file being read even if its name
// now points elsewhere. Anything but a regular file is refused.
std::expected<SourceStamp, TransferError> stamp(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(TransferError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(TransferError::io("not a regular file"));
    SourceStamp s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modified = SourceStamp::Time{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    return s;
}

std::expected<UploadResult, TransferError> upload_file(const api::Api& api, const fs::path& own_file,
                                                       const wire::UploadTarget& target, const Control& control) {
    auto opened = fs_guard::open_regular(AT_FDCWD, own_file, O_RDONLY | O_NOFOLLOW);
    if (!opened) return std::unexpected(TransferError::io(opened.error().text));
    Fd fd(*opened);
    return upload_file(api, fd.get(), target, control);
}

std::expected<UploadResult, TransferError> upload_file(const api::Api& api, int source,
                                                       const wire::UploadTarget& target, const Control& control) {
    auto before = stamp(source);
    if (!before) return std::unexpected(std::move(before.error()));
    // The encrypted length has to be known up front, as it is announced at the start and compared
    // with what was really sent.
    auto stream_size = crypto::cipher_len(before->size, kChunkSize);
    if (!stream_size) return std::unexpected(TransferError::from_crypto(std::move(stream_size.error())));
    auto start = control.retry([&] { return api.start_upload(target, *stream_size, before->size, kChunkSize, kPartSize); });
    if (!start) return std::unexpected(std::move(start.error()));

    std::optional<crypto::Mac> mac;
    auto result = send_and_complete(api, source, *before, *stream_size, *start, control, mac);
    if (result) return result;
    TransferError e = std::move(result.error());
    // The upload stays open on purpose: no abort, and the id travels in the error so that the
    // caller can pass it to complete_as_copy or discard.
    if (e.kind == Kind::Conflict) {
        if (mac) open_macs::keep(start->upload_id, *mac);
        e.upload_id = start->upload_id;
        return std::unexpected(std::move(e));
    }
    // The upload may have been completed, so it is not aborted; any other failure that gets past
    // here is.
    if (e.kind == Kind::CompleteOutcomeUnknown) return std::unexpected(std::move(e));
    (void)api.abort(start->upload_id);
    return std::unexpected(std::move(e));
}

std::expected<wire::NodeInfo, TransferError> complete_as_copy(const api::Api& api, std::string_view upload_id,
                                                              std::string_view name,
                                                              const std::optional<std::string>& parent_id,
                                                              const Control& control) {
    // Empty if the MAC was dropped or never kept here; the copy is then requested without one.
    const auto mac = open_macs::take(upload_id);
    const api::CopyTarget copy{std::string(name), parent_id};
    auto node = control.retry([&] { return api.complete(upload_id, copy, mac); });
    // take has removed the MAC, so after an error of kind Api it is put back for another try, for
    // instance under a different name.
    if (!node && node.error().kind == Kind::Api && mac) open_macs::keep(upload_id, *mac);
    return node;
}

// The MAC is gone even if the abort fails.
std::expected<void, TransferError> discard(const api::Api& api, std::string_view upload_id) {
    (void)open_macs::take(upload_id);
    return api.abort(upload_id);
}

}  // namespace quorvy::team_files::transfer::upload

#include "team_files/transfer/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace quorvy::team_files::transfer::download {

namespace fs = std::filesystem;
using Kind = TransferError::Kind;

namespace {

constexpr std::size_t kReadBlock = 65'536;
constexpr std::size_t kWriteBuffer = 1'048'576;
constexpr std::uint64_t kWritebackStep = 8ULL << 20;
constexpr std::uint64_t kReserveAhead = 64ULL << 20;
constexpr std::chrono::seconds kBodyTimeout{600};

TransferError cancelled_error() { return TransferError::of(Kind::Cancelled); }

// The plaintext's way to the temporary file, in 1 MiB buffers that two
// threads of their own take in the order filled: a writer thread writes them,
// so that the file system's share of the work (allocating and filling the page
// cache) runs beside the receiving and opening of the next chunks, and a MAC
// thread hashes them beside the writes, so that neither waits for the other.
// At most kBuffers are in use; a buffer is wiped once both threads are done
// with it. The file is forced to disk once every check passed; meanwhile its
// write-back is started every kWritebackStep bytes, so that the disk works
// while the rest arrives and that fsync has little left to wait for, and its
// blocks are reserved up to kReserveAhead bytes ahead of the writes (never
// past the size the version announced, and without changing the file's
// size), so that the writes need not allocate them a page at a time. A failed
// write is answered by the next write or flush.
class FileWriter : public stream::Writer {
public:
    FileWriter(const Output& output, std::uint64_t expected_size, crypto::ContentMac mac)
        : fd_(output.fd), through_(output.write), mac_(std::move(mac)) {
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        unsynced_from_ = at < 0 ? 0 : at;
        reserved_to_ = unsynced_from_;
        reserve_end_ = unsynced_from_ + static_cast<off_t>(std::min<std::uint64_t>(expected_size, INT64_MAX / 2));
        reserve(unsynced_from_);
        current_.reserve(kWriteBuffer);
    }
    ~FileWriter() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (writer_.joinable()) writer_.join();
        if (macer_.joinable()) macer_.join();
        common::wipe(current_.data(), current_.capacity());
        for (auto& b : free_) common::wipe(b.data(), b.capacity());
        for (auto& s : queued_) common::wipe(s.bytes.data(), s.bytes.capacity());
    }
    std::expected<void, crypto::IoError> write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), kWriteBuffer - current_.size());
            current_.insert(current_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (current_.size() == kWriteBuffer)
                if (auto ok = hand_over(); !ok) return ok;
        }
        return {};
    }
    std::expected<void, crypto::IoError> flush() override {
        if (!writer_.joinable()) {  // a file under one buffer needs no threads
            auto ok = write_fd(current_);
            if (ok) mac_.update(current_);
            common::wipe(current_.data(), current_.size());
            current_.clear();
            return ok;
        }
        if (!current_.empty())
            if (auto ok = hand_over(); !ok) return ok;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.empty() || error_; });
        if (error_) return std::unexpected(*error_);
        return {};
    }
    // The MAC of everything written; only after a flush that succeeded.
    crypto::Mac finish_mac() { return mac_.finish(); }

private:
    static constexpr std::size_t kBuffers = 4;

    // A filled buffer on its way through both threads.
    struct Slot {
        std::vector<std::uint8_t> bytes;
        bool written = false;
        bool maced = false;
    };

    // Queues the current buffer for both threads and takes a free one,
    // waiting while every buffer is in use.
    std::expected<void, crypto::IoError> hand_over() {
        std::unique_lock lock(mutex_);
        if (!writer_.joinable()) {
            writer_ = std::thread([this] { run_writer(); });
            macer_ = std::thread([this] { run_macer(); });
        }
        changed_.wait(lock, [&] { return queued_.size() + 1 < kBuffers || error_; });
        if (error_) return std::unexpected(*error_);
        queued_.push_back(Slot{std::move(current_)});
        if (!free_.empty()) {
            current_ = std::move(free_.back());
            free_.pop_back();
        } else {
            current_ = {};
            current_.reserve(kWriteBuffer);
        }
        lock.unlock();
        changed_.notify_all();
        return {};
    }

    // The first queued slot that `done` leaves out; null when there is none.
    Slot* next_slot(bool Slot::*done) {
        for (auto& s : queued_)
            if (!(s.*done)) return &s;
        return nullptr;
    }

    // Marks the slot done for one thread, and frees the leading slots both are done with. Under mutex_.
    void done_with(Slot& slot, bool Slot::*done) {
        slot.*done = true;
        while (!queued_.empty() && queued_.front().written && queued_.front().maced) {
            auto& bytes = queued_.front().bytes;
            common::wipe(bytes.data(), bytes.size());
            bytes.clear();
            free_.push_back(std::move(bytes));
            queued_.pop_front();
        }
        changed_.notify_all();
    }

    // Takes the slots in order, runs `work` on each outside the lock, and marks them `done`.
    template <class Work>
    void run_thread(bool Slot::*done, Work work) {
        std::unique_lock lock(mutex_);
        for (;;) {
            Slot* slot = nullptr;
            changed_.wait(lock, [&] { return stopping_ || (slot = next_slot(done)) != nullptr; });
            if (stopping_) return;
            // A slot stays where it is until both threads are done with it: the deque only
            // grows at its back meanwhile, which leaves references to its elements valid.
            const std::span<const std::uint8_t> bytes = slot->bytes;
            const bool skip = error_.has_value();
            lock.unlock();
            std::optional<crypto::IoError> failed = skip ? std::nullopt : work(bytes);
            lock.lock();
            if (failed && !error_) error_ = std::move(failed);
            done_with(*slot, done);
        }
    }

    void run_writer() {
        run_thread(&Slot::written, [this](std::span<const std::uint8_t> bytes) -> std::optional<crypto::IoError> {
            auto ok = write_fd(bytes);
            if (!ok) return std::move(ok.error());
            return std::nullopt;
        });
    }

    void run_macer() {
        run_thread(&Slot::maced, [this](std::span<const std::uint8_t> bytes) -> std::optional<crypto::IoError> {
            mac_.update(bytes);
            return std::nullopt;
        });
    }

    std::expected<void, crypto::IoError> write_fd(std::span<const std::uint8_t> bytes) {
        if (through_) {
            if (auto done = through_(bytes); !done) return std::unexpected(crypto::IoError::from_errno(done.error()));
            return {};
        }
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(crypto::IoError::from_errno(errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            unsynced_ += static_cast<std::uint64_t>(n);
        }
        if (unsynced_ >= kWritebackStep) {
            // Only starts the write-back; a file system without it just waits for the fsync.
            (void)::sync_file_range(fd_, unsynced_from_, static_cast<off_t>(unsynced_), SYNC_FILE_RANGE_WRITE);
            unsynced_from_ += static_cast<off_t>(unsynced_);
            unsynced_ = 0;
            reserve(unsynced_from_);
        }
        return {};
    }
    // Keeps the reservation kReserveAhead ahead of written_to; a file system
    // that cannot reserve just allocates as the writes come.
    void reserve(off_t written_to) {
        if (reserved_to_ >= reserve_end_ || reserved_to_ - written_to >= static_cast<off_t>(kReserveAhead / 2)) return;
        const off_t to = std::min(reserve_end_, written_to + static_cast<off_t>(kReserveAhead));
        if (to > reserved_to_ && ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_to_, to - reserved_to_) != 0) {
            reserve_end_ = reserved_to_;  // no more tries
            return;
        }
        reserved_to_ = std::max(reserved_to_, to);
    }

    int fd_;
    std::function<std::expected<void, int>(std::span<const std::uint8_t>)> through_;
    std::vector<std::uint8_t> current_;  // filled by the caller's thread
    // The writer thread's alone while it runs:
    off_t unsynced_from_ = 0;      // start of the bytes whose write-back was not started yet
    std::uint64_t unsynced_ = 0;   // and their count
    off_t reserved_to_ = 0;        // blocks are reserved up to here
    off_t reserve_end_ = 0;        // and never past here
    // The MAC thread's alone while it runs:
    crypto::ContentMac mac_;
    // Under mutex_:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Slot> queued_;
    std::vector<std::vector<std::uint8_t>> free_;
    bool stopping_ = false;
    std::optional<crypto::IoError> error_;
    std::thread writer_;
    std::thread macer_;
};

// Reads one ranged answer into the decryptor, block by block.
class BodyInto : public api::BodyReader {
public:
    BodyInto(const wire::AccessItem& item, stream::DecryptWriter& dec, std::uint64_t& offset, const Control& control)
        : item_(item), dec_(dec), offset_(offset), control_(control), start_(offset) {}

    std::expected<void, TransferError> on_head(std::uint16_t status, const api::Headers& headers) override {
        if (control_.cancelled()) return std::unexpected(cancelled_error());
        if (status == 200) {
            skip_ = start_;
            return {};
        }
        if (status == 206) {
            std::optional<std::string> range;
            for (const auto& [name, value] : headers)
                if (name == "content-range") range = value;
            if (!range || !range_starts_at(*range, start_))
                return std::unexpected(TransferError::protocol("range answer starts elsewhere"));
            return {};
        }
        return std::unexpected(TransferError::storage(status));
    }

    std::expected<void, TransferError> on_data(std::span<const std::uint8_t> data) override {
        while (!data.empty()) {
            auto block = data.first(std::min(data.size(), kReadBlock));
            data = data.subspan(block.size());
            if (auto ok = one_block(block); !ok) return ok;
            if (control_.cancelled()) return std::unexpected(cancelled_error());
        }
        return {};
    }

    bool cancelled() const override { return control_.cancelled(); }

private:
    std::expected<void, TransferError> one_block(std::span<const std::uint8_t> block) {
        if (skip_ > 0) {
            const std::uint64_t n = std::min<std::uint64_t>(skip_, block.size());
            skip_ -= n;
            block = block.subspan(static_cast<std::size_t>(n));
            if (block.empty()) return {};
        }
        if (block.size() > item_.cipher_size - std::min(offset_, item_.cipher_size))
            return std::unexpected(TransferError::protocol("object is longer than the version"));
        if (auto ok = control_.throttle(block.size()); !ok) return ok;
        if (auto ok = dec_.push(block); !ok) return std::unexpected(TransferError::from_crypto(std::move(ok.error())));
        offset_ += block.size();
        control_.report(offset_, item_.cipher_size);
        return {};
    }

    const wire::AccessItem& item_;
    stream::DecryptWriter& dec_;
    std::uint64_t& offset_;
    const Control& control_;
    std::uint64_t start_;
    std::uint64_t skip_ = 0;
};

std::expected<void, TransferError> check_key_alg(const wire::AccessItem& item) {
    if (item.key_alg != wire::kKeyAlg) return std::unexpected(TransferError::protocol("unsupported key_alg"));
    return {};
}

std::expected<std::optional<crypto::Mac>, TransferError> expected_mac(const wire::AccessItem& item) {
    if (!item.content_mac) return std::optional<crypto::Mac>();
    auto bytes = common::base64::decode(*item.content_mac);
    if (!bytes) return std::unexpected(TransferError::protocol("content_mac is not base64"));
    if (bytes->size() != 32) return std::unexpected(TransferError::protocol("content_mac has the wrong length"));
    crypto::Mac mac{};
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    return mac;
}

// The retry loop of an access request, written out as the download needs it.
template <class F>
auto with_retries(const Control& control, F&& op) -> decltype(op()) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        if (control.cancelled()) return std::unexpected(cancelled_error());
        auto r = op();
        if (r) return r;
        if (!r.error().is_transient() || attempt >= control.backoff.attempts) return r;
        if (auto ok = control.wait(control.backoff.delay(attempt)); !ok) return std::unexpected(std::move(ok.error()));
    }
}

// A fresh download address for the item after a 403.
using Refresh = std::function<std::expected<std::string, TransferError>()>;

std::expected<DownloadResult, TransferError> run(const api::Api& api, wire::AccessItem item,
                                                 const Output& output, const Control& control,
                                                 const Refresh& refresh) {
    auto mac = expected_mac(item);
    if (!mac) return std::unexpected(std::move(mac.error()));
    const auto context = item.aad ? crypto::file_context(item.aad->team_id, item.aad->node_id, item.aad->version_id)
                                  : crypto::file_context(api.team_id(), item.node_id, item.version_id);
    FileWriter out(output, item.size, crypto::ContentMac(item.file_key.derive().mac_key.span()));
    stream::DecryptWriter dec(out, item.file_key, context, stream::PlainMac::ByWriter);
    if (control.cancelled()) return std::unexpected(cancelled_error());

    std::uint64_t offset = 0;
    std::uint32_t attempt = 0;
    for (;;) {
        const std::uint64_t before = offset;
        auto got = fetch_body(api, item, dec, offset, control);
        if (got) break;
        TransferError e = std::move(got.error());
        const bool advanced = offset > before;
        if (e.kind == Kind::Storage && e.status == 403) {
            attempt = advanced ? 1 : attempt + 1;
            if (attempt >= control.backoff.attempts) return std::unexpected(std::move(e));
            auto url = refresh();
            if (!url) return std::unexpected(std::move(url.error()));
            item.url = std::move(*url);
        } else if (!e.is_transient()) {
            return std::unexpected(std::move(e));
        } else {
            attempt = advanced ? 1 : attempt + 1;
            if (attempt >= control.backoff.attempts) return std::unexpected(std::move(e));
            if (auto ok = control.wait(control.backoff.delay(attempt)); !ok) return std::unexpected(std::move(ok.error()));
        }
        if (control.cancelled()) return std::unexpected(cancelled_error());
    }

    auto summary = dec.finish(std::nullopt);
    if (!summary) return std::unexpected(TransferError::from_crypto(std::move(summary.error())));
    if (*mac && !common::ct_equal(out.finish_mac(), **mac))
        return std::unexpected(TransferError::from_crypto(crypto::CryptoError::of(crypto::CryptoError::Kind::MacMismatch)));
    if (summary->plaintext_bytes != item.size)
        return std::unexpected(TransferError::protocol("decrypted size differs from the version's"));
    if (auto ok = output.finish(); !ok) return std::unexpected(std::move(ok.error()));
    return DownloadResult{item.node_id, item.version_id, summary->plaintext_bytes};
}

}  // namespace

bool range_starts_at(std::string_view v, std::uint64_t offset) {
    for (unsigned char c : v)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    constexpr std::string_view kPrefix = "bytes ";
    if (!v.starts_with(kPrefix)) return false;
    v.remove_prefix(kPrefix.size());
    v = v.substr(0, v.find('-'));
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    return n == offset;
}

std::expected<TempFile, TransferError> TempFile::beside(const fs::path& target) {
    const fs::path name = target.filename();
    if (target.empty() || (target.has_root_path() && target.relative_path().empty()))
        return std::unexpected(TransferError::protocol("target has no folder"));
    if (name.empty() || name == "." || name == "..") return std::unexpected(TransferError::protocol("target has no name"));
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    auto random = common::random_bytes(6);
    if (!random) return std::unexpected(TransferError::io(random.error()));
    const std::string hex = common::to_hex(std::string_view(reinterpret_cast<const char*>(random->data()), 6));
    // The folder is opened once, as the caller names it; the temporary file
    // is made, renamed and removed beneath that descriptor only.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(TransferError::from_errno(errno));
    std::string temp = "." + common::utf8_lossy(name.string()) + "." + hex + std::string(kTempSuffix);
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        ::close(dir);
        return std::unexpected(TransferError::from_errno(err));
    }
    return TempFile(folder / temp, dir, std::move(temp), name.string(), fd);
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), dir_fd_(o.dir_fd_), temp_name_(std::move(o.temp_name_)),
      target_name_(std::move(o.target_name_)), fd_(o.fd_), persisted_(o.persisted_) {
    o.dir_fd_ = -1;
    o.fd_ = -1;
    o.persisted_ = true;
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!persisted_ && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::expected<void, TransferError> TempFile::sync_and_close() {
    if (fd_ < 0) return {};
    if (::fsync(fd_) != 0) return std::unexpected(TransferError::from_errno(errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(TransferError::from_errno(errno));
    return {};
}

std::expected<void, TransferError> TempFile::persist(const fs::path& target) {
    // Beside the target only: the folder is the one opened for the temporary file.
    if (target.filename() != target_name_)
        return std::unexpected(TransferError::protocol("target is not the one the download began for"));
    if (auto ok = sync_and_close(); !ok) return ok;
    if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0)
        return std::unexpected(TransferError::from_errno(errno));
    persisted_ = true;
    // The new name is on disk too.
    if (::fsync(dir_fd_) != 0) return std::unexpected(TransferError::from_errno(errno));
    return {};
}

std::expected<wire::AccessItem, TransferError> fetch_access(const api::Api& api, std::string_view version_id,
                                                            const Control& control) {
    const std::vector<std::string> ids{std::string(version_id)};
    auto answer = with_retries(control, [&] { return api.access(ids); });
    if (!answer) return std::unexpected(std::move(answer.error()));
    for (auto& item : answer->items) {
        if (item.version_id != version_id) continue;
        if (auto ok = check_key_alg(item); !ok) return std::unexpected(std::move(ok.error()));
        return std::move(item);
    }
    return std::unexpected(TransferError::of(Kind::NotFound));
}

std::expected<void, TransferError> fetch_body(const api::Api& api, const wire::AccessItem& item,
                                              stream::DecryptWriter& decryptor, std::uint64_t& offset,
                                              const Control& control) {
    if (control.cancelled()) return std::unexpected(cancelled_error());
    BodyInto reader(item, decryptor, offset, control);
    if (auto ok = api.get_stored(item.url, offset, kBodyTimeout, reader); !ok) return ok;
    if (offset < item.cipher_size) return std::unexpected(TransferError::network("connection closed early"));
    return {};
}

std::expected<DownloadResult, TransferError> download_version(const api::Api& api, std::string_view version_id,
                                                              const fs::path& target, const Control& control) {
    if (!api::is_id(version_id)) return std::unexpected(TransferError::protocol(std::string(api::kMalformedId)));
    auto item = fetch_access(api, version_id, control);
    if (!item) return std::unexpected(std::move(item.error()));
    return download_item(api, std::move(*item), target, control);
}

std::expected<DownloadResult, TransferError> download_version(const api::Api& api, std::string_view version_id,
                                                              const Output& output, const Control& control) {
    if (!api::is_id(version_id)) return std::unexpected(TransferError::protocol(std::string(api::kMalformedId)));
    auto item = fetch_access(api, version_id, control);
    if (!item) return std::unexpected(std::move(item.error()));
    const std::string id = item->version_id;
    return run(api, std::move(*item), output, control, [&]() -> std::expected<std::string, TransferError> {
        auto fresh = fetch_access(api, id, control);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        return std::move(fresh->url);
    });
}

std::expected<DownloadResult, TransferError> download_item(const api::Api& api, wire::AccessItem item,
                                                           const fs::path& target, const Control& control) {
    auto temp = TempFile::beside(target);
    if (!temp) return std::unexpected(std::move(temp.error()));
    const Output output{temp->fd(), [&] { return temp->persist(target); }};
    const std::string id = item.version_id;
    return run(api, std::move(item), output, control, [&]() -> std::expected<std::string, TransferError> {
        auto fresh = fetch_access(api, id, control);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        return std::move(fresh->url);
    });
}

std::expected<DownloadResult, TransferError> download_link(const api::Session& session, std::string_view public_id,
                                                           const fs::path& target, const Control& control) {
    auto temp = TempFile::beside(target);
    if (!temp) return std::unexpected(std::move(temp.error()));
    return download_link(session, public_id, Output{temp->fd(), [&] { return temp->persist(target); }}, control);
}

std::expected<DownloadResult, TransferError> download_link(const api::Session& session, std::string_view public_id,
                                                           const Output& output, const Control& control) {
    auto resolve = [&]() -> std::expected<wire::LinkAccess, TransferError> {
        auto link = with_retries(control, [&] { return api::link_access(session, public_id); });
        if (!link) return link;
        if (auto ok = check_key_alg(link->item); !ok) return std::unexpected(std::move(ok.error()));
        return link;
    };
    auto link = resolve();
    if (!link) return std::unexpected(std::move(link.error()));
    auto api = api::Api::create(session, link->team_id);
    if (!api) return std::unexpected(std::move(api.error()));
    const std::string version = link->item.version_id;
    return run(*api, std::move(link->item), output, control, [&]() -> std::expected<std::string, TransferError> {
        auto fresh = resolve();
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        if (fresh->item.version_id != version)
            return std::unexpected(TransferError::protocol("the shared file changed during the download"));
        return std::move(fresh->item.url);
    });
}

}  // namespace quorvy::team_files::transfer::download

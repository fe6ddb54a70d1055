#include "http_request/response_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/bounded_read.hpp"
#include "fs_guard/fs_guard.hpp"
#include "http_request/http_response.hpp"
#include "sync/db/db.hpp"

namespace quorvy::http_request {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> response_temp_dir(framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "temp" / "responses";
}

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Creates the missing folders of path, each with mode 0700.
std::expected<void, std::string> make_private_dirs(const fs::path& path) {
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
    return {};
}

std::uint64_t nanos_since_epoch() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

namespace {

struct SpoolFile {
    fs::path path;
    int fd = -1;
};

// A new response-<ns>.tmp in the folder, created 0600 and exclusively (two
// spools in the same nanosecond take the next free number).
std::expected<SpoolFile, std::string> create_response_temp(const fs::path& folder) {
    if (auto ok = make_private_dirs(folder); !ok) return std::unexpected(ok.error());
    std::uint64_t n = nanos_since_epoch();
    SpoolFile out;
    for (int attempt = 0; attempt < 1000 && out.fd < 0; ++attempt, ++n) {
        out.path = folder / ("response-" + std::to_string(n) + ".tmp");
        out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out.fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    if (out.fd < 0) return std::unexpected(os_error(EEXIST));
    return out;
}

// Writes all bytes; answers how many went out and the error that stopped it.
std::pair<std::size_t, int> write_all(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (w < 0) {
            if (errno == EINTR) continue;
            return {written, errno};
        }
        written += static_cast<std::size_t>(w);
    }
    return {written, 0};
}

std::expected<std::string, std::string> read_prefix(const fs::path& path, std::uint64_t n) {
    auto opened = fs_guard::open_regular(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW);
    if (!opened) return std::unexpected(opened.error().text);
    int fd = *opened;
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int err = r < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return out;
}

// Room reserved up front for a declared length; a length a server merely
// claims reserves at most 256 MiB.
constexpr std::uint64_t kMaxReserve = 256u * 1024 * 1024;
// What a spooled body keeps in memory between writes: one transfer buffer.
constexpr std::uint64_t kSpoolSlack = 256u * 1024;
// The most a body that cannot be spooled holds in memory.
constexpr std::uint64_t kHeldLimit = common::kMessageLimit;

}  // namespace

SpooledBody::SpooledBody(std::uint64_t inline_limit, Folder folder)
    : inline_limit_(inline_limit), folder_(std::move(folder)) {}

SpooledBody::~SpooledBody() { drop_file(); }

void SpooledBody::drop_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!file_.empty() && !kept_) ::unlink(file_.c_str());
    file_.clear();
    written_ = 0;
}

std::expected<void, std::string> SpooledBody::on_head(const ResponseHead& head) {
    drop_file();
    kept_ = false;
    tried_ = false;
    cut_ = false;
    spool_error_.reset();
    size_ = 0;
    utf8_ = {};
    bytes_.clear();
    binary_type_ = false;
    for (const auto& [name, value] : head.headers)
        if (name == "content-type") binary_type_ = binary_media_type(value);
    if (head.content_length)
        bytes_.reserve(std::min(*head.content_length, *head.content_length > inline_limit_
                                                          ? inline_limit_ + kSpoolSlack
                                                          : kMaxReserve));
    return {};
}

std::expected<void, std::string> SpooledBody::on_data(std::string_view chunk) {
    size_ += chunk.size();
    utf8_.feed(chunk);
    if (fd_ >= 0) return write_out(chunk);
    if (tried_) return hold(chunk);
    bytes_.append(chunk);
    if (size_ > inline_limit_) return start_spool();
    return {};
}

std::string SpooledBody::unheld_error() const {
    return "The response body is larger than " + std::to_string(kHeldLimit) +
           " bytes and could not be written to a temporary file: " + spool_error_.value_or("unknown error");
}

// Bytes of a body without a file, held while they fit the memory bound.
std::expected<void, std::string> SpooledBody::hold(std::string_view chunk) {
    if (!cut_ && bytes_.size() + chunk.size() <= kHeldLimit) {
        bytes_.append(chunk);
        return {};
    }
    if (!cut_) {
        cut_ = true;
        if (bytes_.size() < inline_limit_) bytes_.append(chunk.substr(0, inline_limit_ - bytes_.size()));
        bytes_.resize(std::min<std::uint64_t>(bytes_.size(), inline_limit_));
        bytes_.shrink_to_fit();
    }
    return keep_only_text();
}

std::expected<void, std::string> SpooledBody::keep_only_text() {
    if (binary_type_ || utf8_.broken()) return std::unexpected(unheld_error());
    return {};
}

std::expected<void, std::string> SpooledBody::start_spool() {
    tried_ = true;
    auto folder = folder_();
    if (!folder) {
        spool_error_ = folder.error();
        return {};
    }
    auto file = create_response_temp(*folder);
    if (!file) {
        spool_error_ = file.error();
        return {};
    }
    fd_ = file->fd;
    file_ = std::move(file->path);
    std::string held = std::move(bytes_);
    bytes_ = std::string();
    return write_out(held);
}

std::expected<void, std::string> SpooledBody::write_out(std::string_view chunk) {
    auto [written, err] = write_all(fd_, chunk);
    written_ += written;
    if (err == 0) return {};
    if (auto back = back_to_memory(os_error(err)); !back) return back;
    return hold(chunk.substr(written));
}

// Reads what went to the file back into memory and removes the file.
std::expected<void, std::string> SpooledBody::back_to_memory(std::string why) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    spool_error_ = std::move(why);
    // What went to the file comes back only as far as memory may hold it.
    const bool fits = written_ + bytes_.size() <= kHeldLimit;
    auto back = read_prefix(file_, fits ? written_ : std::min(written_, inline_limit_));
    drop_file();
    if (!back) return std::unexpected("Failed to read back a spooled response body: " + back.error());
    if (fits) {
        back.value().append(bytes_);
        bytes_ = std::move(*back);
        return {};
    }
    bytes_ = std::move(*back);
    cut_ = true;
    return keep_only_text();
}

std::expected<std::optional<fs::path>, std::string> SpooledBody::finish() {
    if (fd_ < 0) {
        if (cut_ && !utf8_.valid()) return std::unexpected(unheld_error());
        return std::optional<fs::path>{};
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        if (auto back = back_to_memory(os_error(errno)); !back) return std::unexpected(back.error());
        if (cut_ && !utf8_.valid()) return std::unexpected(unheld_error());
        return std::optional<fs::path>{};
    }
    kept_ = true;
    return std::optional<fs::path>{file_};
}

}  // namespace quorvy::http_request

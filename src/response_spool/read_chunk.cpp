/*
 * Returns one slice of a file as base64 text, along with the offset for the next call and a flag
 * that ends the loop. Both paths are resolved first and the file must lie under the folder before
 * it is opened. No state is kept between calls, so a caller passes next_offset back in until done
 * is true.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "common/base64.hpp"
#include "fs_guard/fs_guard.hpp"
#include "response_spool/response_spool.hpp"

namespace quorvy::response_spool {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Compares whole path components, so /tmp/ab is not inside /tmp/a as a text prefix would be. Both
// paths must already be canonical, since ".." is not resolved here.
bool inside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

// Closes the descriptor on every return path; -1 means nothing was opened.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Json to_json(const FileChunk& chunk) {
    return {{"data_base64", chunk.data_base64}, {"next_offset", chunk.next_offset}, {"done", chunk.done}};
}

std::expected<FileChunk, std::string> read_chunk(const fs::path& folder, const std::string& path, std::uint64_t offset,
                                                 std::uint64_t length) {
    std::error_code ec;
    fs::path file = fs::canonical(path, ec);
    if (ec) return std::unexpected("Invalid path: " + ec.message());
    fs::path dir = fs::canonical(folder, ec);
    if (ec) return std::unexpected("Temp dir unavailable: " + ec.message());
    if (!inside(file, dir)) return std::unexpected("Path is outside the allowed temp directory");

    Fd in;
    auto opened = fs_guard::open_regular(AT_FDCWD, file, O_RDONLY);
    if (!opened) return std::unexpected("Failed to open file: " + opened.error().text);
    in.fd = *opened;
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected("Failed to stat file: " + os_error(errno));
    // An offset beyond off_t skips lseek, which leaves errno unset, hence EINVAL below. Seeking
    // past the end succeeds, and the first read then returns 0.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(in.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected("Seek failed: " + os_error(offset > static_cast<std::uint64_t>(
                                                                       std::numeric_limits<off_t>::max())
                                                              ? EINVAL
                                                              : errno));

    const std::uint64_t wanted = std::min(length, kMaxChunk);
    std::vector<std::uint8_t> buf(wanted);
    std::uint64_t got = 0;
    bool hit_end = false;
    while (got < wanted) {
        ssize_t n = ::read(in.fd, buf.data() + got, wanted - got);
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so it is repeated.
            if (errno == EINTR) continue;
            return std::unexpected("Read failed: " + os_error(errno));
        }
        if (n == 0) {
            hit_end = true;
            break;
        }
        got += static_cast<std::uint64_t>(n);
    }
    buf.resize(got);
    FileChunk chunk;
    chunk.data_base64 = common::base64::encode(buf);
    chunk.next_offset = offset + got;
    // A slice that ends exactly at the file's end never sees a zero read; the size check covers
    // it: 4 MiB file, offset 2 MiB, 2 MiB read, next_offset 4 MiB, done.
    chunk.done = hit_end || length == 0 || chunk.next_offset >= static_cast<std::uint64_t>(st.st_size);
    return chunk;
}

}  // namespace quorvy::response_spool

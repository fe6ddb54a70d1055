/*
 * Wraps the POSIX and ICU steps the commands share, turning failures into error text instead of
 * exceptions. Opening goes through fs_guard::open_regular; the read and write loops then own the
 * descriptor and close it on each way out. A failed call's errno text is taken before close, which
 * may overwrite errno.
 */
#include "app_files/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::app_files::io {

std::string errno_text() { return std::strerror(errno); }

std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& file) {
    auto opened = fs_guard::open_regular(AT_FDCWD, file, O_RDONLY);
    if (!opened) {
        // Only ENOENT counts as absence; other open failures, such as a denied permission, stay
        // errors.
        if (opened.error().code == ENOENT) return std::optional<std::string>{};
        return std::unexpected(opened.error().text);
    }
    int fd = *opened;
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before any data moved, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            auto err = errno_text();
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a character of several bytes may be split between two
    // reads.
    if (!fs_guard::is_valid_utf8(out)) return std::unexpected("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(out));
}

// The old content is gone once the open succeeds, so a later failure leaves a shortened file. The
// mode matters only when the file is created.
std::expected<void, std::string> write_straight(const std::filesystem::path& file, std::string_view bytes,
                                                unsigned mode) {
    auto opened = fs_guard::open_regular(AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!opened) return std::unexpected(opened.error().text);
    int fd = *opened;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = errno_text();
            ::close(fd);
            return std::unexpected(err);
        }
        // write may take fewer bytes than offered: after 4096 of 10000, the next round offers the
        // remaining 5904.
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return std::unexpected(errno_text());
    return {};
}

// A folder that already exists is no error.
std::expected<void, std::string> create_folders(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::uint64_t modified_ms(const std::filesystem::path& entry) {
    struct stat st {};
    // lstat gives a symbolic link's own time. Times before 1970 become 0, as the unsigned cast
    // would turn them into huge values.
    if (::lstat(entry.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
    // For example, 5 s and 250000000 ns give 5000 + 250 = 5250.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Moves two byte offsets inward over whole code points: " a " ends with begin 1 and end 2. Text of
// white space alone brings begin up to end, so the second loop does not run and the result is
// empty.
std::string trim_unicode(const std::string& text) {
    auto is_space_at = [&](int32_t& i, bool forward) {
        UChar32 c = 0;
        int32_t at = i;
        auto length = static_cast<int32_t>(text.size());
        if (forward)
            U8_NEXT(text.data(), at, length, c);
        else
            U8_PREV(text.data(), 0, at, c);
        // ICU sets c negative for a malformed sequence; it counts as text and stops the trimming.
        // The caller's offset moves only on white space.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
        i = at;
        return true;
    };
    int32_t begin = 0, end = static_cast<int32_t>(text.size());
    while (begin < end && is_space_at(begin, true)) {}
    while (end > begin && is_space_at(end, false)) {}
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace quorvy::app_files::io

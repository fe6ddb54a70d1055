#include "http_request/response_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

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

std::expected<fs::path, std::string> write_response_temp(const fs::path& folder, std::string_view body) {
    if (auto ok = make_private_dirs(folder); !ok) return std::unexpected(ok.error());
    std::uint64_t n = nanos_since_epoch();
    int fd = -1;
    fs::path file;
    // Two spools in the same nanosecond take the next free number.
    for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt, ++n) {
        file = folder / ("response-" + std::to_string(n) + ".tmp");
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    if (fd < 0) return std::unexpected(os_error(EEXIST));
    std::size_t written = 0;
    while (written < body.size()) {
        ssize_t w = ::write(fd, body.data() + written, body.size() - written);
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(file.c_str());
            return std::unexpected(os_error(err));
        }
        written += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(file.c_str());
        return std::unexpected(os_error(err));
    }
    return file;
}

}  // namespace quorvy::http_request

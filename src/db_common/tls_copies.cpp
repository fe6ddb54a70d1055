/*
 * Writes private copies of TLS files into a folder that the first successful read creates and the
 * destructor removes. Later copies reuse that folder and are named by their count. The object
 * keeps only a reference to its TlsFileSource, so the source must outlive it.
 */
#include "db_common/tls_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs_guard/fs_guard.hpp"
#include "http_client/client.hpp"

namespace quorvy::db_common {

TlsFileSource tls_file_source(const std::vector<std::filesystem::path>& owned_folders,
                              const std::filesystem::path& cache) {
    // An empty cache stays empty instead of becoming the relative path "tls-copies", because an
    // empty root selects the system's temp folder.
    return {fs_guard::app_owned_roots(owned_folders), cache.empty() ? cache : cache / "tls-copies"};
}

TlsCopies::~TlsCopies() {
    // Files go first, since rmdir removes only an empty folder.
    for (const auto& file : files_) ::unlink(file.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

std::expected<std::string, std::string> TlsCopies::copy(const std::string& path) {
    auto data = http_request::read_tls_file(path, http_request::TlsFiles{source_.refused, std::nullopt});
    if (!data) return std::unexpected(data.error());
    if (folder_.empty()) {
        std::error_code ec;
        auto root = source_.private_root.empty() ? std::filesystem::temp_directory_path(ec) : source_.private_root;
        // An existing root is fine. Any other failure, such as a missing parent, tries the whole
        // chain; if that fails too, mkdtemp reports it.
        if (!source_.private_root.empty() && ::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            std::filesystem::create_directories(root, ec);
        // mkdtemp replaces the X's in place, so afterwards the string holds the real folder name.
        std::string name = (root / "tls-XXXXXX").string();
        if (!::mkdtemp(name.data())) return std::unexpected("cannot make a private TLS folder: " +
                                                           std::string(std::strerror(errno)));
        folder_ = name;
    }
    auto file = folder_ / std::to_string(files_.size());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot write a private TLS copy: " + std::string(std::strerror(errno)));
    // Recorded before the first write, so that a half-written copy is removed as well.
    files_.push_back(file);
    std::size_t done = 0;
    while (done < data->size()) {
        const auto n = ::write(fd, data->data() + done, data->size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as EIO instead of looping
        // forever.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected("cannot write a private TLS copy: " + std::string(std::strerror(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return file.string();
}

}  // namespace quorvy::db_common

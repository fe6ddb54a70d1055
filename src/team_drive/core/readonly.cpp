#include "team_drive/core/readonly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvy::team_drive::readonly {

void make_writable(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0) return;
    // Through a descriptor opened without following a link, so that a link
    // swapped in meanwhile never has its target changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat again {};
        if (::fstat(fd, &again) == 0 && S_ISREG(again.st_mode)) (void)::fchmod(fd, (again.st_mode & 07777) | S_IWUSR);
        ::close(fd);
        return;
    }
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || !S_ISREG(again.st_mode)) return;
    (void)::chmod(path.c_str(), (again.st_mode & 07777) | S_IWUSR);
}

}  // namespace quorvy::team_drive::readonly

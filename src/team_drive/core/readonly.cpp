#include "team_drive/core/readonly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "team_drive/core/local_ops.hpp"

namespace quorvy::team_drive::readonly {

void make_writable(const std::filesystem::path& root, std::string_view rel) {
    // An O_PATH descriptor of the entry itself (a link opens as the link):
    // its mode changes through the descriptor's own name, which needs no
    // read permission and leads nowhere else.
    auto fd = local_ops::open_under(root, rel, O_PATH);
    if (!fd) return;
    struct stat st {};
    if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(*fd);
        (void)::chmod(self.c_str(), (st.st_mode & 07777) | S_IWUSR);
    }
    ::close(*fd);
}

}  // namespace quorvy::team_drive::readonly

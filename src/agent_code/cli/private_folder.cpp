/*
 * Creates or reuses a named directory and checks what is really there before handing out its path.
 */
#include "agent_code/cli/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/db/db.hpp"

namespace quorvy::agent_code {

Result<std::filesystem::path> private_folder(const framework::AppHandle& app, std::string_view name) {
    auto local = sync::app_local_data_dir(app);
    if (!local) return std::unexpected(local.error());
    std::error_code ec;
    std::filesystem::create_directories(*local, ec);
    if (ec) return std::unexpected(ec.message());
    const std::filesystem::path dir = *local / name;
    // An existing entry is no error here; the checks below decide whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the directory test even if it leads to
    // a directory.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(dir.string() + " is not a folder of this user");
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return dir;
}

}  // namespace quorvy::agent_code

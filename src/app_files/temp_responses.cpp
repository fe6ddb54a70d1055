/*
 * Deletes a temporary response file once fs_guard::temp_file_to_delete has judged its path against
 * the account's response folder; it may refuse, or find nothing to delete.
 */
#include <unistd.h>

#include "app_files/app_files.hpp"
#include "common/local_path.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::app_files {

Result<void> delete_temp_file(App app, const common::LocalPath& path) {
    auto temp = response_temp_dir(*app);
    if (!temp) return std::unexpected(temp.error());
    auto target = fs_guard::temp_file_to_delete(path, *temp);
    if (!target) return std::unexpected(target.error());
    if (*target) ::unlink((*target)->c_str());  // gone meanwhile or not removable: still done
    return {};
}

}  // namespace quorvy::app_files

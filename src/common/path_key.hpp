#pragma once
// Whether an argument's key names a file or folder by its shape: a path,
// folder, file or a list of them, a location, source, destination, root or
// working folder, and not one on a server. The command tables and the plug-in
// router find the path arguments they must see declared with it.
#include <string_view>

namespace quorvy::common {

constexpr bool local_path_key(std::string_view key) {
    if (key.starts_with("remote")) return false;
    for (std::string_view tail :
         {"path", "Path", "paths", "Paths", "dir", "Dir", "dirs", "Dirs", "folder", "Folder", "folders", "Folders",
          "file", "File", "files", "Files", "fileList", "FileList", "location", "Location", "dest", "Dest",
          "destination", "Destination", "source", "Source", "sources", "Sources", "root", "Root", "roots", "Roots",
          "cwd", "Cwd"})
        if (key.ends_with(tail)) return true;
    return false;
}

}  // namespace quorvy::common

#pragma once
// The tray icon's image files. The indicator takes an image by file name, so
// each image is a file in a folder kept open since it was chosen.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework::gtk {

// The file of the tray's serial-th image: a new name for each image, as
// indicator hosts keep images by name. A "/" of the tray id becomes "_", so
// the name stays one file in the folder.
std::string tray_image_name(const std::string& tray_id, unsigned serial);

// Writes the bytes whole as name beneath the folder's descriptor (a temporary
// file, flushed, renamed) while the folder's path still leads to that folder;
// ESTALE or ELOOP, with nothing written, when it no longer does. Gives the
// folder's path joined with the name, for the indicator.
std::expected<std::filesystem::path, fs_guard::OsError> write_tray_image(const fs_guard::ReadFile& folder,
                                                                         const std::string& name,
                                                                         std::string_view bytes);

}  // namespace quorvy::framework::gtk

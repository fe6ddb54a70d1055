/*
 * Turns a tray id and a serial into a file name, then writes image bytes under that name in a
 * folder already held open, where the first failing step ends the write and returns its error.
 */
#include "framework/gtk/tray_image.hpp"

#include <algorithm>

namespace quorvy::framework::gtk {

std::string tray_image_name(const std::string& tray_id, unsigned serial) {
    std::string name = tray_id;
    std::replace(name.begin(), name.end(), '/', '_');
    // A C path call would end the name at a NUL byte.
    std::replace(name.begin(), name.end(), '\0', '_');
    // For "a/b", serial 3 gives "a_b-3.png" and serial 0 gives "a_b.png".
    if (serial) name += "-" + std::to_string(serial);
    return name + ".png";
}

std::expected<std::filesystem::path, fs_guard::OsError> write_tray_image(const fs_guard::ReadFile& folder,
                                                                         const std::string& name,
                                                                         std::string_view bytes) {
    if (auto here = folder.still_at_path(); !here) return std::unexpected(here.error());
    const auto shown = folder.path() / name;
    auto file = fs_guard::NewFile::create_at(folder.fd(), name, shown);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write_all(bytes); !written) return std::unexpected(written.error());
    if (auto done = file->commit(); !done) return std::unexpected(done.error());
    return shown;
}

}  // namespace quorvy::framework::gtk

/*
 * Decides whether a path counts as runnable, first by name, then by mode. A lowercased extension
 * found in the fixed list settles it before the stat, so a missing setup.EXE still counts. Any
 * other path must be a regular file with an execute bit.
 */
#include <algorithm>
#include <array>
#include <sys/stat.h>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
// Entries must be lowercase, since the lookup lowercases only the path's extension.
constexpr std::array<std::string_view, 71> kExecutableExtensions = {
    "exe", "com", "bat", "cmd", "msi", "msp", "msix", "appx", "appinstaller", "scr", "pif", "cpl",
    "lnk", "url", "hta", "js", "jse", "vbs", "vbe", "wsf", "wsh", "ps1", "psm1", "psd1",
    "reg", "inf", "jar", "application", "appref-ms", "gadget", "msc", "scf", "dll", "sys", "sh", "bash",
    "zsh", "command", "tool", "app", "pkg", "dmg", "run", "bin", "desktop", "appimage", "deb", "rpm",
    "py", "pyw", "pl", "rb", "workflow", "terminal", "chm", "settingcontent-ms", "library-ms", "xll",
    "ps1xml", "ps2xml", "psc1", "msh", "msh1", "msh2", "mshxml", "msh1xml", "msh2xml", "iso", "img",
    "vhd", "vhdx",
};

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

bool is_executable_file(const Path& path) {
    auto name = file_name_of(path);
    auto ext = name ? extension_of(*name) : std::nullopt;
    if (ext && is_valid_utf8(*ext) &&
        std::ranges::find(kExecutableExtensions, ascii_lower(*ext)) != kExecutableExtensions.end())
        return true;
    struct stat st {};
    // stat follows symlinks, so the target's mode decides; 0744 passes, 0644 does not, and a
    // failed stat gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace quorvy::fs_guard

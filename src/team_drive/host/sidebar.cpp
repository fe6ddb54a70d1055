/*
 * Keeps one labelled line in the GTK bookmarks file in step with the drive settings. The first
 * half picks the folder that line points at and derives the file's place from the app's
 * configuration folder. The second half reads the file, works out the new text in memory and
 * writes only when it differs. Other places keep their order, while the drive's line goes to the
 * end; no chosen folder means the line is removed.
 */
#include "team_drive/host/sidebar.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mcp/server/settings.hpp"
#include "team_drive/host/layout.hpp"
#include "team_drive/host/place.hpp"

namespace quorvy::team_drive::sidebar {

namespace fs = std::filesystem;

namespace {
auto log() { return common::logger("quorvy::team_drive::sidebar"); }
}  // namespace

std::optional<fs::path> chosen_folder(const settings::DriveSettings& settings, const fs::path& home) {
    std::vector<fs::path> roots;
    for (const auto& [id, team] : settings.teams)
        if (team.enabled && team.root) roots.push_back(*team.root);
    if (roots.empty()) return std::nullopt;
    const auto drive = layout::drive_dir(home);
    // One enabled root at /data/work gives /data/work itself. Two enabled roots give the drive
    // folder, even when both lie outside it, since a single bookmark can't point at both.
    if (roots.size() == 1 && !place::starts_with(roots[0], drive)) return roots[0];
    return drive;
}

void sync(framework::AppHandle& app, const settings::DriveSettings& settings, const std::optional<fs::path>& home) {
    if (!home) return;
    // The resolver's configuration folder is <XDG configuration home>/<identifier>.
    const auto& app_config = app.paths().app_config;
    // The parent stands for the configuration home: /home/u/.config/app leads to
    // /home/u/.config/gtk-3.0/bookmarks. Without a parent there is no such place, so nothing is
    // touched.
    if (app_config.empty() || !app_config.has_parent_path()) return;
    auto written = sidebar_gtk::sync(app_config.parent_path() / "gtk-3.0" / "bookmarks", chosen_folder(settings, *home));
    if (!written) log()->warn("team drive: GTK bookmark not updated: {}", written.error());
}

}  // namespace quorvy::team_drive::sidebar

namespace quorvy::team_drive::sidebar_gtk {

namespace fs = std::filesystem;

namespace {

// Works on single bytes, so each byte of a multi-byte UTF-8 character is encoded. Space has to be
// here because is_drive_line takes the first space as the end of the URL.
bool encoded_in_path(unsigned char c) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (c) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%': case '\\':
            return true;
        default:
            return false;
    }
}

// The views point into text, which must outlive them. A final newline adds no empty last line, but
// inner ones stay: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        auto end = nl == std::string_view::npos ? text.size() : nl;
        auto line = text.substr(at, end - at);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

// Only the label counts, not the URL, so a line for an earlier folder is found too. A line with
// the same URL under another label is left to the user.
bool is_drive_line(std::string_view line) {
    auto space = line.find(' ');
    return space != std::string_view::npos && line.substr(space + 1) == sidebar::kLabel;
}

}  // namespace

std::string folder_url(const fs::path& folder) {
    std::string path = folder.native();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!folder.is_absolute()) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        return "file://" + path;
    }
    std::string out = "file://";
    static const char* hex = "0123456789ABCDEF";
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; "é" (C3 A9) becomes
    // %C3%A9.
    for (unsigned char c : path) {
        if (encoded_in_path(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    while (out.size() > 7 && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> rewritten(std::string_view old, const std::optional<fs::path>& folder) {
    bool had_drive = false;
    std::vector<std::string> kept;
    for (auto line : lines_of(old)) {
        if (is_drive_line(line))
            had_drive = true;
        else
            kept.emplace_back(line);
    }
    // With nothing to remove, the file stays byte for byte as it is, even with CRLF line ends or
    // no final newline.
    if (!folder && !had_drive) return std::nullopt;
    if (folder) kept.push_back(folder_url(*folder) + " " + std::string(sidebar::kLabel));
    std::string text;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) text += '\n';
        text += kept[i];
    }
    if (!text.empty()) text += '\n';
    if (text == old) return std::nullopt;
    return text;
}

std::expected<bool, std::string> sync(const fs::path& bookmarks, const std::optional<fs::path>& folder) {
    // A rewrite cut short left our fixed temporary name in the user's folder:
    // gone at every start, whether or not the file is rewritten.
    (void)common::sweep_leftovers(bookmarks.parent_path(), {bookmarks.filename().string() + ".json.tmp"}, false);
    std::string old;
    std::error_code ec;
    // The first test doesn't follow links, so a dangling symlink counts as present and goes to the
    // read below instead of passing for a missing file.
    const bool present = fs::exists(fs::symlink_status(bookmarks, ec)) || fs::exists(bookmarks, ec);
    if (!present) {
        if (!folder) return false;
    } else {
        // At most 16 MiB: the desktop's bookmarks, a line per place.
        auto text = fs_guard::read_regular_file(bookmarks, std::uint64_t{16} << 20);
        // A failed read must end here: going on with an empty text would replace the user's other
        // bookmarks with the drive's line alone.
        if (!text) return std::unexpected(bookmarks.string() + ": " + text.error().text);
        old = std::move(*text);
        if (!common::is_valid_utf8(old)) return std::unexpected(bookmarks.string() + ": stream did not contain valid UTF-8");
    }
    auto text = rewritten(old, folder);
    if (!text) return false;
    // Success clears ec, so an error left by the existence tests above can't be taken for a
    // failure here.
    fs::create_directories(bookmarks.parent_path(), ec);
    if (ec) return std::unexpected(bookmarks.parent_path().string() + ": " + ec.message());
    if (auto w = mcp::settings::write_atomic(bookmarks, *text); !w) return std::unexpected(w.error());
    return true;
}

}  // namespace quorvy::team_drive::sidebar_gtk

// The local file pane: listing, folder creation inside a chosen root, text
// reads and saves, opening and revealing files, and the path guards that
// uploads and downloads share.
#include "common/local_path.hpp"
#include "ftp/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"
#include "external_editors/external_editors.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/ftp.hpp"
#include "ftp/tasks.hpp"

namespace quorvy::ftp {
namespace {

// Resolves every link and dot component. The whole path has to exist, which is why callers that
// are about to create something resolve its parent or an ancestor instead.
std::expected<Path, std::string> real_path(const Path& path) {
    char out[PATH_MAX];
    if (!::realpath(path.c_str(), out)) return std::unexpected(std::string(std::strerror(errno)));
    return Path(out);
}

// Gives nothing for "/" and for a bare name such as "a", while "/a" gives "/". The upward walk in
// contained_mkdir relies on that to end.
std::optional<Path> parent_of(const Path& path) {
    if (!path.has_relative_path()) return std::nullopt;
    Path parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// Compares whole components, so "a..b" passes and "a/../b" does not.
bool has_dotdot(const Path& path) {
    for (const auto& c : path)
        if (c == "..") return true;
    return false;
}

// Follows links, so a link whose target is gone counts as absent.
bool exists_followed(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The mask drops the file type and the set-id and sticky bits: 0100755 and 04755 both give "755".
std::string octal3(mode_t mode) {
    char out[8];
    std::snprintf(out, sizeof out, "%03o", static_cast<unsigned>(mode & 0777));
    return out;
}

// Fractions of a second are dropped, so times compare in whole seconds.
std::optional<std::uint64_t> seconds_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// 50 * 1024 * 1024 bytes, shared by reading and saving text. A file of exactly this size still
// passes.
constexpr std::uint64_t kTextLimit = 52428800;

}  // namespace

std::string path_string(const Path& path) { return common::utf8_lossy(path.native()); }

std::vector<Path> owned_roots(framework::AppHandle& app) {
    return fs_guard::app_owned_roots(app.paths().owned_folders());
}

std::expected<Path, std::string> resolve_outside_app_data(const std::string& path, const std::vector<Path>& roots) {
    return fs_guard::resolve_existing_outside(Path(path), roots);
}

std::expected<void, std::string> contain_download_path(const std::string& local_path,
                                                       const std::optional<std::string>& local_dir) {
    const Path path(local_path);
    if (has_dotdot(path)) return std::unexpected(std::string("download path must not contain \"..\""));
    // Without a chosen folder there is nothing to contain the path in, so the ".." test is the
    // only one made.
    if (!local_dir || local_dir->empty()) return {};
    auto dir = real_path(*local_dir);
    if (!dir) return std::unexpected("cannot resolve download directory " + *local_dir + ": " + dir.error());
    // The parent is resolved and not the path itself, since the file to download may not exist
    // yet. The parent has to exist already.
    auto parent = parent_of(path);
    if (!parent) return std::unexpected(std::string("download path has no parent directory"));
    auto real_parent = real_path(*parent);
    if (!real_parent)
        return std::unexpected("cannot resolve download directory " + path_string(*parent) + ": " + real_parent.error());
    // Both sides are resolved by now, so a link counts as the place it leads to. With /home/u/dl
    // chosen and "out" in it a link to /etc, the path /home/u/dl/out/x has the real parent /etc
    // and is refused.
    if (!fs_guard::path_within(*real_parent, *dir))
        return std::unexpected("download destination " + local_path + " is outside the selected local folder");
    return {};
}

// Nothing is returned both for a file that cannot be read by stat and for a time before 1970.
std::optional<std::uint64_t> local_mtime(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return seconds_of(st);
}

// Creates a folder and its missing parents inside root: the nearest existing ancestor is checked
// first, then the finished folder once more.
std::expected<void, std::string> contained_mkdir(const std::string& path_text, const std::string& root) {
    const Path path(path_text);
    if (has_dotdot(path)) return std::unexpected(std::string("folder path must not contain \"..\""));
    // Trimming serves only this test for a blank root; the root is resolved exactly as given.
    if (common::trim(root).empty())
        return std::unexpected(std::string("a folder download needs the selected local folder"));
    auto real_root = real_path(root);
    if (!real_root) return std::unexpected("cannot resolve the local folder " + root + ": " + real_root.error());
    // Climbs to the deepest part that exists. For /d/a/b/c with only /d/a on disk it stops at
    // /d/a. The missing rest holds no "..", refused above, so it cannot lead back out of that
    // ancestor.
    std::optional<Path> ancestor = path;
    while (ancestor && !exists_followed(*ancestor)) ancestor = parent_of(*ancestor);
    if (!ancestor) return std::unexpected(path_text + " has no existing parent");
    auto real_ancestor = real_path(*ancestor);
    if (!real_ancestor)
        return std::unexpected("cannot resolve " + path_string(*ancestor) + ": " + real_ancestor.error());
    // Checked before anything is created, so a path outside root is refused without leaving
    // folders behind.
    if (!fs_guard::path_within(*real_ancestor, *real_root))
        return std::unexpected(path_text + " is outside the selected local folder");
    std::error_code ec;
    // A folder that is already there is no error, so asking twice succeeds.
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected("cannot create " + path_text + ": " + ec.message());
    // Resolved again because the tree may have changed between the check and the creation.
    auto made = real_path(path);
    if (!made) return std::unexpected("cannot resolve " + path_text + ": " + made.error());
    if (!fs_guard::path_within(*made, *real_root))
        return std::unexpected(path_text + " resolved outside the selected local folder");
    return {};
}

// Gives path relative to base with "/" between the parts, or nothing when path is not below base.
// Base "/a/b/" and path "/a/b/c/./d" give "c/d".
std::optional<std::string> entry_name(const Path& base, const Path& path) {
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        // Has to come before the comparison: "/a/b/" iterates with an empty last component that
        // "/a/b/c" has no match for.
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing "/" of base
        // Matching by component keeps "/a/bc" from counting as lying under "/a/b".
        if (p == path.end() || *b != *p) return std::nullopt;
    }
    std::string out;
    for (; p != path.end(); ++p) {
        // Dot components are dropped, not resolved, so none of them ends up in the name.
        if (p->empty() || *p == "." || *p == ".." || *p == "/") continue;
        if (!out.empty()) out += '/';
        out += common::utf8_lossy(p->native());
    }
    // Nothing left means path is base itself, which has no name below it.
    if (out.empty()) return std::nullopt;
    return out;
}

// Opens the folder that holds the path, not the path itself.
std::expected<void, std::string> reveal_file(framework::AppHandle& app, const std::string& path) {
    auto parent = parent_of(Path(path));
    if (!parent) return std::unexpected(path + " has no parent folder");
    if (auto opened = app.open_external(external_editors::file_url(*parent)); !opened)
        return std::unexpected("could not open the file location: " + opened.error());
    return {};
}

// ---- commands --------------------------------------------------------------

Answer ftp_local_list(framework::AppHandle* app, std::optional<common::LocalPath> path) {
    std::string folder;
    // A missing or blank path leaves folder empty, which the work below reads as the home folder.
    if (path && !common::trim(*path).empty()) folder = std::string(common::trim(*path));
    // Home is copied here so that the lambda does not need app.
    const Path home = app->paths().home;
    return blocking(app, "local list", [folder, home]() -> Answer {
        Path dir = folder;
        if (folder.empty()) {
            if (home.empty()) return std::unexpected(std::string("home dir unavailable: no home folder is set"));
            dir = home;
        }
        // A path that cannot be resolved is kept as it was given, and opendir then reports the
        // error.
        if (auto real = real_path(dir)) dir = *real;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return std::unexpected("cannot list " + path_string(dir) + ": " + std::strerror(errno));
        std::vector<FtpEntry> entries;
        std::size_t seen = 0;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            // Refused as a remote folder this large is, before its entries cost their records.
            if (++seen > kMaxListingEntries) {
                ::closedir(d);
                return std::unexpected("cannot list " + path_string(dir) + ": " + listing_too_long());
            }
            const Path full = dir / std::string(name);
            struct stat st {};
            // An entry that vanished since readdir named it is left out; the rest of the listing
            // goes on.
            if (::lstat(full.c_str(), &st) != 0) continue;
            FtpEntry entry;
            // Has to be read before st is replaced by the target's, which would no longer say that
            // this is a link.
            entry.is_symlink = S_ISLNK(st.st_mode);
            if (entry.is_symlink) {
                struct stat target {};
                // A link shows its target's type, size, time and permissions, so a link to a
                // folder sorts among the folders. A link whose target is missing keeps its own.
                if (::stat(full.c_str(), &target) == 0) st = target;
            }
            entry.name = common::utf8_lossy(name);
            entry.path = path_string(full);
            entry.is_dir = S_ISDIR(st.st_mode);
            entry.size = static_cast<std::uint64_t>(st.st_size);
            entry.mtime = seconds_of(st);
            entry.permissions = octal3(st.st_mode);
            entries.push_back(std::move(entry));
        }
        ::closedir(d);
        sort_listing(entries);
        Json list = Json::array();
        for (const auto& e : entries) list.push_back(to_json(e));
        Json out = Json::object();
        // The resolved folder is sent back, so the caller learns where a blank path or a link led.
        out["path"] = path_string(dir);
        out["entries"] = std::move(list);
        return out;
    });
}

Answer ftp_local_mkdir(framework::AppHandle* app, common::LocalPath path, common::LocalPath root) {
    return blocking(app, "local mkdir", [path, root]() -> Answer {
        if (auto made = contained_mkdir(path, root); !made) return std::unexpected(made.error());
        return Json(nullptr);
    });
}

Answer ftp_local_read_text(framework::AppHandle* app, common::LocalPath path) {
    // The roots are worked out before the lambda is built and copied into it, so it does not touch
    // app.
    auto roots = owned_roots(*app);
    return blocking(app, "local read", [path, roots]() -> Answer {
        fs_guard::OsError unreadable;
        auto file = fs_guard::ReadFile::open(Path(path), roots, &unreadable);
        // A non-zero code means the system gave an error, which is worded as a failed read;
        // otherwise the refusal's own text goes out unchanged.
        if (!file && unreadable.code != 0) return std::unexpected("read " + path + " failed: " + unreadable.text);
        if (!file) return std::unexpected(file.error());
        if (!file->is_regular()) return std::unexpected(path + " is not a file");
        // Judged by the opened file's size first, so a file known to be too large is not read at
        // all.
        if (static_cast<std::uint64_t>(file->stat().st_size) > kTextLimit)
            return std::unexpected("too_large: " + path + " is " + std::to_string(file->stat().st_size) + " bytes");
        auto bytes = file->read_all(kTextLimit);
        // The limit is applied again while reading, because the file can grow after its size was
        // taken.
        if (!bytes && bytes.error().code == EFBIG)
            return std::unexpected("too_large: " + path + " is over " + std::to_string(kTextLimit) + " bytes");
        if (!bytes) return std::unexpected("read " + path + " failed: " + bytes.error().text);
        if (!common::is_valid_utf8(*bytes)) return std::unexpected("not_text: " + path + " is not a UTF-8 text file");
        // Has to be taken before the text is moved: the braces below evaluate from left to right,
        // so the text would be gone by the time the size is read.
        const std::uint64_t size = bytes->size();
        struct stat st {};
        // Asked of the descriptor, so the time belongs to the file that was read even if its name
        // now leads to another. A failure here costs only the time, not the text.
        const auto mtime = ::fstat(file->fd(), &st) == 0 ? seconds_of(st) : std::nullopt;
        return to_json(FtpTextFile{std::move(*bytes), mtime, size});
    });
}

Answer ftp_local_write_text(framework::AppHandle* app, common::LocalPath path, std::string content,
                            std::optional<std::int64_t> expected_mtime) {
    auto roots = owned_roots(*app);
    return blocking(app, "local write", [path, content = std::move(content), expected_mtime, roots]() -> Answer {
        auto real = resolve_outside_app_data(path, roots);
        if (!real) return std::unexpected(real.error());
        struct stat st {};
        // Saves only over a regular file that exists; this command does not create new ones.
        if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(path + " is not a file");
        // The same limit as for reading, as a larger file could not be opened here again.
        if (content.size() > kTextLimit)
            return std::unexpected("too_large: the buffer is " + std::to_string(content.size()) + " bytes");
        const auto current = local_mtime(*real);
        // The save is refused when the file's time differs from the one the caller expects:
        // 1700000000 expected and 1700000005 on disk is a conflict. The sign is tested first
        // because a cast of -1 would wrap to a huge value. With either time unknown the save goes
        // ahead.
        if (current && expected_mtime && (*expected_mtime < 0 || static_cast<std::uint64_t>(*expected_mtime) != *current))
            return std::unexpected(std::string(kRemoteChanged));
        // Written beside the file, beneath the folder checked, and renamed over
        // it, so a failed save never leaves the file half written.
        auto file = fs_guard::NewFile::create(*real, roots);
        if (!file) return std::unexpected(file.error());
        auto written = file->write_all(content);
        // The new file's time, by its descriptor: the rename keeps it.
        struct stat now {};
        // Taken before the commit and only after a full write. If it fails the save still counts,
        // and mtime is sent as null.
        const bool stamped = written && ::fstat(file->fd(), &now) == 0;
        // Commits only what was written whole; one result carries the error of either step to the
        // check below.
        if (written) written = file->commit();
        if (!written) return std::unexpected("write " + path + " failed: " + written.error().text);
        Json out = Json::object();
        const auto after = stamped ? seconds_of(now) : std::nullopt;
        out["mtime"] = after ? Json(*after) : Json(nullptr);
        // An earlier write of the file cut short, and what became of its old text.
        if (!file->notes().empty()) out["notes"] = file->notes();
        return out;
    });
}

Answer ftp_local_open(framework::AppHandle* app, common::LocalPath path) {
    const auto roots = owned_roots(*app);
    auto real = resolve_outside_app_data(path, roots);
    if (!real) return std::unexpected(real.error());
    // Opened as a handle beneath the folders checked (the program opens the
    // file itself); it gets the file's own name once that name is seen to
    // lead to this very file.
    auto file = fs_guard::ReadFile::open(*real, roots, nullptr, fs_guard::ReadFile::Access::Handle);
    if (!file) return std::unexpected(file.error());
    if (!file->is_regular()) return std::unexpected(path + " is not a file");
    // Any one execute bit is enough: 0744 & 0111 is 0100. Such a file is shown in its folder, not
    // opened, so that asking to open it does not run it.
    if (fs_guard::is_executable_file(file->path()) || (file->stat().st_mode & 0111) != 0) {
        if (auto shown = reveal_file(*app, path_string(file->path())); !shown) return std::unexpected(shown.error());
        return Json(nullptr);
    }
    // Left until just before the name is handed over, because every step in between is time in
    // which the name could come to lead elsewhere.
    if (auto same = file->still_at_path(); !same) return std::unexpected("cannot resolve " + path + ": " + same.error().text);
    if (auto opened = app->open_external(external_editors::file_url(file->path())); !opened)
        return std::unexpected("could not open " + path + ": " + opened.error());
    return Json(nullptr);
}

Answer ftp_local_reveal(framework::AppHandle* app, common::LocalPath path) {
    auto real = real_path(path);
    if (!real) return std::unexpected("cannot resolve " + path + ": " + real.error());
    struct stat st {};
    // A folder is opened itself, while a file is shown by opening its parent. If stat fails, the
    // path is treated as a file.
    if (::stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (auto opened = app->open_external(external_editors::file_url(*real)); !opened)
            return std::unexpected("could not open " + path + ": " + opened.error());
        return Json(nullptr);
    }
    if (auto shown = reveal_file(*app, path_string(*real)); !shown) return std::unexpected(shown.error());
    return Json(nullptr);
}

Answer ftp_local_export(framework::AppHandle* app, std::vector<common::LocalPath> sources, common::LocalPath dest) {
    auto roots = owned_roots(*app);
    return blocking(app, "export", [sources = std::move(sources), dest, roots]() -> Answer {
        // Every source is opened before the archive is begun, so one that is refused or unreadable
        // ends the export first. The open files are handed on, not their names.
        std::vector<fs_guard::ReadFile> opened;
        for (const auto& s : sources) {
            fs_guard::OsError unreadable;
            auto file = fs_guard::ReadFile::open(Path(s), roots, &unreadable);
            if (!file && unreadable.code != 0) {
                // Checked, but not openable: worded as the walk words it.
                auto canonical = resolve_outside_app_data(s, roots);
                // Shows the resolved path if there is one, and otherwise the path as given.
                const std::string shown = canonical ? path_string(*canonical) : s.str();
                struct stat st {};
                const bool folder = canonical && ::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                return std::unexpected((folder ? "cannot read " : "cannot open ") + shown + ": " + unreadable.text);
            }
            if (!file) return std::unexpected(file.error());
            opened.push_back(std::move(*file));
        }
        // The archive may not exist yet, so its folder is what gets checked against the app's own
        // folders.
        auto parent = parent_of(Path(dest));
        if (!parent) return std::unexpected(dest + " has no folder");
        if (auto folder = resolve_outside_app_data(path_string(*parent), roots); !folder)
            return std::unexpected(folder.error());
        auto summary = export_archive(opened, dest, roots);
        if (!summary) return std::unexpected(summary.error());
        Json out = Json::object();
        out["files"] = summary->files;
        out["bytes"] = summary->bytes;
        return out;
    });
}

}  // namespace quorvy::ftp

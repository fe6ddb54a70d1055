// The file plug-in: every path argument goes through the file scopes.
// Each checked path is opened without following links (the check resolved
// them all), so a name swapped for a link after the check cannot lead the
// command out of its scope.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/plugins/plugins.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework::plugins {

namespace {
namespace fs = std::filesystem;

// Turns an app's file calls into system calls on paths that passed the file scopes. A path command
// starts with checked_path, which validates the arguments, joins a base folder if one is named and
// returns the resolved path; the command body then works on that path and, apart from fs|exists,
// reaches it through fs_guard. Whole-file writes go through write_all, which builds a new file and
// commits it over the old name, while appends add to the file in place. fs|open leaves a
// FileResource with the router and answers its id, and fs|write later finds the descriptor by that
// id alone, without a path.
json options_of(const PluginCall& call) {
    const auto& args = call.request().args;
    if (!args.is_object()) return json::object();
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : json::object();
}

// A missing key, a null and a value of another type all give the fallback. Path commands have been
// through check_options first, so by then only a missing or null flag can get here without being a
// boolean.
bool option(const json& options, const char* key, bool fallback = false) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The caller passes err in, because building the message or closing a descriptor may change errno
// before it is read.
std::string io_error(const std::string& what, const fs::path& path, int err) {
    return "failed to " + what + " " + path.string() + ": " + std::strerror(err);
}

// The bytes arrive as a JSON array of numbers and leave as a std::string, so that write_all and
// append_all can take text and binary data alike. Zero bytes survive, since the length comes from
// the iterators.
common::Result<std::string> bytes_arg(PluginCall& call, ArgKey<std::vector<std::uint8_t>> key) {
    auto data = call.arg<std::vector<std::uint8_t>>(key);
    if (!data) return std::unexpected(data.error());
    return std::string(data->begin(), data->end());
}

// The loop variable is unsigned so that a byte above 127 stays positive: 0xFF becomes 255, where a
// signed char would give -1.
json bytes_json(const std::string& bytes) {
    json out = json::array();
    for (unsigned char c : bytes) out.push_back(c);
    return out;
}

std::expected<std::string, std::string> read_all(const fs::path& path) {
    auto bytes = fs_guard::read_file_without_links(path);
    if (bytes) return std::move(*bytes);
    // A folder, a FIFO or a device opens and is refused at the read.
    const int code = bytes.error().code;
    // The code only picks the verb of the message: EISDIR gives "failed to read file", ENOENT
    // gives "failed to open file". The error text itself is passed on unchanged.
    const bool opened = code == EISDIR || code == EINVAL || code == EIO;
    return std::unexpected("failed to " + std::string(opened ? "read" : "open") + " file at path: " + path.string() +
                           ": " + bytes.error().text);
}

// Adds to the file in place, so a failure halfway leaves the bytes already written, unlike the
// replacement that write_all makes. Empty data skips the loop but still creates a missing file
// when the flags allow it.
std::expected<void, std::string> append_all(const fs::path& path, const std::string& data, const json& options) {
    // A write of the file cut short is settled first: the bytes go after the text it settles on.
    if (auto parent = fs_guard::open_parent_without_links(path); parent)
        if (auto settled = fs_guard::settle_before_reading(parent->fd(), parent->name()); !settled)
            return std::unexpected(io_error("write to file at path:", path, settled.error().code));
    int flags = O_WRONLY | O_APPEND;
    // createNew wins over create, and O_EXCL makes an existing file an error. With neither option
    // given, a missing file is created; only an explicit create of false demands that it exists.
    if (option(options, "createNew"))
        flags |= O_CREAT | O_EXCL;
    else if (option(options, "create", true))
        flags |= O_CREAT;
    auto opened = fs_guard::open_regular_without_links(path, flags, 0644);
    if (!opened)
        return std::unexpected("failed to open file at path: " + path.string() + ": " + opened.error().text);
    const int fd = *opened;
    std::size_t done = 0;
    // A write may take fewer bytes than it was given, so the loop goes on from where it stopped:
    // of 10 bytes with 4 taken, the next call offers 6 from offset 4.
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // A signal that arrived before anything was written is no failure; the same bytes are
            // offered again.
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(io_error("write to file at path:", path, err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

// The whole file or, when the write fails, the old one: a new file beneath
// the folder opened without links, renamed over the name. Answers what the
// write found of an earlier write of the file cut short (its old text put
// beside it).
std::expected<std::vector<std::string>, std::string> write_all(const fs::path& path, const std::string& data,
                                                               const json& options) {
    // An append cannot go through a replacement file, so it branches off before the name is looked
    // at. It answers an empty list of notes.
    if (option(options, "append")) {
        if (auto r = append_all(path, data, options); !r) return std::unexpected(r.error());
        return {};
    }
    const bool create_new = option(options, "createNew");
    const auto open_failed = [&](const std::string& why) -> std::expected<std::vector<std::string>, std::string> {
        return std::unexpected("failed to open file at path: " + path.string() + ": " + why);
    };
    // This handle stays open until the function returns: the lookup of the name and the creation
    // of the new file both work relative to the same folder, even if that folder is renamed in
    // between.
    auto parent = fs_guard::open_parent_without_links(path);
    if (!parent) return open_failed(parent.error().text);
    struct stat st {};
    // Looks at the name itself, not at what a link points to. Folders and links pass this test and
    // are left to NewFile, and with createNew so does anything else that exists, for
    // Existing::Refuse to deal with. If the lookup fails, a missing file is acceptable only when
    // the options allow creating one; another error, such as EACCES, ends the write here.
    if (::fstatat(parent->fd(), parent->name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A FIFO or a device is no file to replace.
        if (!create_new && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
            return open_failed(std::string(fs_guard::kNotRegularFile));
    } else if (create_new || option(options, "create", true) ? errno != ENOENT : true) {
        return open_failed(std::strerror(errno));
    }
    using Existing = fs_guard::NewFile::Existing;
    auto file = fs_guard::NewFile::create_at(parent->fd(), parent->name(), path,
                                             create_new ? Existing::Refuse : Existing::Replace, 0644);
    if (!file) return open_failed(file.error().text);
    // The data goes into the new file first, and commit runs only if all of that succeeded. A
    // failed write therefore never reaches the step that puts the new file under the name.
    auto written = file->write_all(data);
    if (written) written = file->commit();
    if (!written) {
        // A data folder without room for the old text says which folder.
        const auto& e = written.error();
        // On a full disk or an exhausted quota, fs_guard may supply a text that says more than the
        // standard one. It is used only when it differs from strerror; otherwise the plain message
        // is built from the code.
        if ((e.code == ENOSPC || e.code == EDQUOT) && !e.text.empty() && e.text != std::strerror(e.code))
            return std::unexpected("failed to write to file at path: " + path.string() + ": " + e.text);
        return std::unexpected(io_error("write to file at path:", path, e.code));
    }
    return file->notes();
}

// A write's answer: null, or the notes of an earlier write cut short.
json written_answer(const std::vector<std::string>& notes) {
    // Null is the ordinary answer, so a caller sees an object only when there is something to
    // report.
    if (notes.empty()) return json(nullptr);
    return json{{"notes", notes}};
}

// Owns the descriptor given to it and closes it when the last shared pointer goes. Nobody else may
// close that descriptor, or a number reused by another file would be closed here.
class FileResource final : public Resource {
public:
    explicit FileResource(int fd) : fd_(fd) {}
    ~FileResource() override { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Milliseconds since the epoch with the fraction kept: 2 s and 500000000 ns give 2500.0.
double ms_of(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1e6; }

// The link flag is passed in because st describes the file a link leads to, where S_ISLNK would
// not show it. Fields with no value here are null rather than left out. readonly looks at the mode
// bits alone: 0444 has no write bit and gives true, 0644 gives false, whoever is asking.
json stat_json(const struct stat& st, bool symlink) {
    return {{"isFile", S_ISREG(st.st_mode)},
            {"isDirectory", S_ISDIR(st.st_mode)},
            {"isSymlink", symlink},
            {"size", static_cast<std::uint64_t>(st.st_size)},
            {"mtime", ms_of(st.st_mtim)},
            {"atime", ms_of(st.st_atim)},
            {"birthtime", nullptr},
            {"readonly", (st.st_mode & 0222) == 0},
            {"fileAttributes", nullptr},
            {"dev", static_cast<std::uint64_t>(st.st_dev)},
            {"ino", static_cast<std::uint64_t>(st.st_ino)},
            {"mode", static_cast<std::uint32_t>(st.st_mode)},
            {"nlink", static_cast<std::uint64_t>(st.st_nlink)},
            {"uid", st.st_uid},
            {"gid", st.st_gid},
            {"rdev", static_cast<std::uint64_t>(st.st_rdev)},
            {"blksize", static_cast<std::uint64_t>(st.st_blksize)},
            {"blocks", static_cast<std::uint64_t>(st.st_blocks)}};
}

using PathCommand = std::function<Answer(PluginCall&, const fs::path&, const json& options)>;

// A command of one checked path argument, `path`, beneath the base folder
// that the options name.
void add_with_path(CommandSet& set, const std::string& key, PathCommand fn) {
    // The body runs only after the check has passed, and it receives the checked path instead of
    // the raw argument. The argument names listed after the lambda must match those that
    // checked_path reads.
    set.add(key, [fn = std::move(fn)](PluginCall& call) -> Answer {
        auto path = checked_path(call, "path");
        if (!path) return std::unexpected(path.error());
        return fn(call, *path, options_of(call));
    }, {.local_paths = {"path"}, .path_texts = {"options.baseDir"}});
}
}  // namespace

namespace {

// The file options are flags: a value other than a boolean (or null) is an
// argument error rather than its default.
common::Result<void> check_options(const PluginCall& call) {
    // Missing arguments, missing options and null options all count as "no options given". Only
    // options of another type, such as a string, are refused.
    const auto& args = call.request().args;
    if (!args.is_object()) return {};
    auto it = args.find("options");
    if (it == args.end() || it->is_null()) return {};
    if (!it->is_object()) return std::unexpected(call.arg_error("options", common::invalid_type(*it, "a map")));
    // A flag read with option() must also stand in this list; otherwise a value such as "true" in
    // quotes would silently turn into the default.
    for (const char* flag : {"append", "create", "createNew", "recursive", "read", "write", "truncate"})
        if (auto f = it->find(flag); f != it->end() && !f->is_null() && !f->is_boolean())
            return std::unexpected(call.arg_error("options", std::string(flag) + ": " +
                                                                 common::invalid_type(*f, "a boolean")));
    return {};
}

}  // namespace

// Returns the path to use from here on, which is not necessarily the one given. The cheap tests of
// the text come first, then the options, then the base folder, and the scope check last so that it
// judges the complete path.
common::Result<fs::path> checked_path(PluginCall& call, ArgKey<common::LocalPath> arg_key, std::string_view base_dir_key) {
    const std::string_view key = arg_key.view();
    auto given = call.arg<common::LocalPath>(arg_key);
    if (!given) return std::unexpected(given.error());
    if (permissions::has_parent_component(*given))
        return std::unexpected(call.arg_error(key, std::string(permissions::kTraversalReason)));
    // System calls stop at the first NUL, so the scopes would judge a longer name than the one
    // opened: "a.txt", NUL, ".png" would open a.txt.
    if (given->find('\0') != std::string::npos)
        return std::unexpected(call.arg_error(key, "the path may not contain a NUL character"));
    if (auto opts = check_options(call); !opts) return std::unexpected(opts.error());
    std::string text = *given;
    if (text.starts_with("file://")) text = text.substr(7);
    fs::path path(text);
    const json options = options_of(call);
    if (auto base = options.find(std::string(base_dir_key)); base != options.end() && !base->is_null()) {
        if (!base->is_string()) return std::unexpected(call.arg_error("options", "the base folder must be a string"));
        std::string var = "$";
        // Folder names are matched without regard to case, as upper-case variables: "appData" is
        // looked up as "$APPDATA". The cast to unsigned char is needed because toupper is
        // undefined for negative values.
        for (char c : base->get<std::string>()) var += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto& p = call.app().paths();
        auto dirs = permissions::BaseDirs::for_app(p.app_local_data, p.app_config, p.app_cache, p.app_data, p.app_log);
        auto it = dirs.folders.find(var);
        if (it == dirs.folders.end()) return std::unexpected("unknown path: " + base->get<std::string>());
        // Joining with an absolute path drops the base folder, as std::filesystem defines it:
        // /base joined with /etc/x is /etc/x. The scope check below sees the result either way.
        path = it->second / path;
    }
    // The returned path is the one that was judged, so callers must open it and not build the path
    // again from the arguments. The reason for a refusal is replaced by one fixed message with the
    // path.
    auto checked = call.router().file_access(call.app()).check(path, call.grants());
    if (!checked) return std::unexpected("forbidden path: " + path.string());
    return checked;
}

// Creates each missing folder from the root down: for /a/b/c it tries /a, /a/b and /a/b/c. The
// path must be absolute, since the walk starts at "/" whatever the path's own root. Folders made
// before a failure remain.
std::expected<void, fs_guard::OsError> make_folders(const fs::path& path) {
    fs::path partial = "/";
    for (const auto& part : path.relative_path()) {
        // A trailing slash shows up as an empty last part, which names nothing to create.
        if (part.empty()) continue;
        partial /= part;
        auto parent = fs_guard::open_parent_without_links(partial);
        if (!parent) return std::unexpected(parent.error());
        // An existing name is fine, which makes the call repeatable. EEXIST does not tell a folder
        // from a file, though, so the last name is tested after the loop.
        if (::mkdirat(parent->fd(), parent->name(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(fs_guard::OsError{errno, std::strerror(errno)});
    }
    // Fails if the last name exists but is no folder. O_PATH is enough for that and needs no read
    // permission on the folder.
    auto last = fs_guard::open_without_links(path, O_PATH | O_DIRECTORY);
    if (!last) return std::unexpected(last.error());
    ::close(*last);
    return {};
}

void add_fs_commands(CommandSet& set) {
    add_with_path(set, "fs|exists", [](PluginCall&, const fs::path& p, const json&) -> Answer {
                std::error_code ec;
                // symlink_status does not follow a link in the last place. An error such as a
                // parent folder that may not be searched answers false instead of failing the
                // command.
                return json(fs::exists(fs::symlink_status(p, ec)));
            });
    add_with_path(set, "fs|mkdir", [](PluginCall&, const fs::path& p, const json& o) -> Answer {
                // Starts out as success; the branches below only store a failure. Without
                // recursive, an existing folder is an error (EEXIST), while the recursive form
                // accepts it.
                std::expected<void, fs_guard::OsError> made;
                if (option(o, "recursive")) {
                    made = make_folders(p);
                } else if (auto parent = fs_guard::open_parent_without_links(p); !parent) {
                    made = std::unexpected(parent.error());
                } else if (::mkdirat(parent->fd(), parent->name(), 0755) != 0) {
                    made = std::unexpected(fs_guard::OsError{errno, std::strerror(errno)});
                }
                if (!made)
                    return std::unexpected("failed to create directory at path: " + p.string() +
                                           " with error: " + made.error().text);
                return json(nullptr);
            });
    add_with_path(set, "fs|read_dir", [](PluginCall&, const fs::path& p, const json&) -> Answer {
                const auto failed = [&](int err) -> Answer {
                    return std::unexpected("failed to read directory at path: " + p.string() +
                                           " with error: " + std::strerror(err));
                };
                auto fd = fs_guard::open_without_links(p, O_RDONLY | O_DIRECTORY);
                if (!fd) return failed(fd.error().code);
                // On success the stream takes over the descriptor and closedir closes it; only
                // when fdopendir fails must it be closed by hand.
                DIR* dir = ::fdopendir(*fd);
                if (!dir) {
                    const int err = errno;
                    ::close(*fd);
                    return failed(err);
                }
                json out = json::array();
                int err = 0;
                for (;;) {
                    // readdir returns null both at the end and on an error, and only errno tells
                    // them apart, so it must be zero before each call.
                    errno = 0;
                    const dirent* entry = ::readdir(dir);
                    if (!entry) {
                        err = errno;
                        break;
                    }
                    const std::string name = entry->d_name;
                    if (name == "." || name == "..") continue;
                    struct stat target {};
                    struct stat own {};
                    // Two lookups per entry: the first follows a link, the second does not. A link
                    // to a folder is therefore both isDirectory and isSymlink, and a dangling link
                    // is only isSymlink. An entry removed in the meantime stays in the list with
                    // the three flags false.
                    const bool resolved = ::fstatat(::dirfd(dir), entry->d_name, &target, 0) == 0;
                    const bool seen = ::fstatat(::dirfd(dir), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
                    out.push_back({{"name", name},
                                   {"isDirectory", resolved && S_ISDIR(target.st_mode)},
                                   {"isFile", resolved && S_ISREG(target.st_mode)},
                                   {"isSymlink", seen && S_ISLNK(own.st_mode)}});
                }
                ::closedir(dir);
                // A listing that broke off partway is an error; the entries gathered so far are
                // dropped.
                if (err != 0) return failed(err);
                return out;
            });
    add_with_path(set, "fs|read_file", [](PluginCall&, const fs::path& p, const json&) -> Answer {
                auto data = read_all(p);
                if (!data) return std::unexpected(data.error());
                return bytes_json(*data);
            });
    add_with_path(set, "fs|read_text_file", [](PluginCall&, const fs::path& p, const json&) -> Answer {
                auto data = read_all(p);
                if (!data) return std::unexpected(data.error());
                return json(std::move(*data));
            });
    // Without recursive, the name is first removed as a file; Linux answers EISDIR for a folder,
    // and only then is it removed as one. A folder that is not empty fails with ENOTEMPTY, since
    // errno comes from the last call made.
    add_with_path(set, "fs|remove", [](PluginCall&, const fs::path& p, const json& o) -> Answer {
                auto parent = fs_guard::open_parent_without_links(p);
                std::expected<void, fs_guard::OsError> removed;
                if (!parent)
                    removed = std::unexpected(parent.error());
                else if (option(o, "recursive"))
                    removed = parent->remove_all();
                else if (::unlinkat(parent->fd(), parent->name(), 0) != 0 &&
                         (errno != EISDIR || ::unlinkat(parent->fd(), parent->name(), AT_REMOVEDIR) != 0))
                    removed = std::unexpected(fs_guard::OsError{errno, std::strerror(errno)});
                if (!removed)
                    return std::unexpected("failed to remove path: " + p.string() + " with error: " + removed.error().text);
                return json(nullptr);
            });
    // Two paths, each with its own base folder key, so this command does its checks itself instead
    // of using add_with_path. Both must pass before anything is opened.
    set.add("fs|rename", [](PluginCall& call) -> Answer {
        auto from = checked_path(call, "oldPath", "oldPathBaseDir");
        if (!from) return std::unexpected(from.error());
        auto to = checked_path(call, "newPath", "newPathBaseDir");
        if (!to) return std::unexpected(to.error());
        auto source = fs_guard::open_parent_without_links(*from);
        // The target's folder is opened only if the source's was, and err takes the first failure.
        // Both handles stay open for renameat, which replaces an existing target file and fails
        // with EXDEV between file systems.
        auto target = source ? fs_guard::open_parent_without_links(*to) : std::unexpected(source.error());
        int err = !source ? source.error().code : !target ? target.error().code : 0;
        if (err == 0 && ::renameat(source->fd(), source->name(), target->fd(), target->name()) != 0) err = errno;
        if (err != 0)
            return std::unexpected("failed to rename old path: " + from->string() + " to new path: " + to->string() +
                                   " with error: " + std::strerror(err));
        return json(nullptr);
    }, {.local_paths = {"oldPath", "newPath"}, .path_texts = {"options.oldPathBaseDir", "options.newPathBaseDir"}});
    add_with_path(set, "fs|stat", [](PluginCall& call, const fs::path& p, const json&) -> Answer {
                // The scope check resolved links; stat what the caller named.
                const auto given = call.request().args.value("path", std::string());
                struct stat st {};
                // O_PATH gives a descriptor without needing read permission on the file, and fstat
                // then describes exactly what was opened, even if the name changes meanwhile.
                auto fd = fs_guard::open_without_links(p, O_PATH);
                if (!fd) return std::unexpected(io_error("get information of path:", p, fd.error().code));
                const int got = ::fstat(*fd, &st) == 0 ? 0 : errno;
                ::close(*fd);
                if (got != 0) return std::unexpected(io_error("get information of path:", p, got));
                struct stat lst {};
                const bool link = ::lstat(given.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
                return stat_json(st, link);
            });
    add_with_path(set, "fs|write_file", [](PluginCall& call, const fs::path& p, const json& o) -> Answer {
                // The data is read before the file is touched, so a malformed argument leaves the
                // old content alone.
                auto data = bytes_arg(call, "data");
                if (!data) return std::unexpected(data.error());
                auto r = write_all(p, *data, o);
                if (!r) return std::unexpected(r.error());
                return written_answer(*r);
            });
    add_with_path(set, "fs|write_text_file", [](PluginCall& call, const fs::path& p, const json& o) -> Answer {
                auto data = call.arg<std::string>("data");
                if (!data) return std::unexpected(data.error());
                auto r = write_all(p, *data, o);
                if (!r) return std::unexpected(r.error());
                return written_answer(*r);
            });
    add_with_path(set, "fs|open", [](PluginCall& call, const fs::path& p, const json& o) -> Answer {
                // append implies writing. Reading is the default only when no writing is asked
                // for: write alone gives O_WRONLY, write with read gives O_RDWR, and no options
                // give O_RDONLY.
                const bool write = option(o, "write") || option(o, "append");
                const bool read = option(o, "read", !write);
                int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
                if (option(o, "append")) flags |= O_APPEND;
                if (option(o, "truncate")) flags |= O_TRUNC;
                // Unlike the whole-file writes, a missing file is not created unless create or
                // createNew says so.
                if (option(o, "createNew"))
                    flags |= O_CREAT | O_EXCL;
                else if (option(o, "create"))
                    flags |= O_CREAT;
                auto fd = fs_guard::open_regular_without_links(p, flags, 0644);
                if (!fd) return std::unexpected("failed to open file at path: " + p.string() + ": " + fd.error().text);
                // From here the descriptor belongs to the resource, and the caller holds only its
                // id.
                return json(call.router().add_resource(std::make_shared<FileResource>(*fd)));
            });
    set.add("fs|write", [](PluginCall& call) -> Answer {
        auto rid = call.arg<std::uint64_t>("rid");
        if (!rid) return std::unexpected(rid.error());
        auto data = bytes_arg(call, "data");
        if (!data) return std::unexpected(data.error());
        // The cast yields null for an id that holds another kind of resource, such as an image.
        // The shared pointer keeps the descriptor open during the write even if the resource is
        // dropped elsewhere.
        auto file = std::dynamic_pointer_cast<FileResource>(call.router().resource(*rid));
        if (!file) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
        const auto n = ::write(file->fd(), data->data(), data->size());
        if (n < 0) return std::unexpected(std::string("failed to write to file: ") + std::strerror(errno));
        // One write call is made, and it may take only part of the data. The count is answered so
        // that the caller can send the rest.
        return json(static_cast<std::uint64_t>(n));
    });
}

}  // namespace quorvy::framework::plugins

// Export of local files and folders to a zip or gzip-compressed tar archive,
// written to "<name>.partial" and renamed into place without replacing
// anything that appeared meanwhile.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"
#include "ftp/local.hpp"

namespace quorvy::ftp {
namespace {

// Packs files and folders that are already open into one zip or gzip-compressed tar archive.
// export_archive checks the name and the destination, creates the new file and hands the sources
// to add_source one by one, which sends folders and files through add_entry and file contents on
// to add_file. They share one Walk, holding the libarchive writer, the count of files and the
// error text. A false from a helper ends the export, and the unfinished file is discarded.
constexpr std::string_view kUnsupported = "unsupported_format: the archive name must end in .zip, .tar.gz or .tgz";

enum class Format { Zip, TarGz };

bool ends_with(const std::string& s, std::string_view tail) {
    // The size test must come first, since the subtraction would wrap round for a name shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Zip entries carry this fixed time, whatever the files' own.
time_t dos_epoch() {
    std::tm t{};
    // tm_year counts from 1900, so 80 is 1980, the first year a zip entry's DOS time can hold;
    // tm_isdst at -1 leaves summer time to mktime.
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

struct Walk {
    archive* a = nullptr;
    Format format = Format::Zip;
    fs_guard::FileId skip;  // the archive being written
    std::uint64_t files = 0;
    // May stay empty after a failure, as when fstat fails on an opened entry; export_archive then
    // names the source instead.
    std::string error;
};

// Both prefixes are five characters long, and add_file cuts them off with substr(5) to put the
// file's name in front, so a prefix of another length would break its messages.
std::string writer_error(const Walk& w) {
    const char* text = archive_error_string(w.a);
    return std::string(w.format == Format::Zip ? "zip: " : "tar: ") + (text ? text : "unknown error");
}

// Copies an opened file into the archive from its start (a source given
// twice is read twice); the entry's size is the one its header gave.
bool add_file(Walk& w, int fd, const std::string& shown, const struct stat& st, archive_entry* entry) {
    // A libarchive warning is not ARCHIVE_OK either, so it ends the export as an error does.
    if (archive_write_header(w.a, entry) != ARCHIVE_OK) {
        w.error = w.format == Format::Zip ? writer_error(w) : "cannot archive " + shown + ": " + writer_error(w).substr(5);
        return false;
    }
    char block[65536];
    // At most the size in the header is copied: if a file of 100 bytes has grown to 150, the first
    // block takes 100, left drops to 0 and the other 50 stay out.
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            w.error = "cannot archive " + shown + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0 || left == 0) break;
        at += n;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n)));
        if (archive_write_data(w.a, block, take) < 0) {
            w.error = "cannot archive " + shown + ": " + writer_error(w).substr(5);
            return false;
        }
        left -= take;
    }
    ++w.files;
    return true;
}

// One folder or regular file under its entry name; fd is the opened file's
// (unused for a folder). Anything else is passed over.
bool add_entry(Walk& w, const std::string& name, int fd, const std::string& shown, const struct stat& st) {
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) return true;
    // Without this test, exporting the folder that holds the destination would make the archive
    // read itself while it grows.
    if (fs_guard::FileId{st.st_dev, st.st_ino} == w.skip) return true;
    archive_entry* entry = archive_entry_new();
    if (w.format == Format::Zip) {
        archive_entry_set_pathname_utf8(entry, (dir ? name + "/" : name).c_str());
        archive_entry_set_filetype(entry, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, dir ? 0755 : 0644);
        archive_entry_set_size(entry, dir ? 0 : st.st_size);
        archive_entry_set_mtime(entry, dos_epoch(), 0);
    } else {
        // A tar entry keeps the file's own mode, owner ids and times, where a zip entry gets fixed
        // ones.
        archive_entry_copy_stat(entry, &st);
        archive_entry_set_pathname_utf8(entry, name.c_str());
        // A folder's st_size counts its directory data, for example 4096, and none of that is
        // written after the header.
        if (dir) archive_entry_set_size(entry, 0);
    }
    bool ok = true;
    if (dir) {
        if (archive_write_header(w.a, entry) != ARCHIVE_OK) {
            w.error = writer_error(w);
            ok = false;
        }
    } else {
        ok = add_file(w, fd, shown, st, entry);
    }
    // The writer does not take ownership of the entry, so it is freed here on success and failure
    // alike.
    archive_entry_free(entry);
    return ok;
}

// A source and, for a folder, everything beneath it, read through descriptors.
bool add_source(Walk& w, const fs_guard::ReadFile& source) {
    const auto top = fs_guard::file_name_of(source.path());
    const std::string shown = path_string(source.path());
    if (top && !add_entry(w, *top, source.fd(), shown, source.stat())) return false;
    if (!source.is_folder()) return true;
    auto walked = fs_guard::walk_beneath(source, [&](const fs_guard::WalkEntry& e) {
        // With a source folder named docs, the file a/b.txt beneath it is stored as docs/a/b.txt;
        // a source without a name of its own puts its contents at the top of the archive.
        const std::string name = top ? *top + "/" + e.relative : e.relative;
        const std::string path = path_string(source.path() / e.relative);
        if (S_ISDIR(e.st.st_mode)) return add_entry(w, name, -1, path, e.st) ? fs_guard::WalkStep::Next
                                                                             : fs_guard::WalkStep::Stop;
        if (!S_ISREG(e.st.st_mode)) return fs_guard::WalkStep::Next;
        if (fs_guard::FileId{e.st.st_dev, e.st.st_ino} == w.skip) return fs_guard::WalkStep::Next;
        auto fd = fs_guard::open_entry(e);
        if (!fd) {
            w.error = "cannot open " + path + ": " + fd.error().text;
            return fs_guard::WalkStep::Stop;
        }
        struct stat st {};
        // Type and size are taken again from the opened descriptor, because the name may have come
        // to stand for another file since the walk saw it.
        const bool ok = ::fstat(*fd, &st) == 0 && add_entry(w, name, *fd, path, st);
        ::close(*fd);
        return ok ? fs_guard::WalkStep::Next : fs_guard::WalkStep::Stop;
    });
    if (!walked) {
        w.error = "cannot read " + shown + ": IO error for operation on " +
                  path_string(source.path() / walked.error().relative) + ": " + walked.error().error.text;
        return false;
    }
    return *walked;
}

}  // namespace

std::expected<ExportSummary, std::string> export_archive(const std::vector<fs_guard::ReadFile>& sources,
                                                         const std::string& dest,
                                                         const std::vector<Path>& roots) {
    const Path dest_path(dest);
    if (!dest_path.has_filename()) return std::unexpected(std::string(kUnsupported));
    const std::string file_name = dest_path.filename().native();
    if (!common::is_valid_utf8(file_name)) return std::unexpected(std::string(kUnsupported));
    const std::string lower = common::ascii_lower(file_name);
    Format format;
    if (ends_with(lower, ".zip")) format = Format::Zip;
    else if (ends_with(lower, ".tar.gz") || ends_with(lower, ".tgz")) format = Format::TarGz;
    else return std::unexpected(std::string(kUnsupported));
    if (sources.empty()) return std::unexpected(std::string("nothing to export"));
    struct stat st {};
    // This gives an early answer before any work is done; a file that appears later is caught by
    // the EEXIST of commit.
    if (::stat(dest_path.c_str(), &st) == 0) return std::unexpected("dest_exists: " + dest + " already exists");
    const Path parent = dest_path.parent_path();
    if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("the folder for " + dest + " does not exist");
    // Written beneath the folder it checks; the rename refuses to replace a
    // destination that appeared while writing.
    auto file = fs_guard::NewFile::create(dest_path, roots, fs_guard::NewFile::Existing::Refuse);
    if (!file) return std::unexpected(file.error());
    Walk w;
    w.format = format;
    const int fd = file->fd();
    if (::fstat(fd, &st) == 0) w.skip = {st.st_dev, st.st_ino};
    // Callers build the error text before this runs, which matters because libarchive's message
    // belongs to the writer freed here.
    auto fail = [&](std::string error) -> std::expected<ExportSummary, std::string> {
        if (w.a) archive_write_free(w.a);
        file->discard();
        return std::unexpected(std::move(error));
    };
    w.a = archive_write_new();
    if (format == Format::Zip) {
        archive_write_set_format_zip(w.a);
        archive_write_zip_set_compression_deflate(w.a);
        (void)archive_write_set_options(w.a, "zip:compression-level=6");
    } else {
        archive_write_set_format_gnutar(w.a);
        if (archive_write_add_filter_gzip(w.a) != ARCHIVE_OK) return fail("gzip: " + std::string(archive_error_string(w.a)));
        (void)archive_write_set_options(w.a, "gzip:compression-level=6");
    }
    if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK) return fail(writer_error(w));
    for (const auto& source : sources)
        if (!add_source(w, source)) return fail(w.error.empty() ? "cannot read " + path_string(source.path()) : w.error);
    // Closing writes the end of the archive and flushes the compressor, so it can still fail on a
    // full disk, and the size read below is final only after it.
    if (archive_write_close(w.a) != ARCHIVE_OK) return fail(writer_error(w));
    archive_write_free(std::exchange(w.a, nullptr));
    ExportSummary out;
    out.files = w.files;
    if (::fstat(fd, &st) == 0) out.bytes = static_cast<std::uint64_t>(st.st_size);
    if (auto done = file->commit(); !done) {
        if (done.error().code == EEXIST) return std::unexpected("dest_exists: " + dest + " appeared while exporting");
        return std::unexpected("cannot finish " + dest + ": " + done.error().text);
    }
    return out;
}

}  // namespace quorvy::ftp

/*
 * Keeps private copies of client certificate files in the open account's certs folder and deletes
 * them by certificate id. Saving restricts the folder, settles the destination, opens the source
 * and then copies through that open descriptor. Deleting scans the folder for names of the form
 * saving produces, so the naming pattern links the two and must change in both.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_files/app_files.hpp"
#include "app_files/file_io.hpp"
#include "common/local_path.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"
#include "sync/db/db.hpp"

namespace quorvy::app_files {

namespace {
// Spelled out so that the locale has no influence and bytes outside ASCII always fail.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_cert_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (char c : id)
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    return true;
}

// True for exactly the names the certificate copy gives this id:
// "{id}_{ca|key|cert}.{ext}" with ext 1 to 10 ASCII letters or digits.
bool is_copy_of(std::string_view name, std::string_view id) {
    // The underscore must follow the id directly, so id "ab" does not match "abc_key.pem". Ids may
    // contain underscores themselves: for id "a", the name "a_b_key.pem" leaves the type "b_key",
    // which is rejected below.
    if (!name.starts_with(id) || name.size() <= id.size() || name[id.size()] != '_') return false;
    auto rest = name.substr(id.size() + 1);
    // Splits at the first dot; a second one lands in the extension and fails the letter-or-digit
    // test.
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    auto type = rest.substr(0, dot), ext = rest.substr(dot + 1);
    if (type != "ca" && type != "key" && type != "cert") return false;
    if (ext.empty() || ext.size() > 10) return false;
    for (char c : ext)
        if (!is_ascii_alnum(c)) return false;
    return true;
}

// Copies the opened source byte for byte into a file only the owner can
// read: the copy may be a private key.
Result<void> copy_private(const fs_guard::ReadFile& source, const Path& destination) {
    // Checked before the destination is opened, because opening truncates an existing copy.
    if (!source.is_regular()) return std::unexpected("the source path is not an existing regular file");
    const int in = source.fd();
    // O_NOFOLLOW makes the open fail if the destination is a symbolic link, so the key is not
    // written through it to another place.
    auto opened = fs_guard::open_regular(AT_FDCWD, destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!opened) return std::unexpected(opened.error().text);
    int out = *opened;
    Result<void> result;
    // The mode given to open applies only to a newly created file; this narrows an existing one
    // before any byte is written.
    if (::fchmod(out, 0600) != 0) result = std::unexpected(io::errno_text());
    char buffer[64 * 1024];
    while (result) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { result = std::unexpected(io::errno_text()); break; }
        if (n == 0) break;
        // A write may take only part of the buffer. On error the break leaves this inner loop, and
        // the failed result then ends the outer one.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) { result = std::unexpected(io::errno_text()); break; }
            done += w;
        }
    }
    // Close can report a delayed write error, which counts as a failed copy; an earlier error is
    // kept.
    if (::close(out) != 0 && result) result = std::unexpected(io::errno_text());
    return result;
}
}  // namespace

Result<std::string> save_certificate_file(App app, const common::LocalPath& source_path, const std::string& cert_id,
                                          const std::string& file_type) {
    auto account = sync::account_dir(*app);
    if (!account) return std::unexpected(account.error());
    Path certs = *account / "certs";
    if (auto made = io::create_folders(certs); !made)
        return std::unexpected("Failed to create certs directory: " + made.error());
    // Applied on every save, so a folder that already existed with wider permissions is narrowed
    // too.
    if (::chmod(certs.c_str(), 0700) != 0) return std::unexpected("Failed to create certs directory: " + io::errno_text());
    auto destination = fs_guard::cert_destination(certs, source_path, cert_id, file_type);
    if (!destination) return std::unexpected(destination.error());
    fs_guard::OsError unreadable;
    auto source =
        fs_guard::ReadFile::open(source_path, fs_guard::app_owned_roots(app->paths().owned_folders()), &unreadable);
    // A nonzero code means the system reported an error, which gets the copy prefix; other
    // refusals are returned in their own words.
    if (!source && unreadable.code != 0) return std::unexpected("Failed to copy certificate file: " + unreadable.text);
    if (!source) return std::unexpected(source.error());
    if (auto copied = copy_private(*source, *destination); !copied)
        return std::unexpected("Failed to copy certificate file: " + copied.error());
    return fs_guard::path_text(*destination);
}

// One call can remove several files, since an id may have ca, key and cert copies. No match is
// success, but a certs folder that cannot be opened is an error.
Result<void> delete_certificate_file(App app, const std::string& cert_id) {
    if (!is_cert_id(cert_id)) return std::unexpected("invalid certificate id");
    auto account = sync::account_dir(*app);
    if (!account) return std::unexpected(account.error());
    std::error_code ec;
    std::filesystem::directory_iterator it(*account / "certs", ec);
    if (ec) return std::unexpected("Failed to read certs directory: " + ec.message());
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = fs_guard::lossy_text(it->path().filename().native());
        if (is_copy_of(name, cert_id)) ::unlink(it->path().c_str());  // a file that will not go is left
    }
    return {};
}

}  // namespace quorvy::app_files

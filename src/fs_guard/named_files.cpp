/*
 * Decides which path may be used for a certificate file, for a temp file to delete and for the
 * staging file of a transfer. Each check returns a path or the text of a refusal, and creates or
 * deletes nothing itself. Ids are held to a small set of characters before they enter a file name,
 * and folders are compared in their resolved form.
 */
#include <cerrno>
#include <sys/stat.h>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Neither '.' nor '/' passes, so an id can add no folder and no ".." to the name built from it.
bool is_id(std::string_view id, std::size_t max) {
    if (id.empty() || id.size() > max) return false;
    for (char c : id)
        if (!is_id_char(c)) return false;
    return true;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The extension is kept as written when it has 1 to 10 ASCII letters or digits; otherwise it
// becomes "bin", as "p7-b" would.
std::string cert_extension(const Path& source) {
    auto name = file_name_of(source);
    auto ext = name ? extension_of(*name) : std::nullopt;
    if (!ext || ext->empty() || ext->size() > 10) return "bin";
    for (char c : *ext)
        if (!is_alnum(c)) return "bin";
    return *ext;
}

const std::string kOutsideTemp = "Path is outside the allowed temp directory";
}  // namespace

Checked<Path> cert_destination(const Path& certs_dir, const Path& source, std::string_view cert_id,
                               std::string_view file_type) {
    if (!is_id(cert_id, 80)) return std::unexpected("invalid certificate id");
    if (file_type != "ca" && file_type != "key" && file_type != "cert")
        return std::unexpected("invalid certificate file type: " + lossy_text(file_type));
    // Id "web1", type "key" and extension "pem" give "web1_key.pem".
    std::string file_name = std::string(cert_id) + "_" + std::string(file_type) + "." + cert_extension(source);
    Path destination = certs_dir / file_name;
    auto canonical_dir = os::canonical(certs_dir);
    if (!canonical_dir) return std::unexpected("certs directory unavailable: " + canonical_dir.error().text);
    // The parent is resolved rather than the destination, which may not exist yet.
    auto parent = os::parent_of(destination);
    if (!parent) return std::unexpected("certificate destination has no parent");
    auto canonical_parent = os::canonical(*parent);
    if (!canonical_parent) return std::unexpected("certs directory unavailable: " + canonical_parent.error().text);
    if (!os::same_components(*canonical_dir, *canonical_parent))
        return std::unexpected("certificate destination escapes the certs directory");
    return destination;
}

// Three outcomes: a path to delete, an empty optional when the file is already gone from the temp
// folder, or a refusal.
Checked<std::optional<Path>> temp_file_to_delete(const Path& path, const Path& temp_dir) {
    auto canonical_temp = os::canonical(temp_dir);
    if (!canonical_temp) return std::unexpected("Temp dir unavailable: " + canonical_temp.error().text);
    auto canonical = os::canonical(path);
    if (!canonical) {
        if (canonical.error().code != ENOENT) return std::unexpected("Invalid path: " + canonical.error().text);
        // A missing path has no resolved form and is compared as text, where "/tmp/q/../x" would
        // seem to lie within "/tmp/q".
        if (os::has_dotdot(path)) return std::unexpected(kOutsideTemp);
        // The caller may have spelled the temp folder as given or as resolved, so both count.
        if (path_within(path, temp_dir) || path_within(path, *canonical_temp)) return std::optional<Path>{};
        return std::unexpected(kOutsideTemp);
    }
    // The temp folder itself is refused before the test for what lies within it.
    if (os::same_components(*canonical, *canonical_temp)) return std::unexpected(kOutsideTemp);
    struct stat st {};
    if (path_within(*canonical, *canonical_temp) && ::stat(canonical->c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return std::optional<Path>(*canonical);
    return std::unexpected(kOutsideTemp);
}

Checked<Path> staging_path(const Path& temp_dir, std::string_view transfer_id, const std::vector<Path>& roots) {
    if (!is_id(transfer_id, 128)) return std::unexpected("invalid transfer id");
    auto canonical = os::canonical(temp_dir);
    // A temp folder that cannot be resolved is used as given, and the checks below then run on
    // that spelling.
    Path base = canonical ? *canonical : temp_dir;
    if (os::within_any(base, roots))
        return std::unexpected("app_owned: Quorvy's own data files cannot be opened or edited from here");
    // Transfer id "a1" gives "quorvy-ftp-upload-a1.part", directly in the base folder.
    Path staging = base / ("quorvy-ftp-upload-" + std::string(transfer_id) + ".part");
    auto parent = os::parent_of(staging);
    if (parent && os::same_components(*parent, base)) return staging;
    return std::unexpected("staging path escapes the temp directory");
}

}  // namespace quorvy::fs_guard

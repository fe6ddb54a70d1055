/*
 * Reads the version embedded in an installer without running it and decides whether that installer
 * may replace the installed build. The file extension picks the reader: an .app bundle is searched
 * as plist text, an .exe through its PE resource tree, and other kinds are reported as
 * unverifiable. The result then goes to the check, which compares it with the installed version
 * and with the one the manifest declared. Failure at any step ends in a refusal, so an install
 * goes ahead only on a version that was found, parsed and newer.
 */
#include "app_files/artifact_version.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_files/file_io.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::app_files::artifact_version {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Tests the offset first so the subtraction cannot wrap; off + n is never computed, because a huge
// offset could overflow it.
bool fits(Bytes file, std::size_t off, std::size_t n) { return off <= file.size() && file.size() - off >= n; }

// Little-endian, assembled byte by byte, so neither the alignment of the offset nor the host's
// byte order matters.
std::optional<std::uint16_t> u16(Bytes file, std::size_t off) {
    if (!fits(file, off, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(file[off] | (file[off + 1] << 8));
}

std::optional<std::uint32_t> u32(Bytes file, std::size_t off) {
    if (!fits(file, off, 4)) return std::nullopt;
    // Each byte is widened before the shift; a byte of 0x80 or more shifted left by 24 as a plain
    // int would reach the sign bit.
    return static_cast<std::uint32_t>(file[off]) | (static_cast<std::uint32_t>(file[off + 1]) << 8) |
           (static_cast<std::uint32_t>(file[off + 2]) << 16) | (static_cast<std::uint32_t>(file[off + 3]) << 24);
}

constexpr std::uint32_t kVersionType = 16;
// The top bit of an entry's offset field tells a subdirectory from a data leaf; the other 31 bits
// are the offset itself.
constexpr std::uint32_t kSubdirectory = 0x80000000u;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BDu;

// Walks one directory's entries until `pick` accepts one.
template <class Pick>
std::optional<std::size_t> first_entry(Bytes file, std::size_t base, std::size_t dir, Pick pick) {
    // A directory has a 16-byte header whose last two fields count the named and the numbered
    // entries, followed by 8 bytes per entry. The third entry of a directory at 0x400 is thus at
    // 0x400 + 16 + 16 = 0x420.
    auto named = u16(file, dir + 12);
    auto ids = u16(file, dir + 14);
    if (!named || !ids) return std::nullopt;
    const std::size_t count = std::size_t{*named} + *ids;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = dir + 16 + 8 * i;
        auto name = u32(file, entry);
        auto offset = u32(file, entry + 4);
        // A truncated entry ends the whole search, which also keeps an inflated count from running
        // past the end of the file.
        if (!name || !offset) return std::nullopt;
        // Stored offsets are relative to the start of the resource section, so base is added to
        // give a file offset the next step can use directly.
        if (pick(*name, *offset)) return base + (*offset & ~kSubdirectory);
    }
    return std::nullopt;
}

// The final component of a path as written ("x.app/" gives "x.app").
std::string_view final_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string extension_of(const std::filesystem::path& path) {
    auto name = final_component(path.native());
    // Names without a usable extension give an empty string, as does a leading dot alone: ".exe"
    // has no extension here. The caller then reports the file as unverifiable.
    if (name.empty() || name == "." || name == ".." || name == "/") return {};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    if (!common::is_valid_utf8(ext)) return {};
    return common::ascii_lower(ext);
}

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& file) {
    auto opened = fs_guard::open_regular(AT_FDCWD, file, O_RDONLY);
    if (!opened) return std::unexpected(opened.error().text);
    int fd = *opened;
    std::vector<std::uint8_t> out;
    struct stat st {};
    // The size is only a hint for the reservation; the loop below reads to the real end of file
    // even if the size is unknown or changes.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close, which may overwrite errno.
            auto err = io::errno_text();
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

// Finds the value by text search, not by parsing the plist, so a plist without this literal markup
// counts as unreadable. An empty value is still returned as found; it fails to parse later and is
// refused there.
ArtifactVersion read_app_bundle(const std::filesystem::path& bundle) {
    const auto unreadable = ArtifactVersion::unreadable("no CFBundleShortVersionString in the .app's Info.plist");
    auto text = io::read_text(bundle / "Contents" / "Info.plist");
    if (!text || !*text) return unreadable;
    const std::string& plist = **text;
    constexpr std::string_view key = "<key>CFBundleShortVersionString</key>";
    auto at = plist.find(key);
    if (at == std::string::npos) return unreadable;
    auto open = plist.find("<string>", at + key.size());
    if (open == std::string::npos) return unreadable;
    open += std::string_view("<string>").size();
    auto close = plist.find("</string>", open);
    if (close == std::string::npos) return unreadable;
    return ArtifactVersion::found(io::trim_unicode(plist.substr(open, close - open)));
}

}  // namespace

// With version_type set, only the subdirectory numbered 16 is accepted; otherwise the first
// subdirectory is taken, whatever its name or number.
std::optional<std::size_t> resource_entry(Bytes file, std::size_t base, std::size_t dir, bool version_type) {
    return first_entry(file, base, dir, [&](std::uint32_t name, std::uint32_t offset) {
        return (offset & kSubdirectory) && (!version_type || name == kVersionType);
    });
}

std::optional<std::size_t> resource_entry_leaf(Bytes file, std::size_t base, std::size_t dir) {
    return first_entry(file, base, dir, [](std::uint32_t, std::uint32_t offset) { return !(offset & kSubdirectory); });
}

std::optional<std::string> pe_file_version(Bytes file) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
    auto h32 = u32(file, 60);
    if (!h32) return std::nullopt;
    // Widened to size_t so the additions below are not done in 32 bits.
    const std::size_t h = *h32;
    if (!fits(file, h, 22) || file[h] != 'P' || file[h + 1] != 'E' || file[h + 2] != 0 || file[h + 3] != 0)
        return std::nullopt;
    auto sections = u16(file, h + 6);
    auto optional_size = u16(file, h + 20);
    if (!sections || !optional_size) return std::nullopt;
    // The section table follows the 24 bytes of signature and file header plus the optional
    // header, whose size varies and is therefore read from the file.
    const std::size_t table = h + 24 + *optional_size;

    std::optional<std::size_t> header;
    for (std::size_t i = 0; i < *sections; ++i) {
        const std::size_t at = table + 40 * i;
        if (!fits(file, at, 5)) return std::nullopt;
        if (std::memcmp(file.data() + at, ".rsrc", 5) == 0) {
            header = at;
            break;
        }
    }
    if (!header) return std::nullopt;
    auto virtual_address = u32(file, *header + 12);
    auto raw_size = u32(file, *header + 16);
    auto raw_offset = u32(file, *header + 20);
    if (!virtual_address || !raw_size || !raw_offset) return std::nullopt;
    const std::size_t base = *raw_offset;

    // The tree has three levels: resource type, name, language. The first name and first language
    // are taken, and the leaf holds the data's address and size.
    auto type_dir = resource_entry(file, base, base, true);
    if (!type_dir) return std::nullopt;
    auto name_dir = resource_entry(file, base, *type_dir, false);
    if (!name_dir) return std::nullopt;
    auto leaf = resource_entry_leaf(file, base, *name_dir);
    if (!leaf) return std::nullopt;

    auto rva = u32(file, *leaf);
    auto size = u32(file, *leaf + 4);
    if (!rva || !size) return std::nullopt;
    // Checked before subtracting, since an address below the section would wrap to a huge value.
    if (*rva < *virtual_address || *rva - *virtual_address >= *raw_size) return std::nullopt;
    // Turns a load address into a file offset: with the section loaded at 0x3000 and stored at
    // 0x1A00, address 0x3058 is at 0x1A58.
    const std::size_t start = base + (*rva - *virtual_address);
    if (!fits(file, start, *size)) return std::nullopt;
    const std::size_t end = start + *size;

    // Scans byte by byte for the signature, so no length of the preceding header is assumed. The
    // fits check above makes the dereferences in this loop valid.
    for (std::size_t p = start; p + 4 <= end; ++p) {
        if (*u32(file, p) != kFixedInfoSignature) continue;
        if (end - p < 16) return std::nullopt;
        const std::uint32_t ms = *u32(file, p + 8);
        const std::uint32_t ls = *u32(file, p + 12);
        // Each word packs two 16-bit numbers: 0x00010002 and 0x00030004 give "1.2.3", and the
        // fourth number is dropped.
        return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16);
    }
    return std::nullopt;
}

ArtifactVersion read_artifact_version(const std::filesystem::path& path) {
    const std::string ext = extension_of(path);
    if (ext == "app") return read_app_bundle(path);
    if (ext == "dmg") return ArtifactVersion::unverifiable("a .dmg can only be inspected on macOS (needs hdiutil)");
    if (ext == "msi")
        return ArtifactVersion::unverifiable(
            ".msi carries its version in an OLE2 compound-document property table, which this build cannot parse");
    if (ext == "exe") {
        auto bytes = read_bytes(path);
        if (!bytes) return ArtifactVersion::unreadable("unreadable .exe version resource: read failed: " + bytes.error());
        if (auto v = pe_file_version(*bytes)) return ArtifactVersion::found(std::move(*v));
        return ArtifactVersion::unreadable("no VS_FIXEDFILEINFO version resource in the .exe");
    }
    return ArtifactVersion::unverifiable("no readable embedded version for a ." + ext + " artifact");
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    std::string trimmed = io::trim_unicode(std::string(text));
    std::string_view v = trimmed;
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    // Cuts at the first '-' or '+', so "v1.2.3-beta+5" parses as 1, 2, 3 and compares equal to
    // "1.2.3".
    v = v.substr(0, v.find_first_of("-+"));
    if (v.empty()) return std::nullopt;
    std::vector<std::uint64_t> parts;
    for (;;) {
        auto dot = v.find('.');
        auto part = v.substr(0, dot);
        // Rejects empty components, such as those in "1..2", ".5" and "1.".
        if (part.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying, so an oversized number makes the parse fail
            // instead of wrapping to a small version.
            if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
            n = n * 10 + digit;
        }
        parts.push_back(n);
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

std::optional<std::strong_ordering> version_cmp(std::string_view a, std::string_view b) {
    auto pa = parse_version(a);
    auto pb = parse_version(b);
    if (!pa || !pb) return std::nullopt;
    const std::size_t n = std::max(pa->size(), pb->size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing components count as zero: "1.2" equals "1.2.0" and is below "1.2.1".
        std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
        std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

std::optional<std::string> check_artifact_version(const ArtifactVersion& artifact, std::string_view installed,
                                                  const std::optional<std::string>& expected) {
    using Kind = ArtifactVersion::Kind;
    if (artifact.kind == Kind::Unverifiable)
        return "Refusing to install: the update's real version could not be verified (" + artifact.text + ").";
    if (artifact.kind == Kind::Unreadable)
        return "Refusing to install: this artifact's version should have been readable and was not (" +
               artifact.text + ").";
    const std::string& v = artifact.text;
    auto against_installed = version_cmp(v, installed);
    // An unparsable version on either side refuses the install; it is never treated as older or
    // equal.
    if (!against_installed)
        return "Refusing to install: cannot compare artifact version " + common::debug_quoted(v) +
               " with installed version " + common::debug_quoted(installed) + ".";
    // Equal versions are refused too, so neither a reinstall nor a downgrade passes.
    if (*against_installed != std::strong_ordering::greater)
        return "Refusing to install: the downloaded build is version " + v +
               ", which is not newer than the installed version " + std::string(installed) +
               ". The update manifest may have been tampered with.";
    // An absent or blank expectation skips this check. Otherwise equality is numeric, so a
    // manifest's "v1.2" matches a build "1.2.0", while one that does not parse is refused.
    if (expected && !io::trim_unicode(*expected).empty()) {
        auto against_expected = version_cmp(v, *expected);
        if (!against_expected || *against_expected != std::strong_ordering::equal)
            return "Refusing to install: the update manifest declared version " + *expected +
                   " but the downloaded build is version " + v + ".";
    }
    return std::nullopt;
}

}  // namespace quorvy::app_files::artifact_version

/*
 * Makes PNG thumbnails of synced pictures and keeps them in a private cache folder. A request
 * opens the source beneath the drive root, derives a cache file name from the team, the path, the
 * modification time and the size, and returns the cached PNG if there is one. Otherwise the source
 * is read, decoded, turned, shrunk and encoded, and the result is stored for the next request. No
 * state is held in memory between calls; a changed source simply leads to another name, and its
 * old thumbnail stays until pruning or clearing removes it.
 */
#include "team_drive/preview/thumbnail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "common/base64.hpp"
#include "fs_guard/fs_guard.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/preview/picture.hpp"

namespace quorvy::team_drive::thumbnail {

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The opened file's bytes from its start, at most limit of them.
std::optional<std::string> read_opened(int fd, std::uint64_t limit) {
    // The buffer is allocated at the full limit up front, so callers have to bound the limit
    // first.
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread carries its own offset and leaves the descriptor's position alone, so the result
        // does not depend on earlier reads.
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // The file can have become shorter since its size was taken; what was there is returned.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// What the first 16 bytes say the picture is; other known formats cannot be
// decoded here.
enum class Signature { none, decodable, other };

// Sets format only for a decodable signature; in the other cases the caller's value stays, which
// lets scale use the extension as its fallback.
Signature sniff(std::string_view b, Format& format) {
    auto starts = [&](std::string_view head, std::size_t at = 0) {
        // The size test comes first, so inputs shorter than a signature simply do not match.
        return b.size() >= at + head.size() && b.substr(at, head.size()) == head;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return format = Format::png, Signature::decodable;
    if (starts("\xff\xd8\xff")) return format = Format::jpeg, Signature::decodable;
    if (starts("GIF87a") || starts("GIF89a")) return format = Format::gif, Signature::decodable;
    if (starts("RIFF") && starts("WEBP", 8)) return format = Format::webp, Signature::decodable;
    if (starts("BM")) return format = Format::bmp, Signature::decodable;
    // These heads contain NUL bytes, so their length is given; a plain literal would be cut at the
    // first NUL.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
        starts(std::string_view("\0\0\1\0", 4)) || starts("ftyp", 4) || starts("%PDF"))
        return Signature::other;
    return Signature::none;
}

std::optional<Picture> decode(std::span<const std::uint8_t> bytes, Format format) {
    switch (format) {
        case Format::png: return decode_png(bytes);
        case Format::jpeg: return decode_jpeg(bytes);
        case Format::webp: {
            auto p = decode_pixbuf(bytes, format);
            // The EXIF block is taken from the WebP container itself, so that scale can turn the
            // picture as it does for other formats.
            if (p) p->exif = webp_exif(bytes);
            return p;
        }
        case Format::gif:
        case Format::bmp: return decode_pixbuf(bytes, format);
    }
    return std::nullopt;
}

bool make_private_dir(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The error code is tested, not the return value, because create_directories returns false for
    // a folder that already exists.
    if (ec) return false;
    // Thumbnails show the user's pictures: only this user may enter.
    ::chmod(folder.c_str(), 0700);
    return true;
}

bool write_private(const fs::path& path, std::string_view bytes) {
    // The bytes go to a neighbouring temporary file that is then renamed, so a reader of path
    // never finds a half-written PNG. The inner block closes the stream before the rename.
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        ::chmod(tmp.c_str(), 0600);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Writes are buffered, so a full disk may show only at the flush.
        if (!out.flush()) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

}  // namespace

// Closes the descriptor when the last shared owner lets go, so a preview entry and a request in
// progress can hold the same file.
OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const OpenedFile> open_synced(int root_fd, std::string_view rel_path) {
    if (rel_path.empty() || rel_path.front() == '/') return nullptr;
    // The explicit length 3 puts the NUL into the set of refused characters along with the
    // backslash and the colon.
    if (rel_path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return nullptr;
    // Without blocking: a FIFO put there is refused below, never waited on.
    auto fd = fs_guard::open_beneath(root_fd, rel_path, O_RDONLY | O_NONBLOCK);
    // A file that may not be read is still opened as a bare path handle. Its metadata can be
    // queried, but reading from that descriptor fails, so read_opened gives none for it.
    if (!fd && (fd.error().code == EACCES || fd.error().code == EPERM))
        fd = fs_guard::open_beneath(root_fd, rel_path, O_PATH);
    if (!fd) return nullptr;
    // Ownership passes on before the checks, so the descriptor is closed on the refusals below
    // too.
    auto file = std::make_shared<const OpenedFile>(*fd);
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return file;
}

// The dot is searched in the whole path: "trip/photo.JPG" is a JPEG, while "a.png/b" gives "png/b"
// and is refused.
std::optional<Format> accepted_extension(std::string_view rel_path) {
    const auto dot = rel_path.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string ext = common::ascii_lower(rel_path.substr(dot + 1));
    if (ext == "png") return Format::png;
    if (ext == "jpg" || ext == "jpeg") return Format::jpeg;
    if (ext == "gif") return Format::gif;
    if (ext == "webp") return Format::webp;
    if (ext == "bmp") return Format::bmp;
    return std::nullopt;
}

// The NUL separators keep team "a" with path "bc" apart from team "ab" with path "c". The leading
// "v2" is part of the hashed key, so changing it makes all earlier cache files miss. Times before
// the epoch count as 0.
std::string cache_key(std::string_view team_id, std::string_view rel_path, std::int64_t mtime_ns, std::uint64_t size) {
    std::string key = "v2";
    key += '\0';
    key += team_id;
    key += '\0';
    key += rel_path;
    key += '\0';
    key += std::to_string(std::max<std::int64_t>(mtime_ns, 0));
    key += '\0';
    key += std::to_string(size);
    return key;
}

// The SHA-256 digest gives 64 hex digits plus ".png", so the name has a fixed length and no
// character of the user's path reaches it.
std::string cache_name(std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len)) + ".png";
}

std::optional<std::string> scale(std::string_view bytes, Format fallback) {
    Format format = fallback;
    // The content beats the extension: a JPEG named "x.png" is decoded as JPEG. With no known
    // signature the extension decides, and a recognised but undecodable format is refused.
    if (sniff(bytes.substr(0, 16), format) == Signature::other) return std::nullopt;
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto picture = decode(data, format);
    if (!picture) return std::nullopt;
    if (!picture->exif.empty()) {
        // Turning comes before fitting because orientations 5 to 8 exchange the sides: 1000 by 500
        // with orientation 6 has to end as 128 by 256.
        if (auto o = exif_orientation(picture->exif)) *picture = oriented(*picture, *o);
    }
    const auto [w, h] = fitted_size(picture->width, picture->height);
    return encode_png(shrink(*picture, w, h));
}

std::string data_url(std::string_view png) { return "data:image/png;base64," + common::base64::encode(png); }

// Any refusal or failure gives none, but a thumbnail that cannot be cached is still returned. The
// cheap checks run first: the extension before the file is opened, the size before anything is
// read.
std::optional<std::string> thumbnail_for(std::string_view team_id, int root_fd, std::string_view rel_path,
                                         const fs::path& folder) {
    const auto fallback = accepted_extension(rel_path);
    if (!fallback) return std::nullopt;
    const auto file = open_synced(root_fd, rel_path);
    if (!file) return std::nullopt;
    struct stat st {};
    // The metadata is read from the open descriptor, so the cache name and the bytes belong to the
    // same file even if the path is replaced meanwhile.
    if (::fstat(file->fd(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxSourceBytes) return std::nullopt;
    const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    const fs::path path = folder / cache_name(cache_key(team_id, rel_path, mtime_ns, size));
    // A hit skips the decoding altogether, and it does not refresh the cache file's modification
    // time.
    if (auto cached = read_whole(path)) return data_url(*cached);
    const auto bytes = read_opened(file->fd(), size);
    if (!bytes) return std::nullopt;
    const auto png = scale(*bytes, *fallback);
    if (!png) return std::nullopt;
    if (make_private_dir(folder) && write_private(path, *png)) prune(folder);
    return data_url(*png);
}

// Brings the folder from above kPruneAbove down to kPruneTo; with the two limits apart, not every
// new thumbnail sets off another round of deletions. The order is by time of writing, not of last
// use.
void prune(const fs::path& folder) {
    struct Kept {
        std::int64_t mtime_ns;
        std::uint64_t size;
        fs::path path;
    };
    std::vector<Kept> kept;
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        struct stat st {};
        // lstat does not follow links, so links and subfolders are neither counted nor deleted.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        kept.push_back({mtime_ns, static_cast<std::uint64_t>(st.st_size), it->path()});
        total += static_cast<std::uint64_t>(st.st_size);
    }
    if (total <= kPruneAbove) return;
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.mtime_ns < b.mtime_ns; });
    for (const auto& k : kept) {
        if (total <= kPruneTo) break;
        // Only a file that was really removed lowers the total; otherwise the next oldest one goes
        // as well. The min keeps the unsigned total from wrapping.
        if (fs::remove(k.path, ec) && !ec) total -= std::min(total, k.size);
    }
}

// The preview cache is cleared through this function too, so it must not assume that the folder
// holds thumbnails.
bool clear_cache(const fs::path& folder) {
    // Beneath the cache's real folder, never following a link inside it.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(folder, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory;
    return fs_guard::remove_tree(real).has_value();
}

// Names the folder without creating it; make_private_dir does that when the first thumbnail is
// stored.
std::expected<fs::path, std::string> cache_dir_of(framework::AppHandle& app) {
    const auto& cache = app.paths().app_cache;
    if (cache.empty()) return std::unexpected(std::string("no cache folder is known"));
    return cache / "team-drive-thumbs";
}

}  // namespace quorvy::team_drive::thumbnail

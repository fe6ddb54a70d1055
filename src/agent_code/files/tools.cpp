#include "agent_code/files/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent_code/files/confine.hpp"
#include "agent_code/files/errors.hpp"
#include "agent_code/files/unicode.hpp"
#include "agent_code/files/walk.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::tools {

namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Lines of a file through an 8192-byte buffer: a line ends at a line feed,
// a carriage return before it is dropped, a last line without one counts.
class LineReader {
public:
    enum class Status { Line, End, Error };
    explicit LineReader(int fd) : fd_(fd) {}

    Status next(std::string& line) {
        line.clear();
        for (;;) {
            const auto nl = std::find(buffer_ + pos_, buffer_ + len_, '\n');
            line.append(buffer_ + pos_, nl);
            if (nl != buffer_ + len_) {
                pos_ = static_cast<std::size_t>(nl - buffer_) + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Status::Line;
            }
            pos_ = len_ = 0;
            ssize_t n;
            do n = ::read(fd_, buffer_, sizeof buffer_);
            while (n < 0 && errno == EINTR);
            if (n < 0) return Status::Error;
            if (n == 0) {
                if (line.empty()) return Status::End;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Status::Line;
            }
            len_ = static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    char buffer_[kReadBuffer];
    std::size_t pos_ = 0, len_ = 0;
};

bool has_nul_prefix(int fd) {
    char probe[kTextProbe];
    const ssize_t n = ::pread(fd, probe, sizeof probe, 0);
    if (n <= 0) return false;
    return std::memchr(probe, 0, static_cast<std::size_t>(n)) != nullptr;
}

}  // namespace

std::string rel_of(const fs::path& root, const fs::path& path) {
    std::string text;
    const std::string& r = root.native();
    const std::string& p = path.native();
    if (!r.empty() && p.starts_with(r) && (p.size() == r.size() || p[r.size()] == '/' || r.back() == '/')) {
        text = common::utf8_lossy(std::string_view(p).substr(r.size()));  // the walks' own paths
    } else if (confine::inside(path, root)) {
        const fs::path rel = path.lexically_relative(root);
        if (rel != ".") text = common::utf8_lossy(rel.native());
    } else {
        text = common::utf8_lossy(p);
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    if (confine::inside(path, root))
        while (!text.empty() && text.front() == '/') text.erase(0, 1);
    return text;
}

bool is_text_fd(int fd) { return !has_nul_prefix(fd); }

bool is_text(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return false;
    return is_text_fd(fd.get());
}

Result<Json> tree(const fs::path& root, std::string_view path, std::uint64_t depth) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(kProjectFolderMissing);
    auto target = confine::resolve(canonical_root, path);
    if (!target) return std::unexpected(target.error());
    if (!fs::is_directory(*target, ec)) return fail(kNotAFolder);
    const std::size_t walk_depth = depth == 0 ? 1 : static_cast<std::size_t>(std::min(depth, kTreeMaxDepth));

    Json entries = Json::array();
    bool truncated = false;
    walk::walk(
        *target, walk_depth,
        [](const walk::Entry& e) { return e.depth == 0 || !confine::is_refused_name(e.path.filename().native()); },
        [&](const walk::Entry& e) {
            if (e.depth == 0) return true;
            if (entries.size() >= kTreeEntries) {
                truncated = true;
                return false;
            }
            Json entry = Json::object();
            entry["path"] = rel_of(canonical_root, e.path);
            entry["kind"] = e.kind == walk::Kind::Dir ? "dir" : "file";
            entries.push_back(std::move(entry));
            return true;
        });
    Json answer = Json::object();
    answer["root"] = rel_of(canonical_root, *target);
    answer["entries"] = std::move(entries);
    answer["truncated"] = truncated;
    return answer;
}

Result<Json> search(const fs::path& root, std::string_view path, const std::string& query,
                    const std::optional<std::string>& suffix, std::uint64_t cap, const SearchLimits& limits) {
    if (unicode::trim(query).empty()) return fail(kEmptyQuery);
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(kProjectFolderMissing);
    auto target = confine::resolve(canonical_root, path);
    if (!target) return std::unexpected(target.error());

    const bool sensitive = unicode::has_upper(query);
    const std::string needle = sensitive ? query : unicode::lower(query);
    const std::size_t max_hits = cap == 0 ? 1 : static_cast<std::size_t>(std::min(cap, kSearchMaxHits));
    const std::optional<std::string> wanted_suffix =
        suffix ? std::optional<std::string>(unicode::lower(*suffix)) : std::nullopt;

    const auto started = std::chrono::steady_clock::now();
    std::size_t files = 0;
    bool stopped = false;
    Json hits = Json::array();
    std::string line;

    walk::walk(
        *target, kSearchDepth,
        [](const walk::Entry& e) { return e.depth == 0 || !confine::is_refused_name(e.path.filename().native()); },
        [&](const walk::Entry& e) {
            if (files > limits.max_files - 1 || std::chrono::steady_clock::now() - started > limits.max_time) {
                stopped = true;
                return false;
            }
            if (e.kind != walk::Kind::File) return true;
            if (wanted_suffix && !unicode::lower(e.path.native()).ends_with(*wanted_suffix)) return true;
            const fs::path rel = e.path.lexically_relative(canonical_root);
            if (confine::denied(rel)) return true;
            // O_NOFOLLOW: a file swapped for a link since the walk met it is not read.
            Fd fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
            struct stat st {};
            // One that cannot be opened fails the text test and is not counted.
            if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
            if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes || !is_text_fd(fd.get())) return true;
            ++files;
            const std::string rel_text = rel_of(canonical_root, e.path);
            LineReader reader(fd.get());
            for (std::size_t number = 1; reader.next(line) == LineReader::Status::Line; ++number) {
                if (!common::is_valid_utf8(line)) break;
                const bool found = sensitive ? line.find(needle) != std::string::npos
                                             : unicode::lower(line).find(needle) != std::string::npos;
                if (!found) continue;
                Json hit = Json::object();
                hit["path"] = rel_text;
                hit["line"] = number;
                hit["text"] = std::string(unicode::first_chars(unicode::trim(line), kLineChars));
                hits.push_back(std::move(hit));
                if (hits.size() >= max_hits) return false;
            }
            return true;
        });

    Json answer = Json::object();
    answer["query"] = query;
    const bool capped = hits.size() >= max_hits;
    answer["hits"] = std::move(hits);
    answer["files_searched"] = files;
    answer["truncated"] = capped || stopped;
    if (stopped) answer["note"] = std::string(kSearchNote);
    return answer;
}

Result<Json> read(const fs::path& root, std::string_view path, std::uint64_t first, std::optional<std::uint64_t> last) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(kProjectFolderMissing);
    auto target = confine::resolve(canonical_root, path);
    if (!target) return std::unexpected(target.error());
    struct stat st {};
    if (::stat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(kNotAFile);
    if (::stat(target->c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes)
        return fail(kFileTooLarge);

    auto opened = confine::open_beneath(canonical_root, *target);
    if (!opened) return opened.error() == kPathOutsideProject ? fail(kPathOutsideProject) : fail(kNotText);
    Fd fd(*opened);
    // The descriptor is what is read: check it again, in case the file changed since the stat.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kNotAFile);
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) return fail(kFileTooLarge);
    if (!is_text_fd(fd.get())) return fail(kNotText);

    const std::uint64_t start = first == 0 ? 1 : first;
    // start + 399, held at the largest number rather than wrapping round.
    const std::uint64_t widest = start > UINT64_MAX - (kReadLines - 1) ? UINT64_MAX : start + (kReadLines - 1);
    const std::uint64_t end = std::clamp(last.value_or(widest), start, widest);

    std::string text, line;
    std::uint64_t count = 0;
    LineReader reader(fd.get());
    for (;;) {
        const auto status = reader.next(line);
        if (status == LineReader::Status::Error) return std::unexpected(std::string(std::strerror(errno)));
        if (status == LineReader::Status::End) break;
        ++count;
        if (count < start || count > end) continue;
        if (!text.empty() || count > start) text += '\n';
        text += std::to_string(count);
        text += '\t';
        if (common::is_valid_utf8(line)) text += unicode::first_chars(line, kLineChars);
    }
    Json answer = Json::object();
    answer["path"] = rel_of(canonical_root, *target);
    answer["start"] = start;
    answer["end"] = std::min(end, count);
    answer["total_lines"] = count;
    answer["text"] = std::move(text);
    return answer;
}

}  // namespace quorvy::agent_code::tools

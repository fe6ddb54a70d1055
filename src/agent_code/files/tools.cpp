/*
 * Lists, searches and reads files below a project root and answers in JSON. Each operation has an
 * overload taking a path, which opens the folder and passes it to the overload that works on the
 * open root. There the requested path is resolved against the root and opened beneath the root's
 * descriptor. tree and search then walk from that descriptor; search gathers walked entries into
 * batches, has threads fill one outcome per entry, and merges them in walk order. read judges and
 * reads a single descriptor line by line.
 */
#include "agent_code/files/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>
#include <cerrno>
#include <cstring>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/confine.hpp"
#include "agent_code/files/errors.hpp"
#include "agent_code/files/unicode.hpp"
#include "agent_code/files/walk.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::tools {

namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Owns one descriptor and closes it once, hence no copies. A negative number is allowed and stands
// for nothing opened, so a failed open can be wrapped before it is tested.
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

    // Appends to line across refills, so a line longer than the buffer comes out whole, and a
    // carriage return at the end of one fill is still dropped when its line feed starts the next.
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
            // The rest of the buffer is already in line, so the whole buffer can be filled again.
            pos_ = len_ = 0;
            ssize_t n;
            do n = ::read(fd_, buffer_, sizeof buffer_);
            while (n < 0 && errno == EINTR);
            if (n < 0) return Status::Error;
            if (n == 0) {
                // After a final line feed nothing is pending, so "a\n" gives one line and then
                // End. "a\nb" gives two, the second from the return below.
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

// pread leaves the file offset alone, so a reader can start at the first byte afterwards. An empty
// file or a failed read gives false, which is_text_fd reports as text.
bool has_nul_prefix(int fd) {
    char probe[kTextProbe];
    const ssize_t n = ::pread(fd, probe, sizeof probe, 0);
    if (n <= 0) return false;
    return std::memchr(probe, 0, static_cast<std::size_t>(n)) != nullptr;
}

// Entries searched together: small at first, so the first hits come soon.
constexpr std::size_t kFirstBatch = 8, kLastBatch = 1024;
// Includes the calling thread, which searches too.
constexpr unsigned kMaxWorkers = 8;

// What the threads share, read-only. It holds references, so the strings behind it must outlive
// the search. The suffix is already lower case, and so is the needle unless sensitive is set.
struct FileSearch {
    const fs::path& root;
    int root_fd;
    const std::string& needle;
    bool sensitive;
    const std::optional<std::string>& suffix;
    std::size_t max_hits;
};

struct LineHit {
    std::size_t line;
    std::string text;
};

// What one file gives: whether it counts as searched, and its first hits.
struct FileOutcome {
    bool counted = false;
    std::string rel;
    std::vector<LineHit> hits;
};

// Lets search_file fold most plain lines byte by byte, without a UTF-8 check or Unicode folding.
bool ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The file's bytes up to the size limit (what grew past it since its size was
// read stays unread); false on a read error.
bool read_all(int fd, std::size_t size_hint, std::string& out) {
    out.clear();
    // One byte more than the expected size, so the end is seen without growing: for 100 bytes the
    // buffer has 101, the first read may bring 100 and the next returns 0.
    out.resize(std::min<std::size_t>(size_hint, kMaxFileBytes) + 1);
    std::size_t have = 0;
    for (;;) {
        // Reached when the file is longer than its size said: the buffer doubles, held at the
        // limit.
        if (have == out.size()) {
            if (have >= kMaxFileBytes) break;
            out.resize(std::min<std::size_t>(out.size() * 2, kMaxFileBytes));
        }
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return true;
}

// The bytes of a walked path below root, as the walk built it (root, "/" and the names).
fs::path raw_rel(const fs::path& root, const std::string& walked) {
    // Keeps the name's bytes as they are on disk, since they are used to open the file. rel_below
    // would replace invalid UTF-8 and turn backslashes into slashes. With root "/p", "/p/src/a.c"
    // gives "src/a.c".
    const std::string& r = root.native();
    if (walked.size() > r.size() && walked.starts_with(r)) {
        std::string_view rest = std::string_view(walked).substr(r.size());
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        return fs::path(std::string(rest));
    }
    return walked == r ? fs::path() : fs::path(walked).lexically_relative(root);
}

// Fills only out, so threads working on different entries need no lock. An early return before
// counted is set leaves the file out of the total. bytes and folded are scratch space, kept by the
// caller so their memory serves for the next file.
void search_file(const FileSearch& s, const walk::Entry& e, FileOutcome& out, std::string& bytes,
                 std::string& folded) {
    if (e.kind != walk::Kind::File) return;
    // The suffix is compared with the lower-cased path, so ".cpp" also takes "A.CPP".
    if (s.suffix && !unicode::lower(e.path).ends_with(*s.suffix)) return;
    // Tested before the open, so a denied file is not even opened.
    if (confine::denied(fs::path(e.path).lexically_relative(s.root))) return;
    // Beneath the root, no link followed: a file or folder swapped for a link
    // since the walk met it is not read.
    Fd fd(confine::openat_beneath(s.root_fd, raw_rel(s.root, e.path), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // The type and size are taken from the open descriptor, so they belong to the file that will
    // be read. The non-blocking open keeps a FIFO from holding up the search before it is refused
    // here.
    struct stat st {};
    // One that cannot be opened fails the text test and is not counted.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) return;
    // Text: no NUL byte among the first bytes. A file that fails to read is
    // judged by a probe of its own and counts without lines, as a read error
    // ends the lines.
    if (!read_all(fd.get(), static_cast<std::size_t>(st.st_size), bytes)) {
        if (is_text_fd(fd.get())) {
            out.counted = true;
            out.rel = rel_below(s.root, e.path);
        }
        return;
    }
    if (std::memchr(bytes.data(), 0, std::min<std::size_t>(bytes.size(), kTextProbe)) != nullptr) return;
    out.counted = true;
    out.rel = rel_below(s.root, e.path);
    const std::string_view all(bytes);
    std::size_t number = 1;
    // "a\nb\n" gives lines at 0 and 2 and then stops at 4, so a final line feed adds no empty
    // line. Without one, the end of the text closes the last line.
    for (std::size_t at = 0; at < all.size(); ++number) {
        std::size_t nl = all.find('\n', at);
        if (nl == std::string_view::npos) nl = all.size();
        std::string_view line = all.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool plain = ascii(line);
        // A line that is not UTF-8 ends this file's search; hits found before it stay and the file
        // still counts.
        if (!plain && !common::is_valid_utf8(line)) break;
        bool found;
        if (s.sensitive) {
            found = line.find(s.needle) != std::string_view::npos;
        } else if (plain) {
            folded.assign(line);
            for (char& c : folded) c = common::ascii_lower(c);
            found = folded.find(s.needle) != std::string::npos;
        } else {
            found = unicode::lower(line).find(s.needle) != std::string::npos;
        }
        if (!found) continue;
        // The match was sought in the whole line, but the text is trimmed and cut, so a match far
        // to the right may not appear in it.
        out.hits.push_back({number, std::string(unicode::first_chars(unicode::trim(line), kLineChars))});
        // One file can never contribute more than the whole answer may hold, so the rest need not
        // be read through.
        if (out.hits.size() >= s.max_hits) return;
    }
}

// Searches the files of a batch on a few threads; outcomes[i] is entries[i]'s.
void search_batch(const FileSearch& s, const std::vector<walk::Entry>& entries, std::vector<FileOutcome>& outcomes) {
    // Each fetch_add hands out an index once, so no two threads write the same outcome. outcomes
    // must already have the size of entries.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::string bytes, folded;
        for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) search_file(s, entries[i], outcomes[i], bytes, folded);
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // 8 entries give 8 / 64 + 1 = 1, so a small batch starts no thread. 130 give 3, and 1024 give
    // 17, held at 8 or at the number of cores if that is lower.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>({cores, kMaxWorkers, entries.size() / 64 + 1}));
    // Joined when this vector is destroyed on return, so the outcomes are complete for the caller.
    // Being declared after next and work, it goes first, while both still exist.
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
}

}  // namespace

namespace {

// The text of a path that starts with root and then "/" (or that is root), as
// the walks build them; none for any other path.
std::optional<std::string> rel_by_prefix(const std::string& r, std::string_view p) {
    // The character after the prefix must be a slash, or a root "/a/b" would take in "/a/bc". A
    // root that itself ends in a slash, such as "/", needs no further one.
    if (r.empty() || !p.starts_with(r) || (p.size() != r.size() && p[r.size()] != '/' && r.back() != '/'))
        return std::nullopt;
    std::string text = common::utf8_lossy(p.substr(r.size()));
    std::replace(text.begin(), text.end(), '\\', '/');
    // The root itself leaves no text or only slashes, and becomes the empty string.
    const std::size_t first = text.find_first_not_of('/');
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

}  // namespace

// Works on the text alone where the prefix fits, and builds path objects only when it does not.
std::string rel_below(const fs::path& root, std::string_view walked) {
    if (auto text = rel_by_prefix(root.native(), walked)) return std::move(*text);
    return rel_of(root, fs::path(walked));
}

// A path outside the root is given in full, with its leading slash kept; one inside loses it.
std::string rel_of(const fs::path& root, const fs::path& path) {
    if (auto text = rel_by_prefix(root.native(), path.native())) return std::move(*text);
    std::string text;
    const std::string& p = path.native();
    if (confine::inside(path, root)) {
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

namespace {

// The target of a walk opened beneath the root: none when it is not there as
// a folder (or file) the walk may enter; "path_outside_project" for a link on the way.
std::expected<int, std::string> open_target(const fs_guard::ReadFile& root, const fs::path& target, int flags) {
    // The root relative to itself is ".", which is passed on as an empty path.
    fs::path rel = target.lexically_relative(root.path());
    if (rel == ".") rel.clear();
    const int fd = confine::openat_beneath(root.fd(), rel, flags);
    if (fd >= 0) return fd;
    if (errno == ELOOP || errno == EXDEV) return std::unexpected(std::string(kPathOutsideProject));
    // errno still holds the reason here, and tree reads it; nothing that may change errno should
    // come between.
    return -1;
}

}  // namespace

Result<Json> tree(const fs::path& root, std::string_view path, std::uint64_t depth) {
    auto opened = open_folder(root);
    if (!opened) return std::unexpected(opened.error());
    return tree(*opened, path, depth);
}

// A target that cannot be opened gives an empty list rather than an error, except when it is no
// folder or a link lies on the way.
Result<Json> tree(const fs_guard::ReadFile& root, std::string_view path, std::uint64_t depth) {
    const fs::path& canonical_root = root.path();
    auto target = confine::resolve(root, path);
    if (!target) return std::unexpected(target.error());
    auto opened = open_target(root, *target, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (!opened) return std::unexpected(opened.error());
    // Must stay right after the open, while errno is still from it. It is a separate case because
    // a negative descriptor is otherwise taken as nothing to list.
    if (*opened < 0 && errno == ENOTDIR) return fail(kNotAFolder);
    Fd dir(*opened);
    // Depth 0 is treated as 1, and larger values are held at kTreeMaxDepth.
    const std::size_t walk_depth = depth == 0 ? 1 : static_cast<std::size_t>(std::min(depth, kTreeMaxDepth));

    Json entries = Json::array();
    bool truncated = false;
    if (dir.get() >= 0)
        walk::walk_from(
            dir.get(), target->native(), walk_depth,
            [](const walk::Entry& e) { return e.depth == 0 || !confine::is_refused_name(e.name()); },
            [&](const walk::Entry& e) {
                // Depth 0 is the starting folder, which the answer already names as "root".
                if (e.depth == 0) return true;
                // Set only when a further entry turns up, so a tree of exactly kTreeEntries
                // entries is not called truncated.
                if (entries.size() >= kTreeEntries) {
                    truncated = true;
                    return false;
                }
                Json entry = Json::object();
                entry["path"] = rel_below(canonical_root, e.path);
                entry["kind"] = e.kind == walk::Kind::Dir ? "dir" : "file";
                entries.push_back(std::move(entry));
                return true;
            });
    Json answer = common::json::object_with_room(3);
    answer["root"] = rel_of(canonical_root, *target);
    answer["entries"] = std::move(entries);
    answer["truncated"] = truncated;
    return answer;
}

Result<Json> search(const fs::path& root, std::string_view path, const std::string& query,
                    const std::optional<std::string>& suffix, std::uint64_t cap, const SearchLimits& limits) {
    // Checked before the folder is opened, so an empty query is reported as such even when the
    // folder is missing.
    if (unicode::trim(query).empty()) return fail(kEmptyQuery);
    auto opened = open_folder(root);
    if (!opened) return std::unexpected(opened.error());
    return search(*opened, path, query, suffix, cap, limits);
}

Result<Json> search(const fs_guard::ReadFile& root, std::string_view path, const std::string& query,
                    const std::optional<std::string>& suffix, std::uint64_t cap, const SearchLimits& limits) {
    if (unicode::trim(query).empty()) return fail(kEmptyQuery);
    const fs::path& canonical_root = root.path();
    auto target = confine::resolve(root, path);
    if (!target) return std::unexpected(target.error());
    // No O_DIRECTORY, unlike tree: the start may be a single file.
    auto opened = open_target(root, *target, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::unexpected(opened.error());
    Fd start(*opened);

    // An upper-case letter in the query makes the search exact: "foo" finds "Foo" and "foo", while
    // "Foo" finds only "Foo".
    const bool sensitive = unicode::has_upper(query);
    const std::string needle = sensitive ? query : unicode::lower(query);
    const std::size_t max_hits = cap == 0 ? 1 : static_cast<std::size_t>(std::min(cap, kSearchMaxHits));
    const std::optional<std::string> wanted_suffix =
        suffix ? std::optional<std::string>(unicode::lower(*suffix)) : std::nullopt;
    const FileSearch one{canonical_root, root.fd(), needle, sensitive, wanted_suffix, max_hits};

    const auto started = std::chrono::steady_clock::now();
    std::size_t files = 0;
    bool stopped = false, full = false;
    Json hits = Json::array();

    // The walk collects a batch of entries in order; their files are searched
    // in parallel and the outcomes taken in walk order, so the answer and the
    // stops are those of one file after the other.
    std::vector<walk::Entry> batch;
    std::vector<FileOutcome> outcomes;
    // Doubles after each full batch: 8, 16, 32 and so on up to 1024.
    std::size_t batch_size = kFirstBatch;
    // Returns false to end the walk, with stopped or full telling why. Outcomes after that point
    // are dropped although their files were already searched.
    const auto drain = [&]() -> bool {
        outcomes.assign(batch.size(), FileOutcome{});
        search_batch(one, batch, outcomes);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Asked before each entry is taken, not only counted ones. With max_files 2, the entry
            // after the second counted file ends the search.
            if (files > limits.max_files - 1 || std::chrono::steady_clock::now() - started > limits.max_time) {
                stopped = true;
                return false;
            }
            auto& o = outcomes[i];
            if (!o.counted) continue;
            ++files;
            for (auto& h : o.hits) {
                Json hit = Json::object();
                hit["path"] = o.rel;
                hit["line"] = h.line;
                hit["text"] = std::move(h.text);
                hits.push_back(std::move(hit));
                if (hits.size() >= max_hits) {
                    full = true;
                    return false;
                }
            }
        }
        // Not reached on an early stop, so batch then still holds entries; that is why the last
        // drain also asks for stopped and full.
        batch.clear();
        batch_size = std::min(batch_size * 2, kLastBatch);
        return true;
    };

    if (start.get() >= 0)
        walk::walk_from(
            start.get(), target->native(), kSearchDepth,
            [](const walk::Entry& e) { return e.depth == 0 || !confine::is_refused_name(e.name()); },
            [&](const walk::Entry& e) {
                batch.push_back(e);
                if (batch.size() >= batch_size) return drain();
                return true;
            });
    // The walk usually ends with a batch not yet full, whose files would otherwise go unsearched.
    if (!stopped && !full && !batch.empty()) drain();

    Json answer = common::json::object_with_room(5);
    answer["query"] = query;
    // Taken before hits is moved into the answer. Reaching the limit exactly counts as truncated,
    // whether or not more hits would have followed.
    const bool capped = hits.size() >= max_hits;
    answer["hits"] = std::move(hits);
    answer["files_searched"] = files;
    answer["truncated"] = capped || stopped;
    if (stopped) answer["note"] = std::string(kSearchNote);
    return answer;
}

Result<Json> read(const fs::path& root, std::string_view path, std::uint64_t first, std::optional<std::uint64_t> last) {
    auto opened = open_folder(root);
    if (!opened) return std::unexpected(opened.error());
    return read(*opened, path, first, last);
}

// Goes through the whole file even when few lines are wanted, because the answer gives the total
// number of lines.
Result<Json> read(const fs_guard::ReadFile& root, std::string_view path, std::uint64_t first,
                  std::optional<std::uint64_t> last) {
    const fs::path& canonical_root = root.path();
    auto target = confine::resolve(root, path);
    if (!target) return std::unexpected(target.error());
    auto opened = confine::open_beneath(root, *target);
    // A link leading out keeps its own error; other open failures, a missing file among them, are
    // reported as not text.
    if (!opened) return opened.error() == kPathOutsideProject ? fail(kPathOutsideProject) : fail(kNotText);
    Fd fd(*opened);
    // The descriptor is what is judged and read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kNotAFile);
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) return fail(kFileTooLarge);
    if (!is_text_fd(fd.get())) return fail(kNotText);

    const std::uint64_t start = first == 0 ? 1 : first;
    // start + 399, held at the largest number rather than wrapping round.
    const std::uint64_t widest = start > UINT64_MAX - (kReadLines - 1) ? UINT64_MAX : start + (kReadLines - 1);
    // With start 10 the widest end is 409: no last or 1000 gives 409, and a last of 5 gives 10, so
    // at least one line is asked for.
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
        // A line that is not UTF-8 keeps its number with no text after it, so the numbering stays
        // true to the file.
        if (common::is_valid_utf8(line)) text += unicode::first_chars(line, kLineChars);
    }
    Json answer = Json::object();
    answer["path"] = rel_of(canonical_root, *target);
    answer["start"] = start;
    // A start past the end is no error: for a file of 3 lines, start 10 gives start 10, end 3 and
    // empty text.
    answer["end"] = std::min(end, count);
    answer["total_lines"] = count;
    answer["text"] = std::move(text);
    return answer;
}

}  // namespace quorvy::agent_code::tools

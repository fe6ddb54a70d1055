// The store: chat folders, the copy with its digest, record files, the size
// limits and the read side.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_attachments/agent_attachments.hpp"
#include "common/atomic_write.hpp"
#include "common/held_file.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/db.hpp"

namespace quorvy::agent_attachments {

namespace {
constexpr std::size_t kPiece = 262144;

Refused keep_failed(const std::string& why) { return {"store_failed", "Quorvy could not keep the file: " + why}; }
Refused copy_failed(const std::string& why) { return {"store_failed", "Quorvy could not copy the file: " + why}; }
std::string os_text(int err) { return std::strerror(err); }

// A UUID without its dashes, or an empty string when none could be made.
std::string lowercase_uuid_hex() {
    auto id = common::uuid_v4();
    std::string out;
    if (id)
        for (char c : *id)
            if (c != '-') out.push_back(c);
    return out;
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Closes its descriptor at the end of the scope; -1 means nothing is open. Don't copy one that is
// open, since both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A running SHA-256. hex() finalises the context, so call it once, after the last add().
struct Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    void add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx, data, n); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
        return common::to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
    }
};

// Copies the open file into out, digesting it and flushing it; the error is
// the text after "could not copy the file: ".
std::expected<std::string, std::string> copy_into(int source, int out) {
    // Rewinds first, because the descriptor comes from the caller and its offset may not be at the
    // start.
    if (::lseek(source, 0, SEEK_SET) < 0) return std::unexpected(os_text(errno));
    Digest digest;
    std::string piece(kPiece, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(source, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text(errno));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Tests the bytes really read, not the size known earlier, since the source can grow
        // during the copy. The piece that crosses the limit is neither digested nor written.
        if (total > kMaxFileBytes) return std::unexpected(std::string("the file grew past 200 MB"));
        digest.add(piece.data(), static_cast<std::size_t>(n));
        // write may take fewer bytes than asked, so the rest of the piece is offered again from
        // done onward.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, piece.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_text(errno));
            }
            done += w;
        }
    }
    // Flushed here, before store_file renames the copy and writes the record that names it.
    if (::fsync(out) != 0) return std::unexpected(os_text(errno));
    return digest.hex();
}

// The temporary copy ".<32 hex digits>.part", created new and held
// (common::hold) so that no sweep takes it, nor the copy it becomes, before
// its record is written.
std::expected<int, std::string> create_held_copy(const fs::path& folder, fs::path& tmp) {
    // A name already taken or a hold that fails moves on to a fresh name, up to eight times;
    // another open error ends the search at once. On success the caller owns the descriptor, and
    // tmp holds its path.
    for (int attempt = 0; attempt < 8; ++attempt) {
        tmp = folder / ("." + lowercase_uuid_hex() + ".part");
        // O_EXCL makes open fail on a name that exists, even as a link, so the copy never lands in
        // a file made by something else.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(os_text(errno));
        }
        if (common::hold(fd)) return fd;
        ::close(fd);
    }
    return std::unexpected(os_text(EEXIST));
}

// Keeps at most 300 code points of the trimmed caption. Dropped characters don't count towards the
// 300, and a caption with nothing left becomes none, so the record gets no empty "caption".
std::optional<std::string> clean_caption(const std::optional<std::string>& caption) {
    if (!caption) return std::nullopt;
    const std::string_view text = common::trim_unicode_space(*caption);
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size() && kept < 300;) {
        auto step = common::utf8_step(text, at);
        // A malformed sequence becomes one U+FFFD, which counts as a kept character, so the output
        // is valid UTF-8.
        const char32_t c = step.kind == common::Utf8Step::Kind::Valid ? step.code_point : U'\uFFFD';
        at += step.length;
        // Drops format characters and the control ranges 0x00-0x1F and 0x7F-0x9F. Nothing takes
        // their place: "a", newline, "b" becomes "ab".
        if (is_format_char(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        common::append_utf8(out, c);
        ++kept;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0; a plain cast would give a huge time that sorts as the
    // newest file.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> read_small(const fs::path& p) {
    Fd in{fs_guard::open_regular(AT_FDCWD, p, O_RDONLY).value_or(-1)};
    if (in.fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Tested after the append, so a text of exactly 1048576 bytes still passes.
        if (out.size() > (1u << 20)) return std::nullopt;  // no record is this large
    }
    return out;
}

std::optional<Attachment> read_record(const fs::path& p) {
    auto text = read_small(p);
    if (!text) return std::nullopt;
    return Attachment::from_text(*text);
}

// Rebuilds the name store_file gave the copy. The name may come from a record on disk, so it goes
// through safe_name again before it joins a path; both places agree only while safe_name leaves
// its own results unchanged.
fs::path copy_path(const fs::path& folder, std::string_view id, std::string_view name) {
    return folder / (std::string(id) + "-" + safe_name(name));
}

// The record goes first: if the second unlink does not happen, a copy without a record remains,
// not a record that names a missing file. Failures are ignored.
void remove_pair(const Stored& s) {
    ::unlink(s.meta.c_str());
    ::unlink(s.file.c_str());
}

// Sixteen is the number of digest digits store_file takes as the id.
bool is_hex16(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) { return common::hex_value(c) >= 0; });
}

std::string refused_text(std::string_view message) { return "unknown_attachment: " + std::string(message); }
}  // namespace

std::expected<fs::path, std::string> store_root(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "agent-attachments";
}

// The allowed characters leave out "/" and ".", so an accepted id is one folder name directly
// below root and can't climb out of it. An empty id would name root itself and is refused, as is
// one above 80 characters.
Result<fs::path> chat_dir(const fs::path& root, std::string_view chat_id) {
    const bool ok = !chat_id.empty() && chat_id.size() <= 80 && std::all_of(chat_id.begin(), chat_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!ok) return std::unexpected(Refused{"invalid_chat", "That is not an Agent chat."});
    return root / std::string(chat_id);
}

// The id comes from the content, so the final name is known only after copying: temporary copy,
// digest, rename, preview, record, then limits. A failure up to the rename removes the temporary
// copy; the record comes after the copy because scan and located find files through records alone.
Result<Attachment> store_file(const fs::path& root, std::string_view chat_id, const Checked& checked,
                              const std::optional<std::string>& caption, bool no_poster) {
    auto folder = chat_dir(root, chat_id);
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected(keep_failed(ec.message()));

    fs::path tmp;
    auto created = create_held_copy(*folder, tmp);
    if (!created) return std::unexpected(copy_failed(created.error()));
    // Open, and so held, until the record names the copy.
    const Fd copy{*created};
    auto digest = copy_into(checked.file, copy.fd);
    if (!digest) {
        ::unlink(tmp.c_str());
        return std::unexpected(copy_failed(digest.error()));
    }
    // The first 16 hex digits are 64 bits of the SHA-256. The same content stored again in a chat
    // gets the same id, and so replaces its record instead of adding a second one.
    const std::string id = digest->substr(0, 16);

    std::uint64_t size = checked.size;
    // Takes the size of the finished copy, as the source may have changed since it was checked;
    // checked.size remains only if fstat fails.
    if (struct stat st {}; ::fstat(copy.fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);

    const std::string file_name =
        checked.real_path.has_filename() ? plain(checked.real_path.filename()) : std::string();
    const std::string name = safe_name(file_name);
    const FileType type = type_of(name);

    // Renamed over a copy of the same content too, so that the copy the
    // record names is the held one.
    const fs::path stored = *folder / (id + "-" + name);
    if (::rename(tmp.c_str(), stored.c_str()) != 0) {
        // Saved before unlink, which may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(keep_failed(os_text(err)));
    }

    Attachment a;
    a.id = id;
    a.chat_id = std::string(chat_id);
    a.name = name;
    a.size = size;
    a.mime = std::string(type.mime);
    a.kind = std::string(type.kind);
    if (a.kind == "image" || a.kind == "video") {
        // Runs after the rename because it is given the final path.
        Preview p = preview(stored, a.kind, size, no_poster);
        if (p.size) a.w = p.size->first, a.h = p.size->second;
        a.thumb = std::move(p.thumb);
    }
    a.caption = clean_caption(caption);
    // The full local path stays in the stored record; public_copy is what takes it out.
    a.source = plain(checked.real_path);
    a.at = now_ms();

    const fs::path meta = *folder / (id + ".json");
    // Must be read before the write below replaces it, or the earlier name is lost.
    const auto earlier = read_record(meta);
    if (auto written = common::write_atomic_steps(meta, a.to_text(), 0644); !written)
        return std::unexpected(keep_failed(written.error().system_text));
    // The same content under a new name: the old copy would be unreachable and uncounted.
    if (earlier && earlier->id == id) {
        const fs::path old = copy_path(*folder, id, earlier->name);
        // Content stored first as a.pdf and then as b.pdf leaves "<id>-a.pdf" to delete. Under an
        // unchanged name both paths are equal, and without this test the new copy would be
        // deleted.
        if (old != stored) ::unlink(old.c_str());
    }

    // Runs once the record is on disk, so that the scan inside counts the new file too.
    apply_limits(root, chat_id, id);
    return a;
}

// Builds the list from the record files at each call, with no index kept. A missing root gives an
// empty list, and an entry that can't be opened as a folder is passed over.
std::vector<Stored> scan(const fs::path& root) {
    std::vector<Stored> out;
    std::error_code ec;
    fs::directory_iterator chats(root, ec);
    if (ec) return out;
    for (const auto& chat : chats) {
        std::error_code inner;
        fs::directory_iterator files(chat.path(), inner);
        if (inner) continue;
        for (const auto& entry : files) {
            const fs::path& p = entry.path();
            // An attached file may itself end in .json; the name test below drops it, because
            // "<id>-data.json" is not "<id>.json".
            if (p.extension() != ".json") continue;
            auto record = read_record(p);
            // The paths below are built from the record: only the store's own
            // ids, in the record file of that id, name its files.
            if (!record || !is_hex16(record->id) || p.filename() != record->id + ".json") continue;
            // The chat is taken from the folder name, not from the record's chat_id, so it matches
            // where the files really lie.
            out.push_back(Stored{plain(chat.path().filename()), record->id, p,
                                 copy_path(chat.path(), record->id, record->name), record->size, record->at});
        }
    }
    return out;
}

// Two passes, both oldest first: the first brings this chat under kChatLimit, the second the whole
// store under kStoreLimit. Sizes are those in the records, not measured again.
void apply_limits(const fs::path& root, std::string_view chat_id, std::string_view new_id) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::vector<Stored> all = scan(root);
    std::stable_sort(all.begin(), all.end(), [](const Stored& a, const Stored& b) { return a.at < b.at; });
    std::vector<bool> removed(all.size(), false);

    std::uint64_t chat_sum = 0;
    for (const auto& s : all)
        if (s.chat == chat_id) chat_sum += s.size;
    if (chat_sum > kChatLimit) {
        // Stops as soon as the sum fits. With a limit of 100 and sizes 40, 50 and a new 30, the
        // sum of 120 falls to 80 after the oldest goes, and the 50 stays.
        for (std::size_t i = 0; i < all.size() && chat_sum > kChatLimit; ++i) {
            // The file just stored is spared, so the sum can stay above the limit when that file
            // alone exceeds it.
            if (all[i].chat != chat_id || all[i].id == new_id) continue;
            remove_pair(all[i]);
            removed[i] = true;
            // The min keeps the unsigned sum from wrapping below zero, which would keep the loop
            // deleting.
            chat_sum -= std::min(chat_sum, all[i].size);
        }
    }

    // Counted afresh without the files the first pass removed; all still lists them.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!removed[i]) total += all[i].size;
    if (total > kStoreLimit) {
        for (std::size_t i = 0; i < all.size() && total > kStoreLimit; ++i) {
            // The chat is compared as well as the id, because the same content in another chat has
            // the same id and may be removed.
            if (removed[i] || (all[i].chat == chat_id && all[i].id == new_id)) continue;
            remove_pair(all[i]);
            total -= std::min(total, all[i].size);
        }
    }
}

// A malformed id or an unreadable record answers kRecordNotFound; a record that doesn't match its
// place, or whose copy is gone, answers kNoLongerHere.
std::expected<Located, std::string> located(const fs::path& root, std::string_view chat_id, std::string_view id) {
    auto folder = chat_dir(root, chat_id);
    if (!folder) return std::unexpected(folder.error().text());
    // Tested before the id becomes part of a path.
    if (!is_hex16(id)) return std::unexpected(refused_text(kRecordNotFound));
    auto record = read_record(*folder / (std::string(id) + ".json"));
    if (!record) return std::unexpected(refused_text(kRecordNotFound));
    const fs::path file = copy_path(*folder, id, record->name);
    if (record->id != id || record->chat_id != chat_id || !is_regular(file))
        return std::unexpected(refused_text(kNoLongerHere));
    return Located{std::move(*record), file};
}

std::expected<Located, std::string> located(const framework::AppHandle& app, std::string_view chat_id,
                                            std::string_view id) {
    auto root = store_root(app);
    if (!root) return std::unexpected(root.error());
    return located(*root, chat_id, id);
}

std::expected<std::string, std::string> read_chunk(const fs::path& file, std::uint64_t offset, std::size_t max) {
    auto opened = fs_guard::open_regular(AT_FDCWD, file, O_RDONLY);
    if (!opened) return std::unexpected(opened.error().text);
    Fd in{*opened};
    // Clamped because off_t is signed: a larger offset would turn negative in the cast.
    if (::lseek(in.fd, static_cast<off_t>(std::min<std::uint64_t>(offset, INT64_MAX)), SEEK_SET) < 0)
        return std::unexpected(os_text(errno));
    // Bounds the buffer below, however much the caller asks for.
    const std::size_t want = std::min(max, kMaxChunk);
    std::string out(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(in.fd, out.data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text(errno));
        }
        // Short reads are continued, so fewer bytes than want means the end of the file was
        // reached. An offset at or past the end gives an empty string, not an error.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace quorvy::agent_attachments

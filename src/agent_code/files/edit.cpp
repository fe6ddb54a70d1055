/*
 * Changes text files below an opened code root and keeps enough of each change in memory to
 * reverse it. write and edit share one course: resolve the target, take its PathLock, settle and
 * read the file, make an id, write, then record the old and new text. undo goes from the record
 * back to the file and drops the record last. The history is shared by the whole process behind
 * its own guard, and a path lock is taken before that guard, never while holding it. Failures come
 * back as strings.
 */
#include "agent_code/files/edit.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/beneath.hpp"
#include "agent_code/files/confine.hpp"
#include "agent_code/files/errors.hpp"
#include "agent_code/files/tools.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvy::agent_code::edit {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Serialises the changes of one file: a write, edit or undo holds the file's
// lock from its read to its record, so none overwrites another unseen.
class PathLock {
public:
    // Keyed by the path's exact text, so callers pass the resolved target: two spellings of one
    // file then meet at the same mutex.
    explicit PathLock(const fs::path& path) : key_(path.native()) {
        {
            std::lock_guard table_lock(table_mutex());
            auto& entry = table()[key_];
            if (!entry) entry = std::make_shared<std::mutex>();
            mutex_ = entry;
        }
        // Locked after the table's mutex is released, so waiting for one busy file does not hold
        // up work on others. The shared pointer keeps the mutex alive during the wait.
        mutex_->lock();
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;
    ~PathLock() {
        mutex_->unlock();
        // New holders copy the pointer under this same mutex, so the count cannot grow between the
        // check and the erase.
        std::lock_guard table_lock(table_mutex());
        // Only the table and this lock hold it: nobody waits, drop the entry.
        if (mutex_.use_count() == 2) table().erase(key_);
        // Given up while the table is still locked. Released later, another lock ending just then
        // could count this one too and leave its entry in the table for good.
        mutex_.reset();
    }

private:
    static std::mutex& table_mutex() {
        static std::mutex m;
        return m;
    }
    static std::unordered_map<std::string, std::shared_ptr<std::mutex>>& table() {
        static std::unordered_map<std::string, std::shared_ptr<std::mutex>> t;
        return t;
    }
    std::string key_;
    std::shared_ptr<std::mutex> mutex_;
};

// Drops a CR only when an LF follows; a lone CR stays: "a\r\nb\rc" becomes "a\nb\rc". Text that is
// not empty never becomes empty, which the search loops in edit rely on.
std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Puts a CR before each LF without looking at what precedes it, so "\r\n" would become "\r\r\n".
// write therefore calls it only for content without CRLF, and edit only after reducing its texts
// to LF.
std::string lf_to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool has_crlf(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }

// The measure behind History::bytes. Adding and removing a change must both use it, or the total
// drifts: a before of 5 bytes and an after of 7 count as 12.
std::size_t held_bytes(const Change& c) { return c.after.size() + (c.before ? c.before->size() : 0); }

// Appends as the newest and drops from the front until both limits hold. The byte limit stops at
// one remaining change, so a change larger than the whole limit is still kept.
void record(Change change) {
    auto h = history::H().lock_ignoring_poison();
    // Measured before the move on the next line empties the change's texts.
    h->bytes += held_bytes(change);
    h->changes.push_back(std::move(change));
    while (h->changes.size() > kMaxChanges || (h->bytes > kMaxHistoryBytes && h->changes.size() > 1)) {
        h->bytes -= held_bytes(h->changes.front());
        h->changes.pop_front();
    }
}

Result<std::string> new_id() {
    auto id = common::uuid_v4();
    if (!id) return fail("edit id: " + id.error());
    return *id;
}

// The outside-project code goes out bare so that it stays comparable as a code; other failures get
// the write_failed prefix.
std::string write_failure(const beneath::Failure& f) {
    if (f.text == kPathOutsideProject) return f.text;
    return std::string(kWriteFailed) + f.text;
}

// What the write found of an earlier write of the file cut short: its old text
// kept beside the file, said after the answer's own keys.
void add_notes(Json& answer, const beneath::Notes& notes) {
    if (!notes.empty()) answer["notes"] = notes;
}

// The file a write reaches below the opened root. The names are looked at
// for the answer's texts only; every folder made and the file written are
// opened beneath the root's descriptor.
Result<fs::path> resolve_write_target(const fs_guard::ReadFile& root, std::string_view path) {
    // The system would write a name holding NUL only up to it.
    if (path.find('\0') != std::string_view::npos) return fail(kPathOutsideProject);
    // 1. Trim, drop leading slashes.
    // Repeated, so that white space between leading slashes counts as empty too.
    std::string_view text = path;
    // Runs until a pass removes nothing: " / /a.txt" loses a space and a slash in each of two
    // passes, and the third leaves "a.txt" as it is.
    for (std::size_t before = std::string_view::npos; before != text.size();) {
        before = text.size();
        text = unicode::trim(text);
        while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
    }
    if (text.empty()) return fail(kEmptyPath);
    // 2. Components: ".." is refused, "." and empty ones are skipped.
    fs::path rel;
    // The bound includes text.size() so that the end is handled like a slash; at then becomes size
    // + 1 and the loop stops. "a//./b" gives a/b.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) slash = text.size();
        const std::string_view part = text.substr(at, slash - at);
        if (part == "..") return fail(kPathOutsideProject);
        if (!part.empty() && part != ".") rel /= std::string(part);
        at = slash + 1;
    }
    // 3, 4.
    if (confine::denied(rel)) return fail(kPathDenied);
    std::error_code ec;
    const fs::path& canonical_root = root.path();
    // 5, 6.
    const fs::path joined = rel.empty() ? canonical_root : canonical_root / rel;
    // symlink_status looks at the link itself while exists follows it, so a link with no target
    // shows up as a symlink that does not exist.
    const auto joined_status = fs::symlink_status(joined, ec);
    const bool exists = fs::exists(joined, ec);
    if (fs::is_symlink(joined_status) && !exists) return fail(kBrokenLink);
    // 7. An existing path goes through the same confinement as every read (given
    // the cleaned path, so both steps name the same file).
    if (exists) {
        auto target = confine::resolve(root, rel.native());
        if (!target) return std::unexpected(target.error());
        if (fs::is_directory(*target, ec)) return fail(kIsAFolder);
        return *target;
    }
    // 8. The nearest existing ancestor, then the missing names below it.
    if (!joined.has_filename()) return fail(kEmptyPath);
    // Collected from the file upwards. With only /p/a present, a/b/c.txt gives {c.txt, b} and
    // stops at /p/a; the reverse loop below then appends b and c.txt.
    std::vector<fs::path> missing{joined.filename()};
    fs::path current = joined.has_parent_path() ? joined.parent_path() : canonical_root;
    while (!fs::exists(current, ec)) {
        if (fs::is_symlink(fs::symlink_status(current, ec))) return fail(kBrokenLink);
        if (!current.has_filename() || !current.has_parent_path() || current == current.parent_path())
            return fail(kPathOutsideProject);
        missing.push_back(current.filename());
        current = current.parent_path();
    }
    // Resolves links in the part that exists, so the inside check judges where the file would
    // really land and not how the path was spelled.
    fs::path target = fs::canonical(current, ec);
    if (ec) return fail(ec.message());
    if (!confine::inside(target, canonical_root)) return fail(kPathOutsideProject);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) target /= *it;
    // Checked a second time because a link among the ancestors can lead to a denied folder that
    // the requested names did not show.
    if (confine::denied(target.lexically_relative(canonical_root))) return fail(kPathDenied);
    // A single missing name is the file itself, which needs no folder. The folders are made only
    // after all the checks above have passed.
    if (missing.size() > 1)
        if (auto made = beneath::make_folders(root, target.parent_path()); !made)
            return fail(made.error().text == kPathOutsideProject
                            ? made.error().text
                            : std::string(kCreateFolderFailed) + made.error().text);
    return target;
}

fs_guard::FileId id_of(const fs_guard::ReadFile& root) { return {root.stat().st_dev, root.stat().st_ino}; }

}  // namespace

namespace history {
common::Guarded<History>& H() {
    static common::Guarded<History> h;
    return h;
}
}  // namespace history

// "a\nb" and "a\nb\n" both count 2, and empty text counts 0.
std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

std::size_t line_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset; ++i) line += text[i] == '\n';
    return line;
}

std::string rel_of(const fs::path& root, const fs::path& target) {
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    // A root that cannot be made canonical is used as given, so the caller still gets a path.
    if (ec) base = root;
    return tools::rel_of(base, target);
}

Result<fs::path> resolve_for_write(const fs_guard::ReadFile& root, std::string_view path) {
    return resolve_write_target(root, path);
}

// Touches no file and takes no path lock. after must be exactly what the file now holds, since
// undo compares the two, and an empty before makes undo remove the file.
Result<std::string> remember(const fs_guard::ReadFile& root, const fs::path& target, std::optional<std::string> before,
                             std::string after) {
    auto id = new_id();
    if (!id) return id;
    record(Change{*id, root.path(), id_of(root), target, std::move(before), std::move(after)});
    return id;
}

// The size is checked here as well so that oversized content is refused before the folder is
// opened.
Result<Json> write(const fs::path& root, std::string_view path, std::string_view content) {
    if (content.size() > kMaxContentBytes) return fail(kContentTooLarge);
    auto opened = open_folder(root);
    if (!opened) return std::unexpected(opened.error());
    return write(*opened, path, content);
}

Result<Json> write(const fs_guard::ReadFile& root, std::string_view path, std::string_view content) {
    if (content.size() > kMaxContentBytes) return fail(kContentTooLarge);
    auto resolved = resolve_write_target(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path& canonical_root = root.path();
    const fs::path& target = *resolved;
    // Held until return, so the text read below is still the one being replaced when the change is
    // recorded.
    PathLock lock(target);
    std::optional<std::string> before;
    // A write of the file cut short is settled before its text is read.
    auto settled = beneath::settle(root, target);
    if (!settled) return fail(write_failure(settled.error()));
    auto read = beneath::read(root, target);
    // Three outcomes: text that becomes before, a missing file that leaves before empty and means
    // creation, and anything else, which is refused. Invalid UTF-8 is refused too, so such a file
    // is not overwritten.
    if (read) {
        if (!common::is_valid_utf8(*read)) return fail(kNotText);
        before = std::move(*read);
    } else if (read.error().text == kPathOutsideProject) {
        return fail(kPathOutsideProject);
    } else if (!read.error().missing) {
        return fail(kNotText);  // there, but unreadable
    }
    // Keeps a CRLF file in CRLF: over "a\r\n", the content "b\nc" is written as "b\r\nc". Content
    // that already holds a CRLF is written as given.
    std::string text = before && has_crlf(*before) && !has_crlf(content) ? lf_to_crlf(content)
                                                                           : std::string(content);
    // Made before the write, so a failure to get an id leaves the file untouched instead of
    // changed with no way to undo it.
    auto id = new_id();
    if (!id) return std::unexpected(id.error());
    auto written = beneath::write(root, target, text, before ? beneath::Open::Replace : beneath::Open::CreateNew);
    if (!written) return fail(write_failure(written.error()));
    // Taken now, because record moves both before and text away.
    const bool created = !before;
    const std::size_t lines = count_lines(text);
    record(Change{*id, canonical_root, id_of(root), target, std::move(before), std::move(text)});
    Json answer = Json::object();
    answer["path"] = tools::rel_of(canonical_root, target);
    answer["edit_id"] = *id;
    answer["created"] = created;
    answer["line"] = 1;
    answer["lines"] = lines;
    add_notes(answer, *settled);
    add_notes(answer, *written);
    return answer;
}

Result<Json> edit(const fs::path& root, std::string_view path, std::string_view old_string,
                  std::string_view new_string, bool replace_all) {
    if (old_string.empty()) return fail(kEmptyOldString);
    if (old_string == new_string) return fail(kNoChange);
    auto opened = open_folder(root);
    if (!opened) {
        // The path's own refusals come first, as they need no folder.
        auto target = confine::resolve(root, path);
        return std::unexpected(target ? opened.error() : target.error());
    }
    return edit(*opened, path, old_string, new_string, replace_all);
}

Result<Json> edit(const fs_guard::ReadFile& root, std::string_view path, std::string_view old_string,
                  std::string_view new_string, bool replace_all) {
    if (old_string.empty()) return fail(kEmptyOldString);
    if (old_string == new_string) return fail(kNoChange);
    // Unlike write, this resolves as a read does and creates no folders, as an edit needs a file
    // that is already there.
    auto target = confine::resolve(root, path);
    if (!target) return std::unexpected(target.error());
    std::error_code ec;
    const fs::path& canonical_root = root.path();
    if (!fs::is_regular_file(*target, ec)) return fail(kNotAFile);
    PathLock lock(*target);
    auto settled = beneath::settle(root, *target);
    if (!settled) return fail(write_failure(settled.error()));
    auto read = beneath::read(root, *target);
    if (!read && read.error().text == kPathOutsideProject) return fail(kPathOutsideProject);
    if (!read || !common::is_valid_utf8(*read)) return fail(kNotText);
    const std::string& original = *read;
    const bool crlf = has_crlf(original);
    // Matching is done on LF text, so an old_string copied with either line ending is found in a
    // CRLF file.
    const std::string working = crlf ? crlf_to_lf(original) : original;
    const std::string old_lf = crlf_to_lf(old_string), new_lf = crlf_to_lf(new_string);
    std::size_t count = 0, first = std::string::npos;
    // Counts matches that do not overlap, as the replacing loop does: "aa" occurs once in "aaa".
    for (std::size_t at = working.find(old_lf); at != std::string::npos; at = working.find(old_lf, at + old_lf.size())) {
        if (count++ == 0) first = at;
    }
    if (count == 0) return fail(kOldStringNotFound);
    if (count > 1 && !replace_all)
        return fail("old_string_not_unique: it occurs " + std::to_string(count) +
                    " times; add surrounding lines or set replace_all");
    std::string result;
    result.reserve(working.size());
    std::size_t from = 0, replaced = 0;
    // Searches working and never result, so inserted text is not matched again: replacing "a" with
    // "aa" in "a b a" gives "aa b aa" with 2 replacements.
    for (std::size_t at = first; at != std::string::npos && (replace_all || replaced == 0);
         at = working.find(old_lf, from)) {
        result.append(working, from, at - from);
        result += new_lf;
        from = at + old_lf.size();
        ++replaced;
    }
    result.append(working, from, std::string::npos);
    if (crlf) result = lf_to_crlf(result);
    // Measured after the CRs are back, on the bytes that would be written.
    if (result.size() > kMaxContentBytes) return fail(kContentTooLarge);
    auto id = new_id();
    if (!id) return std::unexpected(id.error());
    auto written = beneath::write(root, *target, result, beneath::Open::Replace);
    if (!written) return fail(write_failure(written.error()));
    // original refers to *read, which is moved from here; the answer below uses working instead.
    record(Change{*id, canonical_root, id_of(root), *target, std::move(*read), std::move(result)});
    Json answer = Json::object();
    answer["path"] = tools::rel_of(canonical_root, *target);
    answer["edit_id"] = *id;
    answer["replacements"] = replaced;
    // The first match's line in the old text. The two line counts that follow describe one
    // occurrence, however many were replaced.
    answer["line"] = line_of(working, first);
    answer["lines_removed"] = count_lines(old_lf);
    answer["lines_added"] = count_lines(new_lf);
    add_notes(answer, *settled);
    add_notes(answer, *written);
    return answer;
}

Result<Json> undo(std::string_view edit_id) {
    // The iterator holds only while the history stays locked, so each locked block below searches
    // again by id.
    const auto find = [&](std::deque<Change>& changes) {
        for (auto it = changes.begin(); it != changes.end(); ++it)
            if (it->id == edit_id) return it;
        return changes.end();
    };
    fs::path path;
    fs_guard::StoredRoot root;
    {
        // Copies out what is needed and lets go before the path lock is taken. Waiting for that
        // lock with the history held would deadlock with a write that holds the path and wants to
        // record.
        auto h = history::H().lock_ignoring_poison();
        auto it = find(h->changes);
        if (it == h->changes.end()) return fail(kUnknownChange);
        path = it->path;
        root = {it->root, it->root_id};
    }
    // The folder the change was made in, or nothing is read or written.
    auto opened = fs_guard::open_root(root, {});
    if (!opened) {
        // A root that is no longer the recorded folder keeps its own code; any other failure to
        // open it is reported as changed_since.
        if (opened.error().starts_with(fs_guard::kRootChangedCode)) return std::unexpected(opened.error());
        return fail(kChangedSince);
    }
    // The change leaves the history only once its file is back: an undo that
    // fails (a full disk) can be tried again. The path's lock keeps a second
    // undo of the same id out meanwhile.
    PathLock lock(path);
    Change change;
    beneath::Notes notes;
    if (auto settled = beneath::settle(*opened, path); settled) notes = std::move(*settled);
    else return std::unexpected(settled.error().text);
    {
        auto h = history::H().lock_ignoring_poison();
        // Looked up again: a concurrent undo of the same id may have taken it.
        auto it = find(h->changes);
        if (it == h->changes.end()) return fail(kUnknownChange);
        if (it->root != root.path || it->root_id != root.id) return fail(kChangedSince);
        auto now = beneath::read(*opened, it->path);
        // The whole text must match. After edits x to y and y to z, undoing the first finds z and
        // is refused; undoing the second and then the first works.
        if (!now || *now != it->after) return fail(kChangedSince);
        // Copied, not moved, because the record must stay whole in the history in case restoring
        // the file fails.
        change = *it;
    }
    // No earlier text means the change created the file, so undoing it removes the file.
    if (!change.before) {
        if (auto removed = beneath::remove(*opened, change.path); !removed)
            return std::unexpected(removed.error().text);
    } else if (auto written = beneath::write(*opened, change.path, *change.before, beneath::Open::Replace);
               !written) {
        return std::unexpected(written.error().text);
    } else {
        notes.insert(notes.end(), written->begin(), written->end());
    }
    {
        auto h = history::H().lock_ignoring_poison();
        // Dropped meanwhile when the history overflowed: nothing to erase.
        if (auto it = find(h->changes); it != h->changes.end()) {
            h->bytes -= held_bytes(*it);
            h->changes.erase(it);
        }
    }
    Json answer = Json::object();
    answer["undone"] = change.id;
    // The stored absolute path, where write and edit answer with one relative to the root.
    answer["path"] = common::utf8_lossy(change.path.native());
    add_notes(answer, notes);
    return answer;
}

}  // namespace quorvy::agent_code::edit

/*
 * Keeps caught mails in the mail_messages table and serves them as pages, single messages or raw
 * bytes. store_for creates the shared Store on first use; its methods borrow a connection through
 * with_conn and run Stmt objects on it. insert parses and scores a mail before it touches the
 * database, saves the raw bytes with the derived columns, and then removes the oldest rows beyond
 * the limit. get reads a row back, marks it as read and parses the raw bytes again, helped by a
 * small cache. insert and list both fold text with search_fold, which is what makes searches
 * ignore case.
 */
#include "mail_catcher/store.hpp"

#include <sqlite3.h>

#include <chrono>

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "framework/framework.hpp"
#include "mail_catcher/text.hpp"
#include "sync/db/db.hpp"

namespace quorvy::mail_catcher {

namespace {

auto log() { return common::logger("quorvy::mail_catcher::store"); }

// A prepared statement on the borrowed connection; errors are SQLite's text.
class Stmt {
public:
    static std::expected<Stmt, std::string> prepare(sync::Connection& conn, const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn.handle(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
            // The message is copied before finalize, since later calls on the connection may
            // overwrite SQLite's own buffer. Finalizing a null statement does nothing.
            std::string e = sqlite3_errmsg(conn.handle());
            sqlite3_finalize(st);
            return std::unexpected(e);
        }
        return Stmt(conn.handle(), st);
    }
    // The source is left with a null statement, so the handle is finalized once, by the new owner.
    Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt() { sqlite3_finalize(st_); }

    void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, double v) { sqlite3_bind_double(st_, i, v); }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so insert may bind temporaries
    // such as the result of json_list(recipients). The explicit length means no terminating zero
    // is needed.
    void bind(int i, std::string_view v) {
        sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    void bind_blob(int i, std::string_view v) { sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT); }

    // True means a row is ready to read, false means the statement has finished. For an INSERT,
    // UPDATE or DELETE without results, false is therefore the normal outcome, and callers test
    // just for an error.
    std::expected<bool, std::string> step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    }
    std::int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
    double real(int c) const { return sqlite3_column_double(st_, c); }
    // The text is fetched before its size, because sqlite3_column_bytes reports the length of the
    // form last converted to. NULL becomes an empty string.
    std::string textual(int c) const {
        const auto* p = sqlite3_column_text(st_, c);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string();
    }
    std::string blob(int c) const {
        const void* p = sqlite3_column_blob(st_, c);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string();
    }
    int changes() const { return sqlite3_changes(db_); }

private:
    Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    sqlite3* db_;
    sqlite3_stmt* st_;
};

// Reads a list that json_list wrote. Text that is no JSON array, or one element that is no string,
// gives an empty list rather than a partial one.
std::vector<std::string> string_list(std::string_view json_text) {
    auto parsed = common::json::read(json_text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& v : *parsed) {
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The positions 0 to 9 must match the order of kSummaryColumns, with which list and get build
// their queries. get appends raw and spam_reasons as 10 and 11, so another summary column would
// shift those too.
Summary row_to_summary(const Stmt& st) {
    Summary s;
    s.id = st.integer(0);
    s.received_at = st.integer(1);
    s.from = st.textual(2);
    s.to = string_list(st.textual(3));
    s.subject = st.textual(4);
    s.snippet = st.textual(5);
    s.size = static_cast<std::uint64_t>(st.integer(6));
    s.attachment_count = static_cast<std::uint32_t>(st.integer(7));
    s.read = st.integer(8) != 0;
    s.spam_score = st.real(9);
    return s;
}

// Milliseconds since the Unix epoch; a clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_ms() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return duration_cast<milliseconds>(since).count();
}

// Folds the query just as insert folded search_text, then escapes the LIKE wildcards so they match
// literally: a search for 50% becomes the pattern %50\%%. The backslash works because list
// declares it with ESCAPE.
std::string like_pattern(std::string_view query) {
    std::string out = "%";
    for (char c : search_fold(query)) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

Json strings(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

}  // namespace

std::string not_found(std::int64_t id) { return "message " + std::to_string(id) + " not found"; }

// The pointer is borrowed from the app's managed state and must not be deleted. Without a
// registered SyncDb the caller gets an error instead of null.
std::expected<sync::SyncDb*, std::string> sync_db_of(framework::AppHandle& app) {
    if (auto* db = app.try_state<sync::SyncDb>()) return db;
    return std::unexpected(std::string(kNotManaged));
}

Json to_json(const Attachment& a) {
    Json j = Json::object();
    j["index"] = a.index;
    j["filename"] = a.filename;
    j["mime"] = a.mime;
    j["size"] = a.size;
    j["inline"] = a.is_inline;
    j["contentId"] = a.content_id ? Json(*a.content_id) : Json(nullptr);
    return j;
}

Json to_json(const Summary& s) {
    Json j = Json::object();
    j["id"] = s.id;
    j["receivedAt"] = s.received_at;
    j["from"] = s.from;
    j["to"] = strings(s.to);
    j["subject"] = s.subject;
    j["snippet"] = s.snippet;
    j["size"] = s.size;
    j["attachmentCount"] = s.attachment_count;
    j["read"] = s.read;
    j["spamScore"] = s.spam_score;
    return j;
}

Json to_json(const ListPage& p) {
    Json j = Json::object();
    Json items = Json::array();
    for (const auto& s : p.items) items.push_back(to_json(s));
    j["items"] = std::move(items);
    j["total"] = p.total;
    j["unread"] = p.unread;
    return j;
}

// Parts the mail lacks are written as null, so a reader can tell a missing text part from an empty
// one. Each header becomes a two-element array, which keeps both order and repeated names; an
// object would lose the repeats.
Json to_json(const Detail& d) {
    Json j = Json::object();
    j["summary"] = to_json(d.summary);
    j["from"] = d.mail.from;
    j["to"] = strings(d.mail.to);
    j["cc"] = strings(d.mail.cc);
    j["date"] = d.mail.date ? Json(*d.mail.date) : Json(nullptr);
    j["text"] = d.mail.text ? Json(*d.mail.text) : Json(nullptr);
    j["html"] = d.mail.html ? Json(*d.mail.html) : Json(nullptr);
    Json headers = Json::array();
    for (const auto& [name, value] : d.mail.headers) headers.push_back(Json::array({name, value}));
    j["headers"] = std::move(headers);
    Json attachments = Json::array();
    for (const auto& a : d.mail.attachments) attachments.push_back(to_json(a));
    j["attachments"] = std::move(attachments);
    j["spam"] = spam::to_json(d.spam);
    return j;
}

std::string search_fold(std::string_view t) {
    std::string lowered = text::lower(t);
    // U+0307 COMBINING DOT ABOVE is CC 87 in UTF-8.
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        // CC is never a continuation byte in UTF-8, so this pair cannot straddle two characters.
        if (i + 1 < lowered.size() && static_cast<unsigned char>(lowered[i]) == 0xCC &&
            static_cast<unsigned char>(lowered[i + 1]) == 0x87) {
            ++i;
            continue;
        }
        out.push_back(lowered[i]);
    }
    return out;
}

std::string json_list(const std::vector<std::string>& items) {
    auto text = common::json::write_compact(strings(items));
    return text ? *text : std::string("[]");
}

// Returns the one Store of the state and creates it on the first call. The cleanup runs on that
// path alone, and its failure is logged without stopping the creation.
std::expected<std::shared_ptr<Store>, std::string> store_for(framework::AppHandle& app, SharedState& state) {
    {
        // The inner block releases the lock before the directory is removed, so slow file work
        // does not hold up other users of the state.
        auto s = state->lock();
        if (!s) return std::unexpected(std::string(kStatePoisoned));
        if ((*s)->store) return (*s)->store;
    }
    if (auto root = sync::app_local_data_dir(app)) {
        auto outcome = remove_legacy_device_global_db(*root);
        if (!outcome)
            log()->warn("mail catcher: legacy cleanup skipped: {}", outcome.error());
        else if (*outcome == LegacyCleanup::Removed)
            log()->info("mail catcher: removed the pre-account-db `mail-catcher/` directory");
    }
    auto made = std::make_shared<Store>(app);
    auto s = state->lock();
    if (!s) return std::unexpected(std::string(kStatePoisoned));
    // Another thread may have stored its own Store while the lock was free. The first one wins and
    // the one made here is dropped, so that all callers share the same cache.
    if (!(*s)->store) (*s)->store = made;
    return (*s)->store;
}

// Parsing, scoring and folding are done before with_conn, so the connection is held just for the
// two statements. A mail without From or To gets the envelope's sender or recipients in its
// summary, while the envelope itself is stored unchanged in its own columns.
std::expected<Summary, std::string> Store::insert(std::string_view envelope_from,
                                                  const std::vector<std::string>& recipients, std::string_view raw) {
    const parse::ParsedMail mail = parse::parse(raw);
    Summary summary;
    summary.from = mail.from.empty() ? std::string(envelope_from) : mail.from;
    summary.to = mail.to.empty() ? recipients : mail.to;
    // Inline parts, such as pictures shown in the HTML, are left out of the count.
    for (const auto& a : mail.attachments)
        if (!a.is_inline) ++summary.attachment_count;
    summary.received_at = now_ms();
    summary.subject = mail.subject;
    summary.snippet = mail.snippet;
    summary.size = raw.size();
    const std::uint32_t keep_now = keep.load();
    const std::string to_addrs = json_list(summary.to);
    // Search covers the subject, sender, recipients and snippet, not the full body. The recipients
    // are included in their JSON form.
    const std::string search_text =
        search_fold(summary.subject + "\n" + summary.from + "\n" + to_addrs + "\n" + summary.snippet);
    auto [score, hits] = spam::score(mail, envelope_from, recipients.size());
    summary.spam_score = score;
    const std::string reasons = spam::reasons_json(hits);

    auto db = sync_db_of(*app_);
    if (!db) return std::unexpected(db.error());
    return (*db)->with_conn([&](sync::Connection& conn) -> std::expected<Summary, std::string> {
        auto st = Stmt::prepare(conn,
                                "INSERT INTO mail_messages (received_at, envelope_from, envelope_to, from_addr, "
                                "to_addrs, subject, snippet, size, attachment_count, read, raw, search_text, "
                                "spam_score, spam_reasons)\n"
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?12, ?13)");
        if (!st) return std::unexpected(st.error());
        st->bind(1, summary.received_at);
        st->bind(2, envelope_from);
        st->bind(3, std::string_view(json_list(recipients)));
        st->bind(4, std::string_view(summary.from));
        st->bind(5, std::string_view(to_addrs));
        st->bind(6, std::string_view(summary.subject));
        st->bind(7, std::string_view(summary.snippet));
        st->bind(8, static_cast<std::int64_t>(raw.size()));
        st->bind(9, static_cast<std::int64_t>(summary.attachment_count));
        st->bind_blob(10, raw);
        st->bind(11, std::string_view(search_text));
        st->bind(12, score);
        st->bind(13, std::string_view(reasons));
        if (auto r = st->step(); !r) return std::unexpected(r.error());
        // Has to be read before anything else is inserted on this connection, since SQLite
        // remembers just the latest row id.
        summary.id = sqlite3_last_insert_rowid(conn.handle());
        // Keeps the keep_now highest ids, which are the newest mails. With a limit of 3 and ids 4
        // to 7, row 4 goes. A limit of 0 would delete the row just inserted as well.
        auto prune = Stmt::prepare(
            conn, "DELETE FROM mail_messages WHERE id NOT IN (SELECT id FROM mail_messages ORDER BY id DESC LIMIT ?1)");
        if (!prune) return std::unexpected(prune.error());
        prune->bind(1, static_cast<std::int64_t>(keep_now));
        if (auto r = prune->step(); !r) return std::unexpected(r.error());
        return summary;
    });
}

std::expected<ListPage, std::string> Store::list(const std::optional<std::string>& query, std::uint32_t limit,
                                                  std::uint32_t offset) {
    // A limit of 0 becomes 1, and a large one is cut to kMaxKeep.
    limit = std::clamp<std::uint32_t>(limit, 1, kMaxKeep);
    std::optional<std::string> pattern;
    // A query of white space alone counts as no query and lists everything.
    if (query && !text::trim(*query).empty()) pattern = like_pattern(text::trim(*query));
    auto db = sync_db_of(*app_);
    if (!db) return std::unexpected(db.error());
    return (*db)->with_conn([&](sync::Connection& conn) -> std::expected<ListPage, std::string> {
        auto counts = counts_on(conn);
        if (!counts) return std::unexpected(counts.error());
        ListPage page;
        page.total = counts->first;
        page.unread = counts->second;
        const std::string select = "SELECT " + std::string(kSummaryColumns);
        const std::string filter = "search_text LIKE ?1 ESCAPE '\\'";
        // The two statements number their parameters differently, since the pattern takes ?1 when
        // present; the counter next below follows that. Sorting by id in descending order puts the
        // newest mail first.
        auto st = pattern ? Stmt::prepare(conn, select + " FROM mail_messages WHERE " + filter +
                                                    " ORDER BY id DESC LIMIT ?2 OFFSET ?3")
                          : Stmt::prepare(conn, select + " FROM mail_messages ORDER BY id DESC LIMIT ?1 OFFSET ?2");
        if (!st) return std::unexpected(st.error());
        int next = 1;
        if (pattern) st->bind(next++, std::string_view(*pattern));
        st->bind(next++, static_cast<std::int64_t>(limit));
        st->bind(next++, static_cast<std::int64_t>(offset));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            page.items.push_back(row_to_summary(*st));
        }
        // With a filter, total becomes the number of matches, so a caller can page through them.
        // unread still counts the whole table.
        if (pattern) {
            auto count = Stmt::prepare(conn, "SELECT COUNT(*) FROM mail_messages WHERE " + filter);
            if (!count) return std::unexpected(count.error());
            count->bind(1, std::string_view(*pattern));
            auto row = count->step();
            if (!row) return std::unexpected(row.error());
            page.total = *row ? static_cast<std::uint64_t>(count->integer(0)) : 0;
        }
        return page;
    });
}

// An unknown id gives an empty result, not an error, unlike raw. Opening a message also marks it
// as read.
std::expected<std::optional<Detail>, std::string> Store::get(std::int64_t id) {
    auto db = sync_db_of(*app_);
    if (!db) return std::unexpected(db.error());
    struct Row {
        Summary summary;
        std::string raw, reasons;
    };
    auto row = (*db)->with_conn([&](sync::Connection& conn) -> std::expected<std::optional<Row>, std::string> {
        auto st = Stmt::prepare(conn, "SELECT " + std::string(kSummaryColumns) +
                                          ", raw, spam_reasons FROM mail_messages WHERE id = ?1");
        if (!st) return std::unexpected(st.error());
        st->bind(1, id);
        auto found = st->step();
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<Row>();
        // The row is copied out of the statement before the UPDATE, so the summary still carries
        // the old read flag; it is set to true further down.
        Row r{row_to_summary(*st), st->blob(10), st->textual(11)};
        auto update = Stmt::prepare(conn, "UPDATE mail_messages SET read = 1 WHERE id = ?1");
        if (!update) return std::unexpected(update.error());
        update->bind(1, id);
        if (auto u = update->step(); !u) return std::unexpected(u.error());
        return std::optional<Row>(std::move(r));
    });
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Detail>();
    Detail d;
    d.spam = spam::report((*row)->summary.spam_score, (*row)->reasons);
    // Runs after with_conn, so parsing does not hold the connection. The cached mail is copied, so
    // the sender and recipients filled in below do not reach the cache. It also has to come before
    // the summary is moved away.
    d.mail = *parsed((*row)->summary, (*row)->raw);
    d.summary = std::move((*row)->summary);
    d.summary.read = true;
    // Repeats the fallback of insert: the stored summary already holds the envelope's values when
    // the mail itself names no sender or recipient.
    if (d.mail.from.empty()) d.mail.from = d.summary.from;
    if (d.mail.to.empty()) d.mail.to = d.summary.to;
    return std::optional<Detail>(std::move(d));
}

// Keeps the four most recently used parsed mails, so that opening the same message again skips the
// parsing. The front of parsed_ is the latest used.
std::shared_ptr<const parse::ParsedMail> Store::parsed(const Summary& summary, const std::string& raw) {
    constexpr std::size_t kKept = 4;
    // A reused row id comes with another arrival time.
    const auto same = [&](const Parsed& p) {
        return p.id == summary.id && p.received_at == summary.received_at && p.size == raw.size();
    };
    {
        std::lock_guard lock(parsed_mutex_);
        for (auto it = parsed_.begin(); it != parsed_.end(); ++it)
            if (same(*it)) {
                // splice moves the list node to the front without copying the mail.
                parsed_.splice(parsed_.begin(), parsed_, it);
                return parsed_.front().mail;
            }
    }
    // Parsing happens without the lock, so a large mail does not block other readers. Two threads
    // may thus parse the same mail and add an entry each; lookups take the one nearer the front,
    // and the other drops off the end in time. The shared pointer keeps a mail alive for its
    // caller after it leaves the cache.
    auto mail = std::make_shared<const parse::ParsedMail>(parse::parse(raw));
    std::lock_guard lock(parsed_mutex_);
    parsed_.push_front(Parsed{summary.id, summary.received_at, raw.size(), mail});
    if (parsed_.size() > kKept) parsed_.pop_back();
    return mail;
}

// Returns the bytes as they were received and does not mark the message as read. An unknown id is
// an error here, with the text from not_found.
std::expected<std::string, std::string> Store::raw(std::int64_t id) {
    auto db = sync_db_of(*app_);
    if (!db) return std::unexpected(db.error());
    return (*db)->with_conn([&](sync::Connection& conn) -> std::expected<std::string, std::string> {
        auto st = Stmt::prepare(conn, "SELECT raw FROM mail_messages WHERE id = ?1");
        if (!st) return std::unexpected(st.error());
        st->bind(1, id);
        auto found = st->step();
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(not_found(id));
        return st->blob(0);
    });
}

}  // namespace quorvy::mail_catcher

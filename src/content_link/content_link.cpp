/*
 * Turns a text into a checked content link and passes it on to the front end. Four recognisers
 * share one preparation, which strips the scheme and the tail, and then hold the parts of the path
 * against their own length and character limits; the first that accepts gives the link. A
 * recognised link goes into the inbox if the application has one, the main window is brought
 * forward, and an event without data tells that links are pending.
 */
#include "content_link/content_link.hpp"

#include "board_link/board_link.hpp"
#include "framework/window.hpp"

namespace quorvy::content_link {

namespace {
bool segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Both bounds are inclusive and count bytes; a minimum of 1 is what rejects an empty part.
template <class Pred>
bool all_of(std::string_view s, size_t min, size_t max, Pred pred) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool id_char(char c) { return segment_char(c) || c == '.'; }
bool doc_id_char(char c) { return segment_char(c) || c == '.' || c == ':'; }
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Unicode white space at either end (UTF-8), as the trimmed forms need.
size_t space_len_at(std::string_view s, size_t i) {
    // Gives the byte length of the white space character that starts at i, or 0 if none starts
    // there. The bytes are read as unsigned because char may be signed, and then no comparison
    // with 0x80 or above would hold.
    auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && i + 2 < s.size() && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;
    if (c == 0xE2 && i + 2 < s.size()) {
        unsigned char b = u(i + 1), d = u(i + 2);
        // U+2000 to U+200A, U+2028, U+2029 and U+202F; the next line adds U+205F.
        if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
        if (b == 0x81 && d == 0x9F) return 3;
    }
    if (c == 0xE3 && i + 2 < s.size() && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;
    return 0;
}

// Finds the white space character that ends at `end` by trying each possible start. The length
// must match exactly: in " ab" a space starts three bytes before the end, but its length is 1, not
// 3, so nothing is trimmed.
size_t space_len_before(std::string_view s, size_t end) {
    for (size_t len : {1u, 2u, 3u})
        if (end >= len && space_len_at(s, end - len) == len) return len;
    return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        size_t n = space_len_at(s, 0);
        if (!n) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        size_t n = space_len_before(s, s.size());
        if (!n) break;
        s.remove_suffix(n);
    }
    return s;
}

namespace {
// Steps 2 to 4 of preparing a link: the scheme, the cut at "?" or "#", the
// trailing slashes.
std::optional<std::string_view> link_rest(std::string_view text) {
    // The result is a view into the caller's text and lives no longer than that. The scheme is
    // matched in lower case only.
    std::string_view rest;
    if (text.starts_with("quorvy://")) rest = text.substr(9);
    else if (text.starts_with("quorvy-e2e://")) rest = text.substr(13);
    else return std::nullopt;
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return rest;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. A
// doubled slash therefore changes the number of parts, and the forms check that number.
std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        auto slash = s.find('/', start);
        out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Decoding follows the split, so an escaped slash stays inside its part instead of making a new
// one. One part that cannot be decoded rejects the whole link.
std::optional<std::vector<std::string>> decode_all(const std::vector<std::string_view>& segs) {
    std::vector<std::string> out;
    for (auto s : segs) {
        auto d = board_link::percent_decode_utf8(s);
        if (!d) return std::nullopt;
        out.push_back(std::move(*d));
    }
    return out;
}

std::optional<ContentLink> document_form(std::string_view text) {
    auto rest = link_rest(trim_unicode(text));
    if (!rest) return std::nullopt;
    auto segs = decode_all(split(*rest));
    if (!segs || segs->empty() || (*segs)[0] != "documents") return std::nullopt;
    ContentLink link;
    link.kind = ContentLink::Kind::Document;
    const auto& s = *segs;
    // The personal scope id may come as a part of its own or joined to the scope by an escaped
    // slash: "documents/personal/w1/d1" has four parts, "documents/personal%2Fw1/d1" has three,
    // and both give scope "personal" with scope id "w1".
    if (s.size() == 3) {
        const std::string& scope = s[1];
        if (scope == "personal" || scope == "device") {
            link.scope = scope;
        } else if (scope.starts_with("personal/") && all_of(std::string_view(scope).substr(9), 1, 64, segment_char)) {
            link.scope = "personal";
            link.scope_id = scope.substr(9);
        } else if (scope.starts_with("team:") && valid_segment(std::string_view(scope).substr(5))) {
            // A team scope keeps its "team:" prefix in the link; only the name after it is
            // checked.
            link.scope = scope;
        } else {
            return std::nullopt;
        }
    } else if (s.size() == 4) {
        if (s[1] != "personal" || !all_of(s[2], 1, 64, segment_char)) return std::nullopt;
        link.scope = "personal";
        link.scope_id = s[2];
    } else {
        return std::nullopt;
    }
    // The document id is the last part in both lengths. It may hold "." and ":" as well, but no
    // slash, even an escaped one.
    const std::string& doc = s.back();
    if (!all_of(doc, 1, 200, doc_id_char)) return std::nullopt;
    link.id = doc;
    return link;
}

// This form takes the text untrimmed and allows longer names with dots. Three parts name a board,
// five name a task on it: "boards/personal/b1/tasks/t1" gives id "b1" and task id "t1".
std::optional<ContentLink> board_form(std::string_view text) {
    auto rest = link_rest(text);
    if (!rest) return std::nullopt;
    std::vector<std::string> s;
    for (auto seg : split(*rest)) s.push_back(board_link::decode(seg));
    if (s.empty() || s[0] != "boards" || (s.size() != 3 && s.size() != 5)) return std::nullopt;
    const std::string& scope = s[1];
    bool scope_ok = scope == "personal" ||
                    (scope.starts_with("team:") && all_of(std::string_view(scope).substr(5), 1, 128, id_char));
    if (!scope_ok || !all_of(s[2], 1, 128, id_char)) return std::nullopt;
    ContentLink link;
    link.kind = ContentLink::Kind::Board;
    link.scope = scope;
    link.id = s[2];
    if (s.size() == 5) {
        if (s[3] != "tasks" || !board_link::valid_id(s[4])) return std::nullopt;
        link.task_id = s[4];
    }
    return link;
}

std::optional<ContentLink> artifact_form(std::string_view text) {
    auto rest = link_rest(trim_unicode(text));
    if (!rest) return std::nullopt;
    auto segs = decode_all(split(*rest));
    if (!segs || segs->size() != 3 || (*segs)[0] != "artifacts") return std::nullopt;
    const auto& s = *segs;
    bool scope_ok = s[1] == "personal" ||
                    (s[1].starts_with("team:") && all_of(std::string_view(s[1]).substr(5), 1, 64, segment_char));
    if (!scope_ok) return std::nullopt;
    // "art_" and 6 to 32 letters or digits, so 10 to 36 bytes in all; "-" and "_" are not allowed
    // after the prefix.
    if (!s[2].starts_with("art_") || !all_of(std::string_view(s[2]).substr(4), 6, 32, alnum)) return std::nullopt;
    ContentLink link;
    link.kind = ContentLink::Kind::Artifact;
    link.scope = s[1];
    link.id = s[2];
    return link;
}

std::optional<ContentLink> shared_form(std::string_view text) {
    auto rest = link_rest(trim_unicode(text));
    if (!rest || rest->size() < 2) return std::nullopt;
    ContentLink link;
    if (rest->starts_with("a/")) link.kind = ContentLink::Kind::SharedArtifact;
    else if (rest->starts_with("d/")) link.kind = ContentLink::Kind::SharedDriveFile;
    else return std::nullopt;
    // The id is checked as written, without decoding. Neither "%" nor "/" passes the check, so
    // escapes and further path parts are rejected.
    auto id = rest->substr(2);
    if (!all_of(id, 16, 40, segment_char)) return std::nullopt;
    link.id = std::string(id);
    return link;
}

common::json::Json nullable(const std::optional<std::string>& v) { return v ? common::json::Json(*v) : common::json::Json(nullptr); }
}  // namespace

// The shared kinds carry only their public id; the other kinds write their missing optional field
// as null, so their set of keys stays the same.
common::json::Json ContentLink::to_json() const {
    common::json::Json j = common::json::Json::object();
    switch (kind) {
        case Kind::Document:
            j["kind"] = "document";
            j["scope"] = scope;
            j["scopeId"] = nullable(scope_id);
            j["docId"] = id;
            break;
        case Kind::Board:
            j["kind"] = "board";
            j["scope"] = scope;
            j["boardId"] = id;
            j["taskId"] = nullable(task_id);
            break;
        case Kind::Artifact:
            j["kind"] = "artifact";
            j["scope"] = scope;
            j["artifactId"] = id;
            break;
        case Kind::SharedArtifact:
            j["kind"] = "sharedArtifact";
            j["publicId"] = id;
            break;
        case Kind::SharedDriveFile:
            j["kind"] = "sharedDriveFile";
            j["publicId"] = id;
            break;
    }
    return j;
}

bool valid_segment(std::string_view text) { return all_of(text, 1, 64, segment_char); }

// Each form requires a different first part of the path, so the order of the attempts does not
// decide which kind a link gets.
std::optional<ContentLink> parse(std::string_view text) {
    if (auto l = document_form(text)) return l;
    if (auto l = board_form(text)) return l;
    if (auto l = artifact_form(text)) return l;
    return shared_form(text);
}

bool receive(framework::AppHandle& app, std::string_view text) {
    auto link = parse(text);
    if (!link) return false;
    if (auto* inbox = app.try_state<Inbox>()) {
        auto links = inbox->links.lock_ignoring_poison();
        // Links are compared in every field, so the same board with another task counts as a new
        // link.
        bool duplicate = std::find(links->begin(), links->end(), *link) != links->end();
        // When the inbox is full the new link is dropped and the waiting ones stay. The window and
        // the event below still follow, and the caller still gets true.
        if (!duplicate && links->size() < kInboxCapacity) links->push_back(std::move(*link));
    }
    // The inbox lock ended with the block above, so a listener that takes the links during the
    // event does not meet a lock held here.
    focus_main(app);
    app.emit("content-link-pending", nullptr);
    return true;
}

void focus_main(framework::AppHandle& app) {
    auto main = app.get_window("main");
    if (!main) return;
    // Each step has its own try, so a failure in one does not keep the next from running.
    try { main->unminimize(); } catch (...) {}
    try { main->show(); } catch (...) {}
    try { main->set_focus(); } catch (...) {}
}

}  // namespace quorvy::content_link

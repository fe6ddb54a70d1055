// The Attachment record and its JSON form.
#include "agent_attachments/agent_attachments.hpp"

namespace quorvy::agent_attachments {

// Works on a copy, so the record itself keeps its source path; the copy then serialises without
// the "source" key.
Attachment Attachment::public_copy() const {
    Attachment out = *this;
    out.source.reset();
    return out;
}

Json Attachment::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["chatId"] = chat_id;
    j["name"] = name;
    j["size"] = size;
    j["mime"] = mime;
    j["kind"] = kind;
    // Both or neither are written, the pairing from_text restores when it meets only one of them.
    if (w && h) {
        j["w"] = *w;
        j["h"] = *h;
    }
    if (thumb) j["thumb"] = *thumb;
    if (caption) j["caption"] = *caption;
    if (source) j["source"] = *source;
    j["at"] = at;
    return j;
}

std::string Attachment::to_text() const {
    // The replace handler turns invalid UTF-8 in a string into U+FFFD, where the default handler
    // would throw. The indent of -1 keeps the text on one line.
    return to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
template <class T>
bool take(const Json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        out = it->template get<std::string>();
    } else {
        // Refuses negative numbers and fractions: 5 passes, while -5 and 5.0 make from_text give
        // up the whole record.
        if (!it->is_number_unsigned()) return false;
        out = it->template get<T>();
    }
    return true;
}

template <class T>
bool take_optional(const Json& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    // A missing key and an explicit null both succeed and leave out empty; false means a value of
    // the wrong type.
    if (it == j.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        out = it->template get<std::string>();
    } else {
        // Checked at 64 bits before narrowing: 4294967295 passes, 4294967296 refuses the record
        // instead of wrapping to 0.
        if (!it->is_number_unsigned() || it->template get<std::uint64_t>() > UINT32_MAX) return false;
        out = static_cast<T>(it->template get<std::uint64_t>());
    }
    return true;
}
}  // namespace

std::optional<Attachment> Attachment::from_text(std::string_view text) {
    // With exceptions off, broken JSON comes back as a discarded value, tested next.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Attachment a;
    if (!take(j, "id", a.id) || !take(j, "chatId", a.chat_id) || !take(j, "name", a.name) ||
        !take(j, "size", a.size) || !take(j, "mime", a.mime) || !take(j, "kind", a.kind) || !take(j, "at", a.at))
        return std::nullopt;
    if (!take_optional(j, "w", a.w) || !take_optional(j, "h", a.h) || !take_optional(j, "thumb", a.thumb) ||
        !take_optional(j, "caption", a.caption) || !take_optional(j, "source", a.source))
        return std::nullopt;
    // w and h travel together.
    if (a.w.has_value() != a.h.has_value()) a.w.reset(), a.h.reset();
    return a;
}

}  // namespace quorvy::agent_attachments

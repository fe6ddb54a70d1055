/*
 * Turns the raw bytes of a mail into a ParsedMail by means of GMime and fetches single attachments
 * by index. Both routes go through parse_message, which limits the number of parts, and walk,
 * which sorts the leaves into text, HTML or attachment; since they share that order, an index from
 * parse finds the same part in attachment_bytes. The first text and HTML leaves become the bodies,
 * and cid: references in the HTML are then replaced by data: URIs built from the attachments. The
 * pointers GMime's getters return belong to the message, so its Ref must outlive their use.
 */
#include "mail_catcher/parse.hpp"

#include <gmime/gmime.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "mail_catcher/html_scan.hpp"
#include "mail_catcher/text.hpp"

namespace quorvy::mail_catcher::parse {

namespace {

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Gives up one reference on destruction, so Ref is for objects the caller owns. Wrapping a pointer
// merely lent by a getter would release it twice.
template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

Ref<GMimeMessage> parse_message(std::string_view raw) {
    init_gmime();
    // The cut comes before GMime sees the bytes: a mail with too many delimiter lines is parsed as
    // if it ended just before the first one over the limit.
    raw = raw.substr(0, parts_end(raw));
    // The memory stream copies the bytes, so the message owns what it points into.
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    if (!stream) return nullptr;
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    if (!parser) return nullptr;
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string str(const char* s) { return s ? std::string(s) : std::string(); }

// Flattens groups by recursion: a group of two mailboxes adds two entries and its own name is
// dropped. Entries with neither name nor address are left out.
void collect_addresses(InternetAddressList* list, std::vector<std::string>& out) {
    if (!list) return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
            continue;
        }
        std::string name = common::utf8_lossy(str(internet_address_get_name(ia)));
        std::string addr;
        if (INTERNET_ADDRESS_IS_MAILBOX(ia))
            addr = common::utf8_lossy(str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia))));
        auto shown = display_addr(name, addr);
        if (!shown.empty()) out.push_back(std::move(shown));
    }
}

std::vector<std::string> address_list(GMimeMessage* msg, GMimeAddressType type) {
    std::vector<std::string> out;
    collect_addresses(g_mime_message_get_addresses(msg, type), out);
    return out;
}

std::optional<std::string> rfc3339(GDateTime* dt) {
    if (!dt) return std::nullopt;
    const int year = g_date_time_get_year(dt), month = g_date_time_get_month(dt), day = g_date_time_get_day_of_month(dt);
    const int hour = g_date_time_get_hour(dt), minute = g_date_time_get_minute(dt), second = g_date_time_get_second(dt);
    // GLib gives the offset in microseconds. The sign is split off before dividing: -12600 seconds
    // becomes 3 hours and 30 minutes, written -03:30.
    const long long offset_s = g_date_time_get_utc_offset(dt) / G_TIME_SPAN_SECOND;
    const long long abs_off = offset_s < 0 ? -offset_s : offset_s;
    const long long off_h = abs_off / 3600, off_m = (abs_off % 3600) / 60;
    if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59 || off_h > 23 || off_m > 59)
        return std::nullopt;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    std::string out(buf, static_cast<std::size_t>(n));
    if (offset_s == 0) {
        out += 'Z';
    } else {
        n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset_s < 0 ? '-' : '+', off_h, off_m);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string mime_of(GMimeObject* part) {
    // GMime gives a part without this header a default type, so the header itself is checked and
    // such a part is reported as application/octet-stream.
    if (!g_mime_object_get_header(part, "Content-Type")) return "application/octet-stream";
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    if (!ct) return "application/octet-stream";
    std::string out = text::ascii_lower(str(g_mime_content_type_get_media_type(ct)));
    if (const char* sub = g_mime_content_type_get_media_subtype(ct); sub && *sub)
        out += "/" + text::ascii_lower(sub);
    return out;
}

bool is_type(GMimeObject* part, const char* type, const char* subtype) {
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    return ct && g_mime_content_type_is_type(ct, type, subtype);
}

bool disposed_as_attachment(GMimeObject* part) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
    return d && text::ascii_iequals(str(g_mime_content_disposition_get_disposition(d)), "attachment");
}

bool has_name(GMimeObject* part) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
    if (d && g_mime_content_disposition_get_parameter(d, "filename")) return true;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    return ct && g_mime_content_type_get_parameter(ct, "name");
}

enum class Kind { Text, Html, Attachment };

// Every leaf in document order, with what the reader makes of it: a body
// candidate (plain text or HTML shown in the message) or an attachment.
void walk(GMimeObject* obj, const std::function<void(GMimeObject*, Kind)>& visit, int depth = 0) {
    // Bounds the recursion on deeply nested multiparts; what lies below level 64 is left out
    // without an error.
    if (!obj || depth > 64) return;
    if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        const int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), visit, depth + 1);
        return;
    }
    // A forwarded message is one attachment and is not entered, so its texts and files do not mix
    // with those of the outer mail.
    if (GMIME_IS_MESSAGE_PART(obj)) {
        visit(obj, Kind::Attachment);
        return;
    }
    if (!GMIME_IS_PART(obj)) return;
    const bool attached = disposed_as_attachment(obj) || has_name(obj);
    if (!attached && is_type(obj, "text", "plain")) return visit(obj, Kind::Text);
    if (!attached && is_type(obj, "text", "html")) return visit(obj, Kind::Html);
    visit(obj, Kind::Attachment);
}

// An embedded message is written out again as mail text, a text part comes back as UTF-8, and
// other parts as their bytes after transfer decoding. A part without content gives an empty
// string.
std::string part_bytes(GMimeObject* obj) {
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        if (!inner) return {};
        Ref<GMimeStream> out(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
        return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    if (!GMIME_IS_PART(obj)) return {};
    if (GMIME_IS_TEXT_PART(obj)) {
        char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
        std::string out = common::utf8_lossy(str(t));
        g_free(t);
        return out;
    }
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (!content) return {};
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string filename_of(GMimeObject* part, std::uint32_t index, const std::string& mime) {
    const char* name = nullptr;
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part))
        name = g_mime_content_disposition_get_parameter(d, "filename");
    // Content-Type is asked only when the disposition has no filename at all; a name of blanks
    // goes on to the fallback, so the first attachment, a PDF, becomes attachment-1.pdf.
    if (!name)
        if (GMimeContentType* ct = g_mime_object_get_content_type(part))
            name = g_mime_content_type_get_parameter(ct, "name");
    std::string trimmed(text::trim(common::utf8_lossy(str(name))));
    return trimmed.empty() ? fallback_name(index, mime) : trimmed;
}

std::optional<std::string> content_id_of(GMimeObject* part) {
    const char* raw = g_mime_object_get_header(part, "Content-Id");
    if (!raw) return std::nullopt;
    std::string value = common::utf8_lossy(raw);
    // cid: references are written without the angle brackets, so these are stripped for the two to
    // match; an id with nothing left inside counts as absent.
    std::string_view id = text::trim(value);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

ParsedMail parse_unguarded(std::string_view raw) {
    ParsedMail out;
    auto msg = parse_message(raw);
    if (!msg) return out;

    auto from = address_list(msg.get(), GMIME_ADDRESS_TYPE_FROM);
    if (!from.empty()) out.from = from.front();
    out.to = address_list(msg.get(), GMIME_ADDRESS_TYPE_TO);
    out.cc = address_list(msg.get(), GMIME_ADDRESS_TYPE_CC);
    out.subject = std::string(text::trim(common::utf8_lossy(str(g_mime_message_get_subject(msg.get())))));
    if (g_mime_object_get_header(GMIME_OBJECT(msg.get()), "Date"))
        out.date = rfc3339(g_mime_message_get_date(msg.get()));

    if (GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(msg.get()))) {
        const int n = g_mime_header_list_get_count(list);
        for (int i = 0; i < n; ++i) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            std::string value = str(g_mime_header_get_raw_value(h));
            // A header whose raw value is not valid UTF-8 is left out altogether. The values kept
            // are raw, so encoded words in them stay encoded.
            if (!common::is_valid_utf8(value)) continue;
            out.headers.emplace_back(common::utf8_lossy(str(g_mime_header_get_name(h))), unfold(value));
        }
    }

    std::vector<InlineImage> images;
    // Counts attachments and nothing else, in step with i in attachment_bytes. For text, HTML,
    // PDF, PNG the PDF gets 0 and the PNG 1.
    std::uint32_t index = 0;
    walk(g_mime_message_get_mime_part(msg.get()), [&](GMimeObject* part, Kind kind) {
        if (kind == Kind::Text) {
            if (!out.text) out.text = part_bytes(part);
            return;
        }
        if (kind == Kind::Html) {
            if (!out.html) out.html = part_bytes(part);
            return;
        }
        Attachment a;
        a.index = index;
        a.mime = mime_of(part);
        a.content_id = content_id_of(part);
        if (a.content_id) {
            GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
            // A part with a Content-Id and no disposition counts as inline. One marked attachment
            // does not, yet it still joins images, so a cid: reference to it works.
            a.is_inline = !d || text::ascii_iequals(str(g_mime_content_disposition_get_disposition(d)), "inline");
        }
        a.filename = filename_of(part, index, a.mime);
        std::string bytes = part_bytes(part);
        a.size = bytes.size();
        if (a.content_id) images.push_back({*a.content_id, a.mime, std::move(bytes)});
        out.attachments.push_back(std::move(a));
        ++index;
    });

    // Made before the images are put in, so the HTML scan does not have to go through their base64
    // text.
    if (out.text)
        out.snippet = snippet_of(*out.text);
    else if (out.html)
        out.snippet = snippet_of(html_scan::visible_text(*out.html));

    if (out.html && out.html->find("cid:") != std::string::npos) out.html = inline_images(*out.html, images);
    return out;
}

}  // namespace

std::string inline_images(std::string_view html, const std::vector<InlineImage>& images, std::size_t cap) {
    // The first image with an id is the one its references get; each is encoded once, when first used.
    std::unordered_map<std::string_view, const InlineImage*> by_id;
    for (const auto& img : images) by_id.emplace(img.content_id, &img);
    std::unordered_map<const InlineImage*, std::string> encoded;
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    for (std::size_t at = html.find("cid:"); at != std::string_view::npos; at = html.find("cid:", at + 1)) {
        if (at == 0 || at < pos) continue;
        // A reference counts only right after a quote and up to the next quote of the same kind.
        // In src="cid:a" at is 5, close is 10 and the id is the one character at 9; an unquoted
        // url(cid:a) stays as it is.
        const char q = html[at - 1];
        if (q != '"' && q != '\'') continue;
        const std::size_t close = html.find(q, at + 4);
        if (close == std::string_view::npos) continue;
        const auto found = by_id.find(html.substr(at + 4, close - at - 4));
        if (found == by_id.end()) continue;
        auto [data, fresh] = encoded.try_emplace(found->second);
        if (fresh)
            data->second = "data:" + found->second->mime + ";base64," + common::base64::encode(found->second->bytes);
        // Past the cap the references stay as they are.
        const std::size_t after = out.size() + (at - pos) + data->second.size() + (html.size() - close);
        // after is the length the whole result would have with this image in place: output so far,
        // gap, data and the rest from the closing quote. With 0, 5, 100 and 1 that is 106. A total
        // equal to cap passes; the first above it ends all replacing, even for smaller images
        // after it.
        if (after > cap) break;
        out.append(html.substr(pos, at - pos));
        out.append(data->second);
        pos = close;
        at = close;
    }
    out.append(html.substr(pos));
    return out;
}

namespace {

bool mentions_multipart(std::string_view raw) {
    static constexpr std::string_view kWord = "multipart";
    for (std::size_t at = raw.find_first_of("mM"); at != std::string_view::npos; at = raw.find_first_of("mM", at + 1))
        if (text::ascii_iequals(raw.substr(at, kWord.size()), kWord)) return true;
    return false;
}

}  // namespace

std::size_t parts_end(std::string_view raw, std::size_t max_parts) {
    // Every part the parser builds beyond the first begins at a delimiter line,
    // and every delimiter line begins with "--": counting those lines bounds the
    // parts whatever the boundaries are and however they are declared. Without
    // a multipart type named anywhere there is one part.
    if (!mentions_multipart(raw)) return raw.size();
    std::size_t parts = 0;
    for (std::size_t start = 0; start < raw.size();) {
        // Closing delimiters and body lines that begin with two dashes count as well, so the cut
        // can come before max_parts real parts. With max_parts 2 and three such lines, the offset
        // of the third is returned and it is cut off with all that follows.
        if (raw.substr(start, 2) == "--" && ++parts > max_parts) return start;
        const std::size_t end = raw.find('\n', start);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return raw.size();
}

std::string display_addr(std::string_view name, std::string_view address) {
    std::string_view n = text::trim(name), a = text::trim(address);
    if (!n.empty() && !a.empty()) return std::string(n) + " <" + std::string(a) + ">";
    if (!n.empty()) return std::string(n);
    return std::string(a);
}

std::string unfold(std::string_view value) {
    std::string out;
    std::size_t start = 0;
    // Runs one past the end so the last piece is added too. For a, CR, LF, space, b the pieces are
    // a, nothing and b; the empty one is skipped and the result is "a b".
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != '\r' && value[i] != '\n') continue;
        std::string_view piece = text::trim(value.substr(start, i - start));
        if (!piece.empty()) {
            if (!out.empty()) out.push_back(' ');
            out.append(piece);
        }
        start = i + 1;
    }
    return out;
}

// The limit of 200 applies after white space is collapsed, so runs of blanks do not use it up.
std::string snippet_of(std::string_view t) { return std::string(text::take_chars(text::collapse_white_space(t), 200)); }

std::string fallback_name(std::uint32_t index, std::string_view mime) {
    std::string_view ext = "bin";
    if (mime == "application/pdf") ext = "pdf";
    else if (mime == "image/jpeg") ext = "jpg";
    else if (mime == "text/plain") ext = "txt";
    else if (mime == "image/png") ext = "png";
    else if (mime == "image/gif") ext = "gif";
    else if (mime == "text/html") ext = "html";
    // index starts at 0 and the name at 1. Widening before the addition keeps 4294967295 from
    // wrapping to 0.
    return "attachment-" + std::to_string(static_cast<std::uint64_t>(index) + 1) + "." + std::string(ext);
}

ParsedMail parse(std::string_view raw) {
    try {
        return parse_unguarded(raw);
    } catch (...) {
        return ParsedMail{};
    }
}

// raw must be the same bytes parse saw, or the index may name another part. An index past the last
// attachment gives nullopt, and exceptions reach the caller.
std::optional<std::pair<std::string, std::string>> attachment_bytes(std::string_view raw, std::uint32_t index) {
    auto msg = parse_message(raw);
    if (!msg) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> found;
    std::uint32_t i = 0;
    walk(g_mime_message_get_mime_part(msg.get()), [&](GMimeObject* part, Kind kind) {
        if (kind != Kind::Attachment) return;
        if (i++ != index || found) return;
        found.emplace(filename_of(part, index, mime_of(part)), part_bytes(part));
    });
    return found;
}

}  // namespace quorvy::mail_catcher::parse

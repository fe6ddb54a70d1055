// Safe stored names, the extension table, the open rule and display paths.
#include <array>

#include "agent_attachments/agent_attachments.hpp"
#include "common/text.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::agent_attachments {

namespace {
// Both ends belong to the range; a single character has from equal to to.
struct Range {
    char32_t from, to;
};
// 21 of the 26 places are in use. The {0, 0} ones are fillers that is_format_char skips by their
// zero end; without that test U+0000 would count as a format character.
constexpr std::array<Range, 26> kFormat{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
}};

// The two control blocks of Unicode, with U+007F joined to the second.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Code points of well-formed UTF-8; each ill-formed part is one U+FFFD.
std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) {
        auto step = common::utf8_step(text, at);
        out.push_back(step.kind == common::Utf8Step::Kind::Valid ? step.code_point : U'\uFFFD');
        at += step.length;
    }
    return out;
}

std::string encode(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) common::append_utf8(out, c);
    return out;
}

// Without white space and dots at both ends. Repeated until neither is left,
// so that a second pass changes nothing: the store rebuilds a copy's file name
// as safe_name of its recorded name.
std::u32string trimmed(std::u32string_view s) {
    // b and e only move towards each other, which is why the loop ends. For ". a. ." the first
    // pass takes the outer dots, the second the blanks and the dot after the a, and the third
    // changes nothing, leaving "a".
    std::size_t b = 0, e = s.size();
    for (bool again = true; again;) {
        const std::size_t was_b = b, was_e = e;
        while (b < e && common::is_unicode_space(s[b])) ++b;
        while (e > b && common::is_unicode_space(s[e - 1])) --e;
        while (b < e && s[b] == U'.') ++b;
        while (e > b && s[e - 1] == U'.') --e;
        again = b != was_b || e != was_e;
    }
    return std::u32string(s.substr(b, e - b));
}

// The part after the last dot in lower case: "A.tar.GZ" gives "gz". A name without a dot and a
// name that ends in one both give an empty text, which callers take as no known type.
std::string extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return common::ascii_lower(name.substr(dot + 1));
}
}  // namespace

bool is_format_char(char32_t c) {
    for (const auto& r : kFormat)
        if (r.to != 0 && c >= r.from && c <= r.to) return true;
    return false;
}

// Works on code points, not bytes, so that a cut cannot split a character. "a/b:c.txt" becomes
// "a_b_c.txt", and "..." has nothing left after trimming and becomes "file".
std::string safe_name(std::string_view name) {
    std::u32string kept;
    for (char32_t c : decode(name)) {
        // Format characters are dropped and not replaced, since they are invisible. One like
        // U+202E turns the reading direction and could make a name look as if it had another
        // extension.
        if (is_format_char(c)) continue;
        const bool bad = is_control(c) || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
                         c == U'>' || c == U'?' || c == U'\\' || c == U'|';
        kept.push_back(bad ? U'_' : c);
    }
    std::u32string s = trimmed(kept);
    if (s.empty()) return "file";
    if (s.size() <= 120) return encode(s);
    const auto dot = s.rfind(U'.');
    if (dot != std::u32string::npos) {
        const std::string ext = encode(std::u32string_view(s).substr(dot + 1));
        // A short extension survives the cut, because the type is read from it. With 200 letters
        // and ".pdf", ext is 3 bytes, so 116 letters, the dot and "pdf" make 120. An extension
        // longer than 10 bytes is treated as part of the name and may be cut off.
        if (ext.size() <= 10) return encode(std::u32string_view(s).substr(0, 119 - ext.size())) + "." + ext;
    }
    // A cut that ends in a blank or a dot is trimmed again.
    s = trimmed(s.substr(0, 120));
    return s.empty() ? "file" : encode(s);
}

// The kind given here decides later steps: preview looks for "image" and "video", and may_open
// goes by the kind before the extension. A new kind is not opened until may_open names it.
FileType type_of(std::string_view safe) {
    struct Row {
        std::string_view exts[12];
        FileType type;
    };
    // Entries must be in lower case, because they are compared exactly with what extension
    // returns. Unused places in exts are empty and skipped. The text row fills all 12, so one more
    // entry there needs a larger array.
    static const Row rows[] = {
        {{"png"}, {"image/png", "image"}},
        {{"jpg", "jpeg"}, {"image/jpeg", "image"}},
        {{"gif"}, {"image/gif", "image"}},
        {{"bmp"}, {"image/bmp", "image"}},
        {{"webp"}, {"image/webp", "image"}},
        {{"avif"}, {"image/avif", "image"}},
        {{"svg"}, {"image/svg+xml", "image"}},
        {{"mp4", "m4v"}, {"video/mp4", "video"}},
        {{"mov"}, {"video/quicktime", "video"}},
        {{"mkv"}, {"video/x-matroska", "video"}},
        {{"avi"}, {"video/x-msvideo", "video"}},
        {{"webm"}, {"video/webm", "video"}},
        {{"mp3"}, {"audio/mpeg", "audio"}},
        {{"wav"}, {"audio/wav", "audio"}},
        {{"ogg"}, {"audio/ogg", "audio"}},
        {{"m4a"}, {"audio/mp4", "audio"}},
        {{"pdf"}, {"application/pdf", "pdf"}},
        {{"md", "txt", "log", "csv", "xml", "yml", "ini", "htm", "json", "yaml", "toml", "html"},
         {"text/plain", "text"}},
        {{"zip"}, {"application/zip", "archive"}},
        {{"rar"}, {"application/vnd.rar", "archive"}},
        {{"tar"}, {"application/x-tar", "archive"}},
        {{"gz", "tgz"}, {"application/gzip", "archive"}},
        {{"7z"}, {"application/x-7z-compressed", "archive"}},
        {{"apk"}, {"application/vnd.android.package-archive", "app"}},
        {{"exe", "msi"}, {"application/x-msdownload", "app"}},
        {{"dmg"}, {"application/x-apple-diskimage", "app"}},
        {{"aab", "ipa", "deb", "rpm", "appimage"}, {"application/octet-stream", "app"}},
    };
    const std::string ext = extension(safe);
    if (!ext.empty())
        for (const auto& row : rows)
            for (auto e : row.exts)
                if (!e.empty() && e == ext) return row.type;
    // Reached by names without an extension and by extensions not in the table.
    return {"application/octet-stream", "file"};
}

// Decides whether the open command starts a file or only shows it in its folder. Archives, apps
// and unknown files fall through to false.
bool may_open(const Attachment& a) {
    const std::string ext = extension(a.name);
    if (a.kind == "pdf" || a.kind == "video" || a.kind == "audio") return true;
    if (a.kind == "image") return ext != "svg";
    // Narrower than the text row in type_of: .html, .xml and .yaml are kind "text" but are not
    // opened. An extension added there stays closed until it is listed here as well.
    if (a.kind == "text") return ext == "md" || ext == "json" || ext == "txt" || ext == "log" || ext == "csv";
    return false;
}

std::string plain(const fs::path& path) {
    std::string text = fs_guard::lossy_text(path.native());
    // The UNC form needs its two backslashes put back: \\?\UNC\server\a becomes \\server\a. The
    // loop below only strips, so \\?\C:\a becomes C:\a, and a path like /home/u/a is left as it
    // is.
    if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
    while (text.starts_with("\\\\?\\")) text.erase(0, 4);
    return text;
}

}  // namespace quorvy::agent_attachments

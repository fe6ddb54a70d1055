/*
 * Answers web view requests for an open preview with the bytes of its file. A request passes the
 * view check, the token check and the registry lookup before its file is opened; then the range
 * header and the file size decide between the whole file, one span and a refusal. Every request
 * opens a file handle of its own, so requests for the same token do not disturb each other's
 * position. Spans are inclusive at both ends throughout, hence the many additions and subtractions
 * of one.
 */
#include "team_drive/preview/preview_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "team_drive/preview/preview.hpp"
#include "team_drive/preview/thumbnail.hpp"

namespace quorvy::team_drive::preview_protocol {

namespace {

// A non-empty run of decimal digits after at most one '+', within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    // from_chars takes no plus sign, so one is removed here; a second one still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The digits must reach the end of the text, so "12a" is refused, as is a number too big for
    // 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

bool printable(std::string_view value) {
    // As unsigned char, bytes from 0x80 up compare above 0x7e instead of turning negative.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// The path of a URL: after "scheme://host" (or "scheme:"), before '?' or '#'.
std::string_view url_path(std::string_view url) {
    if (const auto colon = url.find(':'); colon != std::string_view::npos) {
        url.remove_prefix(colon + 1);
        if (url.starts_with("//")) {
            url.remove_prefix(2);
            const auto slash = url.find_first_of("/?#");
            url.remove_prefix(slash == std::string_view::npos ? url.size() : slash);
        }
    }
    return url.substr(0, url.find_first_of("?#"));
}

framework::SchemeResponse empty(int status) { return framework::SchemeResponse{status, {}, {}}; }

// The star form of content-range tells the client the real size, so it can ask again within it.
framework::SchemeResponse unsatisfiable(std::uint64_t size) {
    return framework::SchemeResponse{416, {{"content-range", "bytes */" + std::to_string(size)}}, {}};
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<Span> parse_range(std::string_view value, std::uint64_t size) {
    value = common::trim(value);
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    // Ranges after the first comma are ignored, so one request is answered with one span.
    value = common::trim(value.substr(0, value.find(',')));
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto start = value.substr(0, dash), end = value.substr(dash + 1);
    Span span;
    // No start means the last n bytes: "bytes=-500" of a 2000-byte file gives 1500 to 1999. An n
    // beyond the size gives the file from its start.
    if (start.empty()) {
        const auto n = number(end);
        if (!n || *n == 0 || size == 0) return std::nullopt;
        span.first = *n > size ? 0 : size - *n;
        span.last = size - 1;
    } else {
        const auto first = number(start);
        if (!first) return std::nullopt;
        span.first = *first;
        if (end.empty()) {
            if (size == 0) return std::nullopt;
            span.last = size - 1;
        } else {
            const auto last = number(end);
            if (!last || size == 0) return std::nullopt;
            // An end past the file is cut to its last byte. The test for size 0 comes first
            // because size - 1 would wrap.
            span.last = std::min(*last, size - 1);
        }
    }
    // A start at or past the end, or a reversed range such as "bytes=9-3", is unsatisfiable.
    if (span.first >= size || span.first > span.last) return std::nullopt;
    // Comparing the difference avoids a sum that could overflow. "bytes=0-" of a 10 MiB file
    // becomes 0 to 4194303, and the client asks for the rest in further requests.
    if (span.last - span.first > kMaxSpan - 1) span.last = span.first + kMaxSpan - 1;
    return span;
}

// Needs first <= last, since the buffer size is their distance plus one.
std::expected<std::string, std::error_code> read_span(std::FILE* file, std::uint64_t first, std::uint64_t last) {
    if (::fseeko(file, static_cast<off_t>(first), SEEK_SET) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string out(last - first + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const std::size_t n = std::fread(out.data() + got, 1, out.size() - got, file);
        got += n;
        // Nothing read means an error or the end of the file; at the end, the bytes gathered so
        // far are the result.
        if (n == 0) {
            if (std::ferror(file)) return std::unexpected(std::error_code(EIO, std::generic_category()));
            break;
        }
    }
    out.resize(got);
    return out;
}

framework::SchemeResponse respond(const framework::SchemeRequest& request) {
    // A foreign view, a malformed or unknown token and a file that does not open all get the same
    // 404, so the answer does not tell which step refused.
    if (request.webview_label != kPreviewView) return empty(404);
    std::string_view token = url_path(request.url);
    while (token.starts_with('/')) token.remove_prefix(1);
    if (!preview::token_is_safe(token)) return empty(404);
    const auto entry = preview::lookup(token);
    if (!entry) return empty(404);
    // A synced file is read through the descriptor opened beneath the drive
    // root, reopened for an offset of this request's own; a decrypted copy
    // lies in the application's cache folder.
    const std::string source = entry->opened ? "/proc/self/fd/" + std::to_string(entry->opened->fd()) : entry->path.string();
    auto opened = fs_guard::open_regular(AT_FDCWD, source, O_RDONLY);
    std::unique_ptr<std::FILE, FileCloser> file(opened ? ::fdopen(*opened, "rb") : nullptr);
    if (!file) {
        // fdopen takes over the descriptor only when it succeeds; after a failure it is still ours
        // to close.
        if (opened) ::close(*opened);
        return empty(404);
    }
    struct stat st {};
    const std::uint64_t size = ::fstat(::fileno(file.get()), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    Span span;
    bool whole = false;
    const auto range = request.header("range");
    // A header with unprintable bytes counts as absent, not as a bad range.
    if (!range || !printable(*range)) {
        if (size <= kMaxWhole)
            whole = true;
        else
            span = {0, kMaxSpan - 1};
    } else {
        const auto parsed = parse_range(*range, size);
        if (!parsed) return unsatisfiable(size);
        span = *parsed;
    }

    framework::SchemeResponse out{whole ? 200 : 206,
                                  {{"content-type", entry->mime},
                                   {"accept-ranges", "bytes"},
                                   {"cache-control", "no-store"},
                                   {"X-Content-Type-Options", "nosniff"}},
                                  {}};
    if (whole) {
        // Returning here keeps size - 1 from wrapping for an empty file.
        if (size == 0) return out;
        auto body = read_span(file.get(), 0, size - 1);
        if (!body) return empty(500);
        // The length comes from the bytes actually read, so it matches the body even if the file
        // shrank after its size was taken.
        out.headers.emplace_back("content-length", std::to_string(body->size()));
        out.body = std::move(*body);
        return out;
    }
    auto body = read_span(file.get(), span.first, span.last);
    if (!body) return empty(500);
    out.headers.emplace_back("content-range", "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) +
                                                  "/" + std::to_string(size));
    out.headers.emplace_back("content-length", std::to_string(body->size()));
    out.body = std::move(*body);
    return out;
}

}  // namespace quorvy::team_drive::preview_protocol

/*
 * Turns the raw bytes of one browser request into a CallbackOutcome: what to answer and whether
 * the await ends. The checks run in order, from request line to Origin header, query, provider
 * error, code and state, and the first that fails decides. Stray or malformed requests leave the
 * await running, while a rejected or failed authorization ends it with an error.
 */
#include "common/secret.hpp"
#include "common/text.hpp"
#include "http_stream/utf8.hpp"
#include "oauth/oauth.hpp"

namespace quorvy::oauth {
namespace {

// Splits at line feeds and drops one carriage return before each, so "a\r\n\r\nb" gives "a", ""
// and "b". A final line feed adds no empty line. The views point into text, which must outlive
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// For outcomes that end the await with an error; the answer may be empty, and then the connection
// is closed without a reply.
CallbackOutcome ends_with(std::optional<std::string> answer, std::string error) {
    return {std::move(answer), std::unexpected(std::move(error))};
}

}  // namespace

std::optional<std::string> parse_query_param(std::string_view query, std::string_view name) {
    // The first piece with this name wins, and names are compared without decoding. In
    // "code&state=s1", "code" gives an empty string because it has no "=", while "scope" gives
    // nullopt.
    for (;;) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        if (key == name) {
            std::string value = eq == std::string_view::npos ? std::string() : common::percent_decode(piece.substr(eq + 1));
            // A decoded value that is not valid UTF-8, such as one from "%FF", counts as present
            // but empty.
            if (http_stream::lossy_utf8(value) != value) return std::string();
            return value;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

Json to_json(const CallbackResult& r) { return Json{{"code", r.code}, {"state", r.state}}; }

CallbackOutcome handle_request(std::string_view bytes, std::string_view expected_state) {
    const std::string text = http_stream::lossy_utf8(bytes);
    auto lines = lines_of(text);
    // A connection that sends nothing (a browser's preconnect) is no request.
    if (lines.empty()) return {};
    std::vector<std::string_view> words;
    for (std::string_view rest = lines[0];;) {
        while (!rest.empty() && common::is_ascii_space(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t n = 0;
        while (n < rest.size() && !common::is_ascii_space(rest[n])) ++n;
        words.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    // Malformed requests are answered and the wait goes on.
    if (words.size() < 2) return {http_html("400 Bad Request", error_page("Invalid request line")), std::nullopt};
    const std::string_view target = words[1];

    // Only headers are looked at, since the loop stops at the blank line before a body. Names
    // match in either case, and 7 is the length of "origin:". A named origin ends the await; an
    // empty one or "null" passes.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        if (!common::ascii_lower(lines[i]).starts_with("origin:")) continue;
        std::string_view value = common::trim(lines[i].substr(7));
        if (value.empty() || value == "null") break;
        return ends_with(http_html("403 Forbidden", error_page("This sign-in request was blocked for security reasons.")),
                         "OAuth callback rejected: unexpected Origin header");
    }

    const auto q = target.find('?');
    // Requests without the callback's query (a site icon, say) do not end the wait.
    if (q == std::string_view::npos) return {http_html("404 Not Found", error_page("Not found.")), std::nullopt};
    std::string_view query = target.substr(q + 1);
    // Cut at a second question mark: "/cb?code=a?x=1" leaves "code=a". The path before the first
    // one is not checked.
    query = query.substr(0, query.find('?'));

    // Looked at before the code, so a refusal is reported as such and not as a missing code. The
    // provider's text goes to the awaiting caller only; the page shows a fixed message.
    if (auto error = parse_query_param(query, "error")) {
        auto description = parse_query_param(query, "error_description");
        return ends_with(http_html("400 Bad Request",
                                   error_page("Authorization was denied or failed. Please try again from Quorvy.")),
                         description ? *description : *error);
    }
    auto code = parse_query_param(query, "code");
    if (!code) return ends_with(std::nullopt, "Missing code parameter");
    std::string state = parse_query_param(query, "state").value_or("");
    // The state must equal the one given at bind, which ties this redirect to the flow that was
    // started. On a mismatch the code is dropped and the await ends.
    if (!common::ct_equal(state, expected_state))
        return ends_with(http_html("400 Bad Request",
                                   error_page("This sign-in could not be verified. Please try again from Quorvy.")),
                         "OAuth state mismatch");
    return {http_html("200 OK", success_page()), CallbackResult{std::move(*code), std::move(state)}};
}

}  // namespace quorvy::oauth

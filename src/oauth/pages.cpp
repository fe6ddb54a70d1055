/*
 * Builds the small HTML pages shown in the browser after a sign-in and wraps a page into a
 * complete HTTP response. Both pages come from one template whose two markers are filled in, title
 * first and message second.
 */
#include "oauth/oauth.hpp"

namespace quorvy::oauth {
namespace {

// The styles are inline and nothing else is linked, so the page needs no further request to the
// listener that served it.
constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvy</title>
<style>
:root{--bg:#0f0f12;--text:#e5e7eb;--muted:#9ca3af;--dim:#6b7280}
*{box-sizing:border-box}
html,body{margin:0}
body{font-family:system-ui,-apple-system,'Segoe UI',sans-serif;color:var(--text);background:radial-gradient(ellipse 80% 55% at 50% -15%,rgba(136,105,235,.28),transparent 55%),radial-gradient(ellipse 60% 40% at 100% 20%,rgba(147,51,234,.12),transparent 50%),var(--bg);min-height:100vh;display:flex;align-items:center;justify-content:center;padding:3rem 1rem;text-align:center;-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}
h1{font-size:1.5rem;font-weight:700;letter-spacing:-.03em;margin:0 0 .6rem}
p{color:var(--muted);font-size:.95rem;line-height:1.6;margin:0}
.hint{margin-top:1.25rem;font-size:.8125rem;color:var(--dim)}
</style>
</head>
<body>
<div>
<h1>__TITLE__</h1>
<p>__MESSAGE__</p>
<p class="hint">You can close this window.</p>
</div>
</body>
</html>
)";

// Replaces the first occurrence only; text without the marker comes back unchanged.
std::string replace(std::string text, std::string_view what, std::string_view with) {
    if (auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

}  // namespace

std::string http_html(std::string_view status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    // The length counts bytes, not characters: the dash in the success message is one character
    // but three bytes in UTF-8.
    out += "\r\nContent-Length: " + std::to_string(body.size());
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

std::string success_page() {
    return replace(replace(std::string(kTemplate), "__TITLE__", "You're signed in"), "__MESSAGE__",
                   "Authorization complete \u2014 you can return to Quorvy.");
}

std::string error_page(std::string_view message) {
    std::string escaped;
    for (char c : message) {
        // Escaping goes character by character into a new string, so an "&" it adds is not escaped
        // again: "<b>" becomes "&lt;b&gt;".
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    // The message goes in last, so a "__TITLE__" inside it is shown as plain text and not filled
    // in.
    return replace(replace(std::string(kTemplate), "__TITLE__", "Sign-in didn't complete"), "__MESSAGE__", escaped);
}

}  // namespace quorvy::oauth

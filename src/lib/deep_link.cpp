#include "lib/deep_link.hpp"

#include <thread>

#include "board_link/board_link.hpp"
#include "content_link/content_link.hpp"

namespace quorvy::lib {

namespace {
constexpr std::string_view kScheme = "quorvy://";

// Falls back to the raw text when the decoder returns nothing, so a value that cannot be decoded
// still reaches the front end.
std::string decode_or_keep(std::string_view s) {
    if (auto d = board_link::percent_decode_utf8(s)) return *d;
    return std::string(s);
}

std::optional<std::string> path_token(std::string_view link, std::string_view first) {
    while (link.starts_with(kScheme)) link.remove_prefix(kScheme.size());
    // The query is cut off first, so a slash inside it cannot pass for a path separator.
    if (auto q = link.find('?'); q != std::string_view::npos) link = link.substr(0, q);
    auto slash = link.find('/');
    if (slash == std::string_view::npos || link.substr(0, slash) != first) return std::nullopt;
    auto second = link.substr(slash + 1);
    second = second.substr(0, second.find('/'));
    if (second.empty()) return std::nullopt;
    return decode_or_keep(second);
}

// The query of a query link whose path is exactly `path`, if it is one.
std::optional<std::string_view> query_link(std::string_view link, std::string_view path) {
    // Unlike path_token, this trims the text and insists on the scheme. The result is a view into
    // the caller's text and must not outlive it.
    link = content_link::trim_unicode(link);
    if (!link.starts_with(kScheme)) return std::nullopt;
    link.remove_prefix(kScheme.size());
    auto q = link.find('?');
    auto p = link.substr(0, q);
    // Without a "?" the query is empty, yet the path can still match; the callers then fail on
    // their required parameters.
    auto query = q == std::string_view::npos ? std::string_view{} : link.substr(q + 1);
    while (p.ends_with('/')) p.remove_suffix(1);
    if (p.empty() || p != path) return std::nullopt;
    return query;
}

// Treats an empty value like a missing one, so "token=" yields nothing.
std::optional<std::string> required_param(std::string_view query, std::string_view name) {
    auto v = query_param(query, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// Swallows whatever emit throws, so one failed event does not keep the later events or links from
// being handled.
void emit_quietly(framework::AppHandle& app, const std::string& event, const common::json::Json& payload) {
    try {
        app.emit(event, payload);
    } catch (...) {
    }
}

// Holds owned strings and not views, because route_launch_link keeps it until the timer fires,
// when the link text may be gone. A new field must also be added to any(), or a launch link with
// just that field is dropped.
struct Found {
    std::optional<std::string> share, network, join;
    std::optional<ResetPasswordPayload> reset;
    std::optional<std::string> invite;
    std::optional<OAuthCallbackPayload> oauth;

    bool any() const { return share || network || join || reset || invite || oauth; }
};

// The values are matched to the fields of Found by position. Several share one type, so a swapped
// pair would compile and send tokens to the wrong event.
Found extract_all(std::string_view link) {
    return Found{extract_share_token(link),        extract_network_slug(link), extract_join_code(link),
                 extract_reset_password(link),     extract_team_invite_token(link), extract_oauth_callback(link)};
}
}  // namespace

std::optional<std::string> extract_share_token(std::string_view link) { return path_token(link, "share"); }
std::optional<std::string> extract_network_slug(std::string_view link) { return path_token(link, "network"); }
std::optional<std::string> extract_join_code(std::string_view link) { return path_token(link, "join"); }

// Both parameters are needed; a link with a token but no email gives nothing.
std::optional<ResetPasswordPayload> extract_reset_password(std::string_view link) {
    auto query = query_link(link, "reset-password");
    if (!query) return std::nullopt;
    auto token = required_param(*query, "token");
    if (!token) return std::nullopt;
    auto email = required_param(*query, "email");
    if (!email) return std::nullopt;
    return ResetPasswordPayload{*token, *email};
}

std::optional<std::string> extract_team_invite_token(std::string_view link) {
    auto query = query_link(link, "join-team");
    if (!query) return std::nullopt;
    return required_param(*query, "token");
}

// The path is compared as a whole, slash included, so "auth" alone does not match.
std::optional<OAuthCallbackPayload> extract_oauth_callback(std::string_view link) {
    auto query = query_link(link, "auth/callback");
    if (!query) return std::nullopt;
    auto handoff = required_param(*query, "handoff");
    if (!handoff) return std::nullopt;
    auto state = required_param(*query, "state");
    if (!state) return std::nullopt;
    return OAuthCallbackPayload{*handoff, *state};
}

// Returns the first value stored under the name: "a=1&token=x%26y" gives "x&y" for "token". Pairs
// are split before decoding, so an escaped "&" stays in the value. Names are compared undecoded. A
// name without "=" gives an empty string, which differs from the missing result for an absent
// name.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    size_t start = 0;
    // After a trailing "&" start equals the size; substr allows that and returns an empty piece,
    // which is skipped.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            auto key = piece.substr(0, eq);
            if (key == name) return eq == std::string_view::npos ? std::string() : decode_or_keep(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

void emit_reset_password(framework::AppHandle& app, const ResetPasswordPayload& p) {
    common::json::Json j = common::json::Json::object();
    j["token"] = p.token;
    j["email"] = p.email;
    emit_quietly(app, "reset-password-opened", j);
}

void emit_oauth_callback(framework::AppHandle& app, const OAuthCallbackPayload& p) {
    common::json::Json j = common::json::Json::object();
    j["handoff"] = p.handoff;
    j["state"] = p.state;
    emit_quietly(app, "github-oauth-callback", j);
}

// The order is fixed: share, network and join events go out before content_link gets the link, the
// others after it.
void route_link(framework::AppHandle& app, std::string_view link) {
    if (auto v = extract_share_token(link)) emit_quietly(app, "share-link-opened", *v);
    if (auto v = extract_network_slug(link)) emit_quietly(app, "network-link-opened", *v);
    if (auto v = extract_join_code(link)) emit_quietly(app, "join-code-opened", *v);
    content_link::receive(app, link);
    if (auto v = extract_reset_password(link)) emit_reset_password(app, *v);
    if (auto v = extract_team_invite_token(link)) emit_quietly(app, "team-invite-opened", *v);
    if (auto v = extract_oauth_callback(link)) emit_oauth_callback(app, *v);
}

// Checks the whole array before acting, so a single non-string element means no focus and no
// events. An empty array still focuses the window.
void handle_open_urls(framework::AppHandle& app, const common::json::Json& urls) {
    if (!urls.is_array()) return;
    for (const auto& u : urls)
        if (!u.is_string()) return;
    content_link::focus_main(app);
    for (const auto& u : urls) route_link(app, u.get<std::string>());
}

// Arguments that match no form emit no event here. The window is focused last, even if none
// matched.
void handle_second_start(framework::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    for (const auto& a : args) route_link(app, a);
    content_link::focus_main(app);
}

void route_launch_link(framework::AppHandle& app, std::string_view link) {
    content_link::receive(app, link);
    Found found = extract_all(link);
    if (!found.any()) return;
    // The callback captures app by reference, so app must outlive the delay, while the parsed
    // values are copied in. Nothing is scheduled when no form matched.
    app.runtime().after(std::chrono::milliseconds(800), [&app, found] {
        if (found.share) emit_quietly(app, "share-link-opened", *found.share);
        if (found.network) emit_quietly(app, "network-link-opened", *found.network);
        if (found.join) emit_quietly(app, "join-code-opened", *found.join);
        if (found.reset) emit_reset_password(app, *found.reset);
        if (found.invite) emit_quietly(app, "team-invite-opened", *found.invite);
        if (found.oauth) emit_oauth_callback(app, *found.oauth);
    });
}

}  // namespace quorvy::lib

#pragma once
// Which addresses the built-in browser may show, and how address-bar text
// becomes an address or a web search. Pure functions: a refusal is no address.
#include <optional>
#include <string>
#include <string_view>

#include "browser_url/whatwg_url.hpp"

namespace quorvy::browser::url_guard {

// The hosts the framework keeps for its own traffic: the command channel's and
// the one of the application's own front end. A page must never reach them.
inline constexpr std::string_view kReservedHosts[] = {"ipc.localhost", "quorvy-app.localhost"};

// The default web-search address; its query parameter q takes the text.
inline constexpr std::string_view kDefaultSearchAddress = "https://duckduckgo.com/?q=";

// The web-search address in use (a setting; an https address ending in "/?q=").
std::string search_address();
// Replaces it; refused unless the text is an https address ending in "/?q=".
bool set_search_address(std::string_view address);

// http and https with a host that is not reserved, or exactly about:blank.
bool allowed(const url::Url& url);
// A full address that passes allowed, a host name given a scheme, or a web
// search; none for empty text or an address that may not be opened.
std::optional<url::Url> from_input(std::string_view text);
bool looks_like_host(std::string_view text);

}  // namespace quorvy::browser::url_guard

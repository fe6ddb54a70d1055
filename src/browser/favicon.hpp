#pragma once
// Site icons: the discovery run after a page has loaded, one process-wide
// cache of 300 outcomes, bounded fetches turned into self-contained data URLs,
// and the "/favicon.ico" of a public site for browser_site_icon.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_url/whatwg_url.hpp"

namespace quorvy::framework {
class AppHandle;
class Webview;
}  // namespace quorvy::framework

namespace quorvy::browser::favicon {

inline constexpr std::size_t kMaxBody = 102400;
inline constexpr std::size_t kMinDataUrl = 11;
inline constexpr std::size_t kMaxDataUrl = 204800;
inline constexpr std::size_t kCacheLimit = 300;
inline constexpr int kMaxRedirects = 3;
inline constexpr std::string_view kAccept = "image/avif,image/webp,image/svg+xml,image/*,*/*;q=0.8";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
    "Safari/537.36 Edg/130.0";

// How fetches reach the network. Tests shorten the time-out and name a
// loopback server publicly ("host:port:connect-host:connect-port", as curl's
// connect-to takes it).
struct FetchSettings {
    std::chrono::milliseconds timeout{6000};
    std::vector<std::string> connect_to;
};
void set_fetch_settings(FetchSettings settings);

// "image/svg+xml" when the content type says so; otherwise sniffed from the bytes.
std::optional<std::string> mime_of(std::optional<std::string_view> content_type, std::string_view body);
// The trimmed text as an absolute http, https or data URL.
std::optional<url::Url> web_or_data(std::string_view text);

struct Answer {
    url::Url light;
    std::optional<url::Url> dark;
};
// The discovery script's result: JSON text holding "<light> <dark>".
std::optional<Answer> parse_answer(std::string_view json_text);

// http or https with a host that is a dotted public name or a public address.
bool is_public(const url::Url& url);
// The "/favicon.ico" URL of a public web site, without query or fragment.
std::optional<url::Url> site_icon_url(std::string_view text);

// An icon a page names may live on the page's own host even when that host is
// private; every other host (and every redirect hop) must be public.
bool may_fetch(const url::Url& url, const std::optional<std::string>& page_host);

// One fetch, no cache: a data URL of an image, or none.
std::optional<std::string> fetch(const url::Url& icon, const std::optional<std::string>& page_host);
// The cached or fetched icon, with one fallback to "/favicon.ico".
std::optional<std::string> icon_for(const url::Url& icon, const std::optional<std::string>& page_host = std::nullopt);
void clear_cache();
std::size_t cache_size();

// The threads that turn a page's icon addresses into images. join_all cuts
// their fetches short and waits for them; the application's exit calls it.
class IconThreads {
public:
    void start(std::function<void()> body);
    void join_all();
    std::size_t running();
};
IconThreads& icon_threads();

// After a page has loaded: evaluates the discovery script in the tab and, on
// the first usable answer, resolves its icons on a thread of their own and
// reports them with the tab's state when the main icon resolved.
void find(framework::AppHandle& app, framework::Webview& view, const std::string& tab_id,
          const std::optional<std::string>& owner_key, const std::string& page_url);

}  // namespace quorvy::browser::favicon

#pragma once
// The application context: the build-time record that start-up hands to the
// framework (configuration, package information, icon, front-end assets,
// command permissions).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace quorvy::framework {

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool center = false;
    bool visible = true;
    bool decorations = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool focus = true, focusable = true;
    bool transparent = false;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool always_on_top = false, always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool javascript_disabled = false;
    // Drawn off screen and never shown, without a web view of its own: a host
    // for child web views whose pages keep rendering while nobody sees them.
    bool offscreen = false;
    double x = 0, y = 0;  // offscreen: where it sits
};

struct SecurityConfig {
    std::string csp;
    bool freeze_prototype = false;
    bool asset_protocol = false;
};

struct Config {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre, build;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string build_package_name;
};

// The embedded front end: read-only, keyed by absolute URL path.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The file's bytes, decompressed; nullopt when absent or undecodable.
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    // Every key with its compressed bytes, in table order.
    virtual std::vector<std::pair<std::string_view, std::string_view>> entries() const = 0;
    // Script and style hashes of an HTML page (none in this program).
    virtual std::vector<std::string> hashes(std::string_view html_key) const = 0;
};

struct Context {
    Config config;
    PackageInfo package;
    std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA
    const AssetSource* assets = nullptr;
    // Command permissions of each window: grants and file scopes, filled in by
    // the permission layer.
    nlohmann::ordered_json permissions = nlohmann::ordered_json::object();
};

// Serving the application's own origin: the four-step path resolution.
struct AssetAnswer {
    std::string key;
    std::string body;
    std::string mime;
    bool html = false;
};
std::optional<AssetAnswer> resolve_asset(const AssetSource& assets, std::string_view url_path);
std::string mime_for(std::string_view key);

}  // namespace quorvy::framework

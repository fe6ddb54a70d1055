/*
 * Assembles the framework context the application starts with: product data, the main window, the
 * content security policy, plug-in settings, icon and permissions. Almost everything is a
 * constant; the asset source comes from the caller, and the permissions come from
 * main_window_permissions as JSON. Several values must agree with others elsewhere, among them the
 * window label, the link scheme and the version.
 */
#include "lib/context.hpp"

#include "lib/capabilities.hpp"

namespace quorvy::lib {

// Adjacent literals join into one string, so the space or "; " at the end of a piece is what
// separates it from the next source or directive. The view refers to static storage and never
// expires. In a policy, a source path ending in "/" covers everything below it, while one without,
// such as the extension-guest-boot.js entries, matches that file alone.
std::string_view content_security_policy() {
    return "default-src 'self'; "
           "script-src 'self' blob: http://quorvy-app.localhost/extension-guest-boot.js "
           "quorvy-app://localhost/extension-guest-boot.js; "
           "connect-src 'self' ipc: http://ipc.localhost https://api.quorvy.app wss://api.quorvy.app "
           "https://auth.quorvy.app https://*.quorvy.app wss://*.quorvy.app https://quorvy-files.s3.amazonaws.com "
           "https://s3.eu-central-1.amazonaws.com https://cdn.quorvy.app https://quorvy-releases.s3.amazonaws.com "
           "https://media.quorvy.app; "
           "img-src 'self' data: blob: https://auth.quorvy.app https://s3.eu-central-1.amazonaws.com "
           "https://media.quorvy.app https://avatars.githubusercontent.com https://quorvy-files.s3.amazonaws.com "
           "https://cdn.quorvy.app https://assets.quorvy-cdn.net/quorvy/media/assets/ drive-preview: "
           "http://drive-preview.localhost; "
           "media-src 'self' https://media.quorvy.app/assets/videos/ "
           "https://assets.quorvy-cdn.net/quorvy/media/assets/videos/ drive-preview: http://drive-preview.localhost; "
           "frame-src https://www.youtube-nocookie.com https://player.vimeo.com drive-preview: "
           "http://drive-preview.localhost artifact: http://artifact.localhost; "
           "style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; "
           "worker-src 'self' blob:; "
           "object-src 'none'; "
           "base-uri 'self'";
}

namespace {
// 32 x 32 RGBA: the product's colour with a lighter centre.
std::vector<std::uint8_t> default_icon() {
    // Pixels are stored row by row, four bytes each, 4096 bytes in total.
    std::vector<std::uint8_t> px(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // For x = 8, y = 8 the offset is (8 * 32 + 8) * 4 = 1056, the first pixel of the
            // lighter 16 x 16 square that spans 8 to 23 on both axes.
            auto* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
            bool inner = x >= 8 && x < 24 && y >= 8 && y < 24;
            p[0] = inner ? 0xC4 : 0x6D;
            p[1] = inner ? 0xB5 : 0x28;
            p[2] = inner ? 0xFD : 0xD9;
            p[3] = 0xFF;
        }
    return px;
}
}  // namespace

// The context keeps a pointer to the assets, so the source must outlive it.
framework::Context generate_context(const framework::AssetSource& assets) {
    framework::Context ctx;
    auto& c = ctx.config;
    c.product_name = "Quorvy";
    c.main_binary_name = "Quorvy";
    // The version is written again as numbers in ctx.package.version; change both together.
    c.version = "1.1.9";
    c.identifier = "com.quorvy.app";

    framework::WindowConfig w;
    // The grants in main_window_permissions name this label. Under another label the window would
    // not be the one they list.
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = "Quorvy";
    w.width = 1400;
    w.height = 900;
    w.min_width = 1000;
    w.min_height = 700;
    w.center = true;
    // The window is created hidden and stays so until something shows it; its pages hold the grant
    // for "plugin:window|show".
    w.visible = false;
    w.decorations = false;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.fullscreen = w.maximized = false;
    w.focus = w.focusable = true;
    w.transparent = false;
    w.shadow = true;
    w.drag_drop_enabled = false;
    w.always_on_top = w.always_on_bottom = false;
    w.visible_on_all_workspaces = false;
    w.skip_taskbar = false;
    w.content_protected = false;
    w.incognito = false;
    w.zoom_hotkeys_enabled = false;
    w.javascript_disabled = false;
    // Stores a copy, so settings made on w after this point would not reach the configuration.
    c.windows.push_back(w);

    c.security.csp = std::string(content_security_policy());
    c.security.freeze_prototype = false;
    c.security.asset_protocol = false;
    c.dev_url = "http://localhost:3000/";
    c.frontend_dist = "../build";
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    // The scheme must match kScheme in deep_link.cpp, which carries the "://" as well.
    c.plugins["deep-link"] = nlohmann::ordered_json::parse(R"({"desktop": [{"schemes": ["quorvy"]}], "mobile": []})");
    c.plugins["fs"] = nlohmann::ordered_json::parse(R"({"requireLiteralLeadingDot": true})");

    ctx.package.name = "Quorvy";
    ctx.package.version = framework::Version{1, 1, 9, "", ""};
    ctx.package.authors = "you";
    ctx.package.description = "Quorvy desktop REST client";
    ctx.package.build_package_name = "app";

    ctx.default_window_icon = default_icon();
    ctx.assets = &assets;
    ctx.permissions = main_window_permissions().to_json();
    return ctx;
}

}  // namespace quorvy::lib

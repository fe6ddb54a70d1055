// The app, event, path, os and resources core modules and plug-ins.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/plugins/plugins.hpp"

namespace quorvy::framework::plugins {

namespace {
namespace fs = std::filesystem;

inline constexpr std::string_view kFrameworkVersion = "1.0.0";

std::string version_text(const Version& v) {
    std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) s += "-" + v.pre;
    if (!v.build.empty()) s += "+" + v.build;
    return s;
}

bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

const std::string kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// The folders that path|resolve_directory names.
std::optional<fs::path> base_directory(App& app, const std::string& name) {
    const auto& p = app.paths();
    const auto dirs = permissions::BaseDirs::for_app(p.app_local_data, p.app_config, p.app_cache, p.app_data, p.app_log);
    std::string var = "$";
    for (char c : name) var += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (var == "$TEMP") return p.temp;
    if (var == "$CACHE" || var == "$CONFIG" || var == "$DATA" || var == "$LOCALDATA") {
        const char* home = std::getenv("HOME");
        const fs::path h = home && *home ? home : "/";
        auto xdg = [&](const char* env, const char* fallback) {
            const char* v = std::getenv(env);
            return v && *v ? fs::path(v) : h / fallback;
        };
        if (var == "$CACHE") return xdg("XDG_CACHE_HOME", ".cache");
        if (var == "$CONFIG") return xdg("XDG_CONFIG_HOME", ".config");
        return xdg("XDG_DATA_HOME", ".local/share");
    }
    if (auto it = dirs.folders.find(var); it != dirs.folders.end()) return it->second;
    return std::nullopt;
}

std::string locale_tag() {
    for (const char* env : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(env);
        if (!v || !*v) continue;
        std::string s = v;
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX" || s.empty()) return {};
        std::replace(s.begin(), s.end(), '_', '-');
        return s;
    }
    return {};
}

std::string arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    struct utsname u {};
    return uname(&u) == 0 ? u.machine : "unknown";
#endif
}
}  // namespace

void add_app_commands(CommandSet& set) {
    // ---- app
    set.add("app|name", [](PluginCall& c) -> Answer { return json(c.app().context().package.name); });
    set.add("app|version", [](PluginCall& c) -> Answer { return json(version_text(c.app().context().package.version)); });
    set.add("app|identifier", [](PluginCall& c) -> Answer { return json(c.app().context().config.identifier); });
    set.add("app|framework_version", [](PluginCall&) -> Answer { return json(std::string(kFrameworkVersion)); });
    // Only packaged builds know their bundle type; this build is not one.
    set.add("app|bundle_type", [](PluginCall&) -> Answer { return json(nullptr); });
    set.add("app|supports_multiple_windows", [](PluginCall&) -> Answer { return json(true); });
    // Application life-cycle listeners exist on mobile platforms only.
    set.add("app|register_listener", [](PluginCall&) -> Answer { return json(nullptr); });
    set.add("app|remove_listener", [](PluginCall&) -> Answer { return json(nullptr); });

    // ---- event: every own-origin page receives every event already; listen
    // hands back the page's handler id.
    set.add("event|listen", [](PluginCall& c) -> Answer {
        auto event = c.arg<std::string>("event");
        if (!event) return std::unexpected(event.error());
        if (!valid_event_name(*event)) return std::unexpected(kBadEventName);
        auto handler = c.arg<std::uint32_t>("handler");
        if (!handler) return std::unexpected(handler.error());
        return json(*handler);
    });
    set.add("event|unlisten", [](PluginCall& c) -> Answer {
        auto event = c.arg<std::string>("event");
        if (!event) return std::unexpected(event.error());
        if (!valid_event_name(*event)) return std::unexpected(kBadEventName);
        auto id = c.arg<std::uint32_t>("eventId");
        if (!id) return std::unexpected(id.error());
        return json(nullptr);
    });
    auto emit = [](PluginCall& c) -> Answer {
        auto event = c.arg<std::string>("event");
        if (!event) return std::unexpected(event.error());
        if (!valid_event_name(*event)) return std::unexpected(kBadEventName);
        auto payload = c.arg<std::optional<json>>("payload");
        if (!payload) return std::unexpected(payload.error());
        c.app().emit_to_pages(*event, payload->value_or(json(nullptr)));
        return json(nullptr);
    };
    set.add("event|emit", emit);
    set.add("event|emit_to", emit);

    // ---- path
    set.add("path|resolve_directory", [](PluginCall& c) -> Answer {
        auto dir = c.arg<std::string>("directory");
        if (!dir) return std::unexpected(dir.error());
        auto sub = c.arg<std::optional<common::PathText>>("path");
        if (!sub) return std::unexpected(sub.error());
        auto base = base_directory(c.app(), *dir);
        if (!base) return std::unexpected("unknown path: " + *dir);
        if (sub->has_value() && permissions::has_parent_component(**sub))
            return std::unexpected(c.arg_error("path", std::string(permissions::kTraversalReason)));
        return json((sub->has_value() ? *base / **sub : *base).string());
    }, {.path_texts = {"path"}});
    set.add("path|resolve", [](PluginCall& c) -> Answer {
        auto paths = c.arg<std::vector<common::PathText>>("paths");
        if (!paths) return std::unexpected(paths.error());
        std::error_code ec;
        fs::path out = fs::current_path(ec);
        for (const auto& p : *paths) out /= p;
        return json(out.lexically_normal().string());
    }, {.path_texts = {"paths"}});
    set.add("path|normalize", [](PluginCall& c) -> Answer {
        auto p = c.arg<common::PathText>("path");
        if (!p) return std::unexpected(p.error());
        if (p->empty()) return json(".");
        auto n = fs::path(*p).lexically_normal().string();
        if (n.size() > 1 && n.back() == '/' && p->back() != '/') n.pop_back();
        return json(n);
    }, {.path_texts = {"path"}});
    set.add("path|join", [](PluginCall& c) -> Answer {
        auto paths = c.arg<std::vector<common::PathText>>("paths");
        if (!paths) return std::unexpected(paths.error());
        fs::path out;
        for (const auto& p : *paths) out /= p;
        auto n = out.lexically_normal().string();
        return json(n.empty() ? std::string(".") : n);
    }, {.path_texts = {"paths"}});
    set.add("path|dirname", [](PluginCall& c) -> Answer {
        auto p = c.arg<common::PathText>("path");
        if (!p) return std::unexpected(p.error());
        auto parent = fs::path(*p).parent_path();
        if (parent.empty() || parent == fs::path(*p)) return std::unexpected(std::string("Couldn't get the parent directory"));
        return json(parent.string());
    }, {.path_texts = {"path"}});
    set.add("path|extname", [](PluginCall& c) -> Answer {
        auto p = c.arg<common::PathText>("path");
        if (!p) return std::unexpected(p.error());
        auto ext = fs::path(*p).extension().string();
        if (ext.size() < 2) return std::unexpected(std::string("Couldn't get the extension of the file"));
        return json(ext.substr(1));
    }, {.path_texts = {"path"}});
    set.add("path|basename", [](PluginCall& c) -> Answer {
        auto p = c.arg<common::PathText>("path");
        if (!p) return std::unexpected(p.error());
        auto ext = c.arg<std::optional<std::string>>("ext");
        if (!ext) return std::unexpected(ext.error());
        std::string name = fs::path(*p).lexically_normal().filename().string();
        if (name.empty()) name = fs::path(*p).lexically_normal().parent_path().filename().string();
        if (name.empty()) return std::unexpected(std::string("Couldn't get the basename"));
        if (ext->has_value() && name.size() > (*ext)->size() && name.ends_with(**ext))
            name.resize(name.size() - (*ext)->size());
        return json(name);
    }, {.path_texts = {"path"}});
    set.add("path|is_absolute", [](PluginCall& c) -> Answer {
        auto p = c.arg<common::PathText>("path");
        if (!p) return std::unexpected(p.error());
        return json(fs::path(*p).is_absolute());
    }, {.path_texts = {"path"}});

    // ---- os
    set.add("os|platform", [](PluginCall&) -> Answer { return json("linux"); });
    set.add("os|os_type", [](PluginCall&) -> Answer { return json("linux"); });
    set.add("os|family", [](PluginCall&) -> Answer { return json("unix"); });
    set.add("os|exe_extension", [](PluginCall&) -> Answer { return json(""); });
    set.add("os|arch", [](PluginCall&) -> Answer { return json(arch_name()); });
    set.add("os|version", [](PluginCall&) -> Answer {
        struct utsname u {};
        return json(uname(&u) == 0 ? std::string(u.release) : std::string("unknown"));
    });
    set.add("os|hostname", [](PluginCall&) -> Answer {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0) return json(nullptr);
        return json(std::string(name));
    });
    set.add("os|locale", [](PluginCall&) -> Answer {
        auto tag = locale_tag();
        return tag.empty() ? json(nullptr) : json(tag);
    });

    // ---- resources
    set.add("resources|close", [](PluginCall& c) -> Answer {
        auto rid = c.arg<std::uint64_t>("rid");
        if (!rid) return std::unexpected(rid.error());
        if (!c.router().close_resource(*rid)) return std::unexpected(std::string("resource id ") + std::to_string(*rid) + " is invalid");
        return json(nullptr);
    });
}

}  // namespace quorvy::framework::plugins

// The notification, clipboard-manager and shell plug-ins.
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/child_env.hpp"
#include "framework/plugins/plugins.hpp"


namespace quorvy::framework::plugins {

namespace {

// org.freedesktop.Notifications on the session bus.
std::expected<std::uint32_t, std::string> notify(const std::string& app_name, const std::string& title,
                                                 const std::string& body, const std::string& icon) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string m = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return std::unexpected("failed to show the notification: " + m);
    }
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(), title.c_str(), body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string m = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return std::unexpected("failed to show the notification: " + m);
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
}

std::string text_of(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer show_notification(PluginCall& call) {
    auto options = call.arg<json>("options");
    if (!options) return std::unexpected(options.error());
    if (!options->is_object()) return std::unexpected(call.arg_error("options", common::invalid_type(*options, "a map")));
    const std::string title = text_of(*options, "title");
    if (title.empty()) return std::unexpected(call.arg_error("options", common::missing_field("title")));
    auto id = notify(call.app().context().config.product_name, title, text_of(*options, "body"),
                     text_of(*options, "icon"));
    if (!id) return std::unexpected(id.error());
    return json(nullptr);
}

bool word_char(unsigned char c) { return std::isalnum(c) || c == '_'; }
// What "." of the pattern matches at the start of s: anything but a line end.
bool line_char_at(std::string_view s) {
    if (s.empty() || s[0] == '\n' || s[0] == '\r') return false;
    return !s.starts_with("\xE2\x80\xA8") && !s.starts_with("\xE2\x80\xA9");
}
}  // namespace

bool open_target_allowed(std::string_view target) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (!target.starts_with(prefix)) continue;
        // A word character, then one more character of the line.
        const auto rest = target.substr(prefix.size());
        if (!rest.empty() && word_char(static_cast<unsigned char>(rest[0])) && line_char_at(rest.substr(1))) return true;
    }
    return false;
}

std::expected<void, std::string> open_with_desktop(const std::string& target) {
    const std::vector<std::vector<std::string>> openers = {
        {"xdg-open", target}, {"gio", "open", target}, {"gnome-open", target}, {"kde-open", target}};
    std::string last = "no opener could be started";
    for (const auto& argv_s : openers) {
        std::vector<char*> argv;
        for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), common::user_environ());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            last = argv_s[0] + ": " + std::strerror(rc);
            continue;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        last = argv_s[0] + " exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return std::unexpected(last);
}

void add_desktop_commands(CommandSet& set) {
    // ---- notification: the desktop shows notifications without asking.
    set.add("notification|is_permission_granted", [](PluginCall&) -> Answer { return json(true); });
    set.add("notification|request_permission", [](PluginCall&) -> Answer { return json("granted"); });
    set.add("notification|permission_state", [](PluginCall&) -> Answer { return json("granted"); });
    set.add("notification|check_permissions", [](PluginCall&) -> Answer { return json{{"display", "granted"}}; });
    set.add("notification|notify", show_notification);
    set.add("notification|show", show_notification);
    // Channels, schedules, actions and the lists of shown notifications are
    // mobile features: they answer without effect.
    for (const char* name : {"batch", "cancel", "create_channel", "delete_channel", "register_action_types",
                             "register_listener", "remove_active"})
        set.add(std::string("notification|") + name, [](PluginCall&) -> Answer { return json(nullptr); });
    for (const char* name : {"get_active", "get_pending", "list_channels"})
        set.add(std::string("notification|") + name, [](PluginCall&) -> Answer { return json::array(); });

    // ---- clipboard-manager
    set.add("clipboard-manager|read_text", [](PluginCall& call) -> Answer {
        auto text = call.app().backend().clipboard_read_text();
        if (!text) return std::unexpected(text.error());
        return json(*text);
    });
    set.add("clipboard-manager|write_text", [](PluginCall& call) -> Answer {
        auto text = call.arg<std::string>("text");
        if (!text) return std::unexpected(text.error());
        if (auto r = call.app().backend().clipboard_write_text(*text); !r) return std::unexpected(r.error());
        return json(nullptr);
    });

    // ---- shell: only mailto:, tel:, http: and https: addresses are opened;
    // the "path" is matched as text and no file is ever opened by its name.
    set.add_async("shell|open", [](PluginCall& call) {
        auto path = call.arg<common::PathText>("path");
        if (!path) {
            call.resolver().reject(json(path.error()));
            return;
        }
        if (!open_target_allowed(*path)) {
            call.resolver().reject(json("Scoped command argument at position 0 was found, but failed regex validation " +
                                        std::string(kOpenPattern)));
            return;
        }
        // The opener waits for the desktop's command: off the event loop.
        call.app().runtime().spawn_blocking([target = path->str(), resolver = call.resolver()] {
            if (auto r = open_with_desktop(target); !r)
                resolver.reject(json(r.error()));
            else
                resolver.resolve(json(nullptr));
        });
    }, {.path_texts = {"path"}});
}

}  // namespace quorvy::framework::plugins

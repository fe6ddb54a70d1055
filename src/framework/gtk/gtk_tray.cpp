// Tray icons through libayatana-appindicator3, loaded at run time so the
// program starts on desktops without it. The icon needs a StatusNotifier
// watcher on the session bus; without one no tray is created.
#include <dlfcn.h>

#include <map>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "common/log.hpp"
#include "framework/gtk/backend_state.hpp"
#include "framework/gtk/menu_render.hpp"
#include "framework/gtk/tray_image.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework::gtk {

namespace {
auto log() { return common::logger("quorvy::framework::gtk"); }

// The few calls of the indicator library we use, with its C types reduced to
// what crosses the boundary.
struct Indicator {
    using New = void* (*)(const char* id, const char* icon_name, int category);
    using SetStatus = void (*)(void*, int status);
    using SetMenu = void (*)(void*, GtkMenu*);
    using SetIconFull = void (*)(void*, const char* icon_name, const char* description);
    using SetTitle = void (*)(void*, const char* title);
    using SetLabel = void (*)(void*, const char* label, const char* guide);
    New make = nullptr;
    SetLabel set_label = nullptr;  // optional
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetIconFull set_icon_full = nullptr;
    SetTitle set_title = nullptr;
    bool loaded = false;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

class GtkTray;
// Live tray icons, on the event-loop thread: choices in any menu reach their handlers.
std::vector<GtkTray*> g_trays;

const Indicator& indicator_library() {
    static const Indicator lib = [] {
        Indicator l;
        void* h = nullptr;
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
            if ((h = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
        if (!h) return l;
        l.make = reinterpret_cast<Indicator::New>(dlsym(h, "app_indicator_new"));
        l.set_status = reinterpret_cast<Indicator::SetStatus>(dlsym(h, "app_indicator_set_status"));
        l.set_menu = reinterpret_cast<Indicator::SetMenu>(dlsym(h, "app_indicator_set_menu"));
        l.set_icon_full = reinterpret_cast<Indicator::SetIconFull>(dlsym(h, "app_indicator_set_icon_full"));
        l.set_title = reinterpret_cast<Indicator::SetTitle>(dlsym(h, "app_indicator_set_title"));
        l.set_label = reinterpret_cast<Indicator::SetLabel>(dlsym(h, "app_indicator_set_label"));
        l.loaded = l.make && l.set_status && l.set_menu && l.set_icon_full && l.set_title;
        return l;
    }();
    return lib;
}

// The shared session bus connection, held for the program's life: the
// indicator library asks for the bus asynchronously and then gets this one,
// already connected, instead of opening its own on a busy bus.
GDBusConnection* session_bus() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

bool watcher_present() {
    GError* error = nullptr;
    GDBusConnection* bus = session_bus();
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!reply) {
        if (error) g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

class GtkTray final : public TrayIcon, public TrayControl {
public:
    GtkTray(App& app, GtkBackend::State& state, TrayConfig config)
        : TrayIcon(config.id), app_(app), state_(state), config_(std::move(config)) {
        g_trays.push_back(this);
    }

    ~GtkTray() override {
        std::erase(g_trays, this);
        if (indicator_) g_object_unref(indicator_);
        if (menu_) gtk_widget_destroy(menu_);
        if (menu_) g_object_unref(menu_);
    }

    std::expected<void, std::string> build(const std::filesystem::path& image_dir) {
        // The application's own folder, made and kept open as a chosen one is.
        if (auto made = fs_guard::make_root(image_dir, {}); !made) {
            log()->warn("tray icon {}: the image folder {} cannot be made: {}", id(), image_dir.string(),
                        made.error().text);
        } else if (auto opened = fs_guard::open_root(*made, {}); !opened) {
            log()->warn("tray icon {}: the image folder cannot be opened: {}", id(), opened.error());
        } else {
            image_dir_ = std::make_shared<const fs_guard::ReadFile>(std::move(*opened));
        }
        const auto& lib = indicator_library();
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const auto& item : config_.items) {
            GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(w, item.enabled);
            g_object_set_data_full(G_OBJECT(w), "quorvy-item-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
            gtk_widget_show(w);
            items_[item.id] = w;
        }
        indicator_ = lib.make(id().c_str(), "", kCategoryApplicationStatus);
        if (!indicator_) return std::unexpected(std::string("the indicator could not be created"));
        if (auto image = write_image(); image && !image->empty())
            lib.set_icon_full(indicator_, image->c_str(), config_.tooltip.c_str());
        lib.set_title(indicator_, config_.tooltip.c_str());
        lib.set_menu(indicator_, GTK_MENU(menu_));
        lib.set_status(indicator_, kStatusActive);
        return {};
    }

    void set_tooltip(const std::string& text) override {
        app_.run_on_main([this, text] {
            if (indicator_) indicator_library().set_title(indicator_, text.c_str());
        });
    }
    void set_item_text(const std::string& item_id, const std::string& text) override {
        app_.run_on_main([this, item_id, text] {
            if (auto it = items_.find(item_id); it != items_.end())
                gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
        });
    }
    void set_item_enabled(const std::string& item_id, bool enabled) override {
        app_.run_on_main([this, item_id, enabled] {
            if (auto it = items_.find(item_id); it != items_.end()) gtk_widget_set_sensitive(it->second, enabled);
        });
    }

    void set_image(std::vector<std::uint8_t> png) override {
        app_.run_on_main([this, png = std::move(png)]() mutable {
            config_.png = std::move(png);
            if (!indicator_) return;
            // An image that could not be written leaves the previous one.
            if (const auto image = write_image())
                indicator_library().set_icon_full(indicator_, image->c_str(), config_.tooltip.c_str());
        });
    }
    void set_title(const std::string& title) override {
        app_.run_on_main([this, title] {
            if (indicator_ && indicator_library().set_label) indicator_library().set_label(indicator_, title.c_str(), "");
        });
    }
    void set_visible(bool visible) override {
        app_.run_on_main([this, visible] {
            if (indicator_) indicator_library().set_status(indicator_, visible ? kStatusActive : kStatusPassive);
        });
    }
    void set_menu(std::optional<std::vector<MenuNode>> menu, MenuChosen chosen) override {
        app_.run_on_main([this, menu = std::move(menu), chosen = std::move(chosen)]() mutable {
            if (!menu_) return;
            items_.clear();
            // Predefined items of a tray menu act on the main window.
            fill_menu_shell(state_, GTK_MENU_SHELL(menu_), menu.value_or(std::vector<MenuNode>{}), std::move(chosen),
                            nullptr, "main");
        });
    }
    void set_temp_dir(std::shared_ptr<const fs_guard::ReadFile> dir) override {
        app_.run_on_main([this, dir = std::move(dir)] { temp_dir_ = dir; });
    }

    void chosen_elsewhere(const std::string& item_id) {
        if (config_.on_menu) config_.on_menu(app_, item_id);
    }

private:
    // The file name to hand the indicator: empty for no image, none when the
    // image could not be written.
    std::optional<std::string> write_image() {
        if (config_.png.empty()) return std::string();
        const auto& dir = temp_dir_ ? temp_dir_ : image_dir_;
        if (!dir) return std::nullopt;
        const auto name = tray_image_name(id(), image_serial_++);
        const std::string_view bytes(reinterpret_cast<const char*>(config_.png.data()), config_.png.size());
        auto written = write_tray_image(*dir, name, bytes);
        if (!written) {
            if (!write_failed_logged_)
                log()->warn("tray icon {}: the image {} was not written: {}", id(), (dir->path() / name).string(),
                            written.error().text);
            write_failed_logged_ = true;
            return std::nullopt;
        }
        return written->string();
    }

    static void on_activate(GtkMenuItem* item, gpointer self) {
        auto* me = static_cast<GtkTray*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorvy-item-id"));
        if (id && me->config_.on_menu) me->config_.on_menu(me->app_, id);
    }

    App& app_;
    GtkBackend::State& state_;
    TrayConfig config_;
    std::shared_ptr<const fs_guard::ReadFile> image_dir_, temp_dir_;
    unsigned image_serial_ = 0;
    bool write_failed_logged_ = false;
    GtkWidget* menu_ = nullptr;
    void* indicator_ = nullptr;
    std::map<std::string, GtkWidget*> items_;
};
}  // namespace

std::expected<std::shared_ptr<TrayIcon>, std::string> GtkBackend::create_tray(App& app, TrayConfig config) {
    if (!indicator_library().loaded) return std::unexpected(std::string("no indicator library (libayatana-appindicator3)"));
    if (!watcher_present()) return std::unexpected(std::string("no StatusNotifier watcher on the session bus"));
    auto tray = std::make_shared<GtkTray>(app, *state_, std::move(config));
    if (auto built = tray->build(app.paths().app_cache / "tray"); !built) return std::unexpected(built.error());
    log()->info("tray icon {} created", tray->id());
    return tray;
}

void GtkBackend::menu_choice(App&, const std::string& item_id) {
    // A handler may remove a tray icon: walk a copy.
    const auto trays = g_trays;
    for (auto* tray : trays)
        if (std::find(g_trays.begin(), g_trays.end(), tray) != g_trays.end()) tray->chosen_elsewhere(item_id);
}

}  // namespace quorvy::framework::gtk

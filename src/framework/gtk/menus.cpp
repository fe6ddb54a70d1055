// Window menu bars, context menus and the page callbacks that report choices.
#include "framework/gtk/gtk_window.hpp"
#include "framework/gtk/menu_render.hpp"

namespace quorvy::framework::gtk {

std::expected<void, std::string> GtkBackend::set_window_menu(const std::string& window_label,
                                                             std::optional<std::vector<MenuNode>> menu,
                                                             MenuChosen chosen) {
    GtkWebWindow* w = window_by_label(*state_, window_label);
    if (!w || !w->web_view()) return std::unexpected("window not found: " + window_label);
    w->set_menu_bar(std::move(menu), std::move(chosen));
    return {};
}

std::expected<void, std::string> GtkBackend::popup_menu(const std::string& window_label, std::vector<MenuNode> menu,
                                                        std::optional<Position> at, MenuChosen chosen) {
    GtkWebWindow* w = window_by_label(*state_, window_label);
    if (!w || !w->web_view()) return std::unexpected("window not found: " + window_label);
    GtkWidget* view = GTK_WIDGET(w->web_view());
    GdkWindow* gdk = gtk_widget_get_window(view);
    if (!gdk || !gtk_widget_get_mapped(view)) return std::unexpected("the window " + window_label + " is not shown");
    GtkWidget* popup = gtk_menu_new();
    fill_menu_shell(*state_, GTK_MENU_SHELL(popup), menu, std::move(chosen), nullptr, window_label);
    gtk_menu_attach_to_widget(GTK_MENU(popup), view, nullptr);
    // The item's activation follows the menu's deactivation: destroy it later.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         g_idle_add(
                             [](gpointer p) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(p));
                                 return G_SOURCE_REMOVE;
                             },
                             shell);
                     }),
                     nullptr);
    if (at) {
        GtkAllocation area{};
        gtk_widget_get_allocation(view, &area);
        // Points are of the web view; its GDK window may be the toplevel's.
        const bool own = gtk_widget_get_has_window(view);
        GdkRectangle point{(own ? 0 : area.x) + static_cast<int>(at->x), (own ? 0 : area.y) + static_cast<int>(at->y), 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
        gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
    return {};
}

void GtkBackend::run_page_callback(const std::string& window_label, std::uint32_t callback, const json& payload) {
    GtkWebWindow* w = window_by_label(*state_, window_label);
    // Only our own page has the bridge that registered the callback.
    if (!w || !w->web_view() || !shows_app_origin(w->web_view())) return;
    const std::string script = "window.__QUORVY__ && window.__QUORVY__.__callback(" + std::to_string(callback) + ", " +
                               payload.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(w->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quorvy::framework::gtk

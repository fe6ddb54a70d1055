/*
 * Fills a GTK menu shell from a tree of menu nodes and carries out what the user picks from it.
 * Filling empties the shell first, then walks the tree recursively, attaching to each item that is
 * neither a separator nor a submenu a record of what to do. On activation that record leads either
 * to a built-in action on a window or to the caller's callback with the node's key. Windows are
 * looked up by label at that moment, so a menu may outlast the window it was made for.
 */
#include "framework/gtk/menu_render.hpp"

#include "framework/gtk/gtk_window.hpp"

namespace quorvy::framework::gtk {

namespace {
// What an item needs when it is activated, owned by the item and deleted with it. The backend
// state is a plain pointer, so it must outlive the menu. An empty predefined name means the
// callback gets the key.
struct Activation {
    GtkBackend::State* state;
    std::shared_ptr<MenuChosen> chosen;
    std::uint64_t key;
    std::string predefined;
    json about;
    std::string window;
};

// The topmost widget is not necessarily a window: a view outside any window has some other widget,
// or itself, at the top. Hence the type check before the cast.
GtkWindow* toplevel_of(GtkWebWindow* w) {
    if (!w || !w->web_view()) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(w->web_view()));
    return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void show_about(GtkWindow* parent, const json& about) {
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* a = GTK_ABOUT_DIALOG(dialog);
    // A missing or non-string entry gives no value, and the matching dialog field is left unset.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (auto it = about.find(key); it != about.end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
    };
    if (auto v = text("name")) gtk_about_dialog_set_program_name(a, v->c_str());
    if (auto v = text("version")) gtk_about_dialog_set_version(a, v->c_str());
    if (auto v = text("comments")) gtk_about_dialog_set_comments(a, v->c_str());
    if (auto v = text("copyright")) gtk_about_dialog_set_copyright(a, v->c_str());
    if (auto v = text("license")) gtk_about_dialog_set_license(a, v->c_str());
    if (auto v = text("website")) gtk_about_dialog_set_website(a, v->c_str());
    if (auto v = text("websiteLabel")) gtk_about_dialog_set_website_label(a, v->c_str());
    if (auto it = about.find("authors"); it != about.end() && it->is_array()) {
        std::vector<std::string> names;
        for (const auto& n : *it)
            if (n.is_string()) names.push_back(n.get<std::string>());
        // The pointers are taken only once all names are in place, since a growing vector moves
        // its strings. GTK expects the array to end in null.
        std::vector<const gchar*> ptrs;
        for (const auto& n : names) ptrs.push_back(n.c_str());
        ptrs.push_back(nullptr);
        gtk_about_dialog_set_authors(a, ptrs.data());
    }
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

// The order of the cases matters: editing needs only a view, and Quit and About work without a
// window. The cases after the null check all use the window.
void run_predefined(const Activation& a) {
    App& app = *a.state->app;
    GtkWebWindow* w = window_by_label(*a.state, a.window);
    GtkWindow* top = toplevel_of(w);
    WebKitWebView* view = w ? w->web_view() : nullptr;
    const std::string& p = a.predefined;
    auto edit = [&](const char* command) {
        if (view) webkit_web_view_execute_editing_command(view, command);
    };
    if (p == "Copy") edit(WEBKIT_EDITING_COMMAND_COPY);
    else if (p == "Cut") edit(WEBKIT_EDITING_COMMAND_CUT);
    else if (p == "Paste") edit(WEBKIT_EDITING_COMMAND_PASTE);
    else if (p == "SelectAll") edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    else if (p == "Undo") edit(WEBKIT_EDITING_COMMAND_UNDO);
    else if (p == "Redo") edit(WEBKIT_EDITING_COMMAND_REDO);
    else if (p == "Quit") app.exit(0);
    else if (p == "About") show_about(top, a.about);
    else if (!top) return;
    else if (p == "Minimize") gtk_window_iconify(top);
    else if (p == "Maximize") {
        if (gtk_window_is_maximized(top)) gtk_window_unmaximize(top);
        else gtk_window_maximize(top);
    } else if (p == "Fullscreen") {
        // The fullscreen state is read from the underlying GDK window, which is null until the
        // widget is realized; fullscreen is then requested.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(top));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(top);
        else gtk_window_fullscreen(top);
    } else if (p == "CloseWindow") {
        // Like the close button: the window-event hook may keep it open.
        gtk_window_close(top);
    }
}

void on_activate(GtkMenuItem* item, gpointer) {
    auto* a = static_cast<Activation*>(g_object_get_data(G_OBJECT(item), "quorvy-activation"));
    if (!a) return;
    if (!a->predefined.empty()) {
        run_predefined(*a);
    } else if (a->chosen && *a->chosen) {
        // The callback may redraw this very menu: keep what it needs.
        auto chosen = a->chosen;
        (*chosen)(a->key);
    }
}

GtkWidget* icon_image(const MenuNode& node) {
    // The buffer must hold exactly four bytes per pixel, so a 32 by 32 icon needs 4096. Widening
    // before multiplying keeps large dimensions from wrapping to a matching size.
    if (node.icon_rgba.empty() || node.icon_width == 0 || node.icon_height == 0 ||
        static_cast<std::uint64_t>(node.icon_width) * node.icon_height * 4 != node.icon_rgba.size())
        return nullptr;
    GBytes* bytes = g_bytes_new(node.icon_rgba.data(), node.icon_rgba.size());
    GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(node.icon_width),
                                                static_cast<int>(node.icon_height), static_cast<int>(node.icon_width) * 4);
    g_bytes_unref(bytes);
    // Every icon becomes 16 by 16, so one that is not square is stretched.
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    GtkWidget* image = gtk_image_new_from_pixbuf(small);
    g_object_unref(small);
    return image;
}

// A menu item whose label is an accelerator label, with an image before it when there is one.
GtkWidget* labelled_item(const MenuNode& node, bool check, GtkAccelLabel** label_out) {
    GtkWidget* item = check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    GtkWidget* label = gtk_accel_label_new(node.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Ties the label to the item, so that it shows the shortcut later added to the item.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    if (GtkWidget* image = icon_image(node)) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        gtk_container_add(GTK_CONTAINER(item), label);
    }
    *label_out = GTK_ACCEL_LABEL(label);
    return item;
}

// All levels share one callback, accelerator group and window label.
void fill(GtkBackend::State& state, GtkMenuShell* shell, const std::vector<MenuNode>& nodes,
          const std::shared_ptr<MenuChosen>& chosen, GtkAccelGroup* accel, const std::string& window_label) {
    for (const auto& node : nodes) {
        GtkWidget* item = nullptr;
        GtkAccelLabel* label = nullptr;
        if (node.kind == MenuNode::Kind::Separator) {
            gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
            continue;
        }
        item = labelled_item(node, node.kind == MenuNode::Kind::Check, &label);
        gtk_widget_set_sensitive(item, node.enabled);
        if (node.kind == MenuNode::Kind::Check)
            // Before the handler goes on: setting the state activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
        if (node.kind == MenuNode::Kind::Submenu) {
            GtkWidget* sub = gtk_menu_new();
            if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
            fill(state, GTK_MENU_SHELL(sub), node.children, chosen, accel, window_label);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        } else {
            auto* a = new Activation{&state, chosen, node.key, node.kind == MenuNode::Kind::Predefined ? node.predefined : "",
                                     node.about, window_label};
            // Replacing or destroying the item's data runs the deleter, so nothing else may free
            // the record.
            g_object_set_data_full(G_OBJECT(item), "quorvy-activation", a,
                                   [](gpointer p) { delete static_cast<Activation*>(p); });
            g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
        }
        // The key stays 0 when there is no accelerator or it does not parse, and the item then
        // gets no shortcut.
        guint key = 0;
        GdkModifierType mods{};
        if (!node.accelerator.empty()) gtk_accelerator_parse(node.accelerator.c_str(), &key, &mods);
        if (key) {
            // With a group the shortcut activates the item; without one it is only drawn beside
            // the text.
            if (accel)
                gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
            else
                gtk_accel_label_set_accel(label, key, mods);
        }
        gtk_menu_shell_append(shell, item);
    }
}
}  // namespace

// Returns the first window with the label, or null when none has it.
GtkWebWindow* window_by_label(GtkBackend::State& state, const std::string& label) {
    for (auto* w : state.windows)
        if (w->label() == label) return w;
    return nullptr;
}

void fill_menu_shell(GtkBackend::State& state, GtkMenuShell* shell, const std::vector<MenuNode>& nodes,
                     MenuChosen chosen, GtkAccelGroup* accel, const std::string& window_label) {
    // The returned list is a copy, so destroying items does not disturb the walk. Only the list
    // itself is freed afterwards.
    GList* old = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* it = old; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(old);
    // An empty callback is accepted: the items still appear, and choosing one that is not
    // predefined does nothing.
    fill(state, shell, nodes, std::make_shared<MenuChosen>(std::move(chosen)), accel, window_label);
    gtk_widget_show_all(GTK_WIDGET(shell));
}

}  // namespace quorvy::framework::gtk

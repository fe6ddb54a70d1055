// The desktop side of the framework's plug-in commands: window state and
// actions, monitors, the clipboard, file and message dialogs, the launcher badge.
#include <dlfcn.h>

#include <gtk/gtk.h>

#include "common/text.hpp"
#include "framework/gtk/backend_state.hpp"
#include "framework/gtk/gtk_window.hpp"

namespace quorvy::framework::gtk {

namespace {
GdkWindowState state_of(GtkWidget* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

std::optional<std::string> theme_name() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::nullopt;
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    const std::string theme = common::ascii_lower(name ? name : "");
    g_free(name);
    return dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

GtkWindow* parent_of(GtkBackend::State& state, const std::string& label) {
    for (auto* w : state.windows)
        if (w->label() == label && w->web_view()) return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(w->web_view())));
    return nullptr;
}
}  // namespace

WindowInfo GtkWebWindow::info_impl() {
    WindowInfo i;
    if (!window_) return i;
    GtkWindow* w = GTK_WINDOW(window_);
    const auto st = state_of(window_);
    i.maximized = gtk_window_is_maximized(w);
    i.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    i.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
    i.decorated = gtk_window_get_decorated(w);
    i.resizable = gtk_window_get_resizable(w);
    i.maximizable = i.resizable;
    i.closable = gtk_window_get_deletable(w);
    i.enabled = gtk_widget_get_sensitive(window_);
    i.scale_factor = gtk_widget_get_scale_factor(window_);
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    i.outer_position = {double(x), double(y)};
    i.inner_position = i.outer_position;
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        i.outer_position = {double(frame.x), double(frame.y)};
        i.outer_size = {double(frame.width), double(frame.height)};
        gdk_window_get_origin(gdk, &x, &y);
        i.inner_position = {double(x), double(y)};
    }
    i.theme = theme_name();
    return i;
}

std::expected<void, std::string> GtkWebWindow::act_impl(WindowAction action) {
    if (!window_) return std::unexpected(std::string("the window is gone"));
    GtkWindow* w = GTK_WINDOW(window_);
    switch (action) {
        case WindowAction::Maximize:
            gtk_window_maximize(w);
            return {};
        case WindowAction::Unmaximize:
            gtk_window_unmaximize(w);
            return {};
        case WindowAction::ToggleMaximize:
            if (gtk_window_is_maximized(w))
                gtk_window_unmaximize(w);
            else
                gtk_window_maximize(w);
            return {};
        case WindowAction::StartDragging: {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return std::unexpected(std::string("no pointer to drag with"));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
            return {};
        }
        case WindowAction::Print: {
            if (!view_) return std::unexpected(std::string("the web view is gone"));
            WebKitPrintOperation* op = webkit_print_operation_new(view_);
            webkit_print_operation_run_dialog(op, w);
            g_object_unref(op);
            return {};
        }
    }
    return std::unexpected(std::string("unknown window action"));
}

std::vector<Monitor> GtkBackend::monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int n = 0; n < gdk_display_get_n_monitors(display); ++n) {
        GdkMonitor* m = gdk_display_get_monitor(display, n);
        GdkRectangle g{}, work{};
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &work);
        Monitor mon;
        const char* model = gdk_monitor_get_model(m);
        mon.name = model ? model : "monitor " + std::to_string(n);
        mon.scale_factor = gdk_monitor_get_scale_factor(m);
        mon.position = {double(g.x), double(g.y)};
        mon.size = {double(g.width) * mon.scale_factor, double(g.height) * mon.scale_factor};
        mon.work_position = {double(work.x), double(work.y)};
        mon.work_size = {double(work.width) * mon.scale_factor, double(work.height) * mon.scale_factor};
        if (m == primary || (!primary && n == 0))
            out.insert(out.begin(), mon);
        else
            out.push_back(mon);
    }
    return out;
}

std::optional<Position> GtkBackend::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Position{double(x), double(y)};
}

std::expected<std::string, std::string> GtkBackend::clipboard_read_text() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::unexpected(std::string("the clipboard contents were not available or were not text"));
    std::string out = text;
    g_free(text);
    return out;
}

bool offer_clipboard_text(std::shared_ptr<const std::string> text) {
    if (!text || text->size() > static_cast<std::size_t>(G_MAXINT)) return false;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* held = new std::shared_ptr<const std::string>(std::move(text));
    const gboolean set = gtk_clipboard_set_with_data(
        clipboard, targets, static_cast<guint>(count),
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer held) {
            const auto& t = **static_cast<std::shared_ptr<const std::string>*>(held);
            gtk_selection_data_set_text(data, t.data(), static_cast<gint>(t.size()));
        },
        [](GtkClipboard*, gpointer held) { delete static_cast<std::shared_ptr<const std::string>*>(held); }, held);
    gtk_target_table_free(targets, count);
    if (!set) delete held;
    return set;
}

std::expected<void, std::string> GtkBackend::clipboard_write_text(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
}

void GtkBackend::file_dialog(const FileDialogRequest& r, FileDialogDone done) {
    const GtkFileChooserAction action = r.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(r.title.empty() ? nullptr : r.title.c_str(),
                                                    parent_of(*state_, r.window_label), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, r.save ? "_Save" : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, r.multiple);
    if (r.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (r.default_path) {
        std::error_code ec;
        if (std::filesystem::is_directory(*r.default_path, ec))
            gtk_file_chooser_set_current_folder(chooser, r.default_path->c_str());
        else if (r.save) {
            if (r.default_path->has_parent_path())
                gtk_file_chooser_set_current_folder(chooser, r.default_path->parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, r.default_path->filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, r.default_path->c_str());
        }
    }
    for (const auto& f : r.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* pending = new FileDialogDone(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<FileDialogDone> done(static_cast<FileDialogDone*>(data));
                         std::optional<std::vector<std::filesystem::path>> picked;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             picked.emplace();
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* it = files; it; it = it->next) {
                                 picked->emplace_back(static_cast<char*>(it->data));
                                 g_free(it->data);
                             }
                             g_slist_free(files);
                         }
                         g_signal_handlers_disconnect_by_data(d, data);
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*done)(std::move(picked));
                     }),
                     pending);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(dialog);
}

void GtkBackend::message_dialog(const MessageDialogRequest& r, MessageDialogDone done) {
    const GtkMessageType type = r.kind == "error" ? GTK_MESSAGE_ERROR : r.kind == "warning" ? GTK_MESSAGE_WARNING
                                                                                            : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(*state_, r.window_label), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", r.message.c_str());
    if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
    for (std::size_t i = 0; i < r.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), r.buttons[i].c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    struct Pending {
        MessageDialogDone done;
        std::vector<std::string> buttons;
    };
    auto* pending = new Pending{std::move(done), r.buttons};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                         g_signal_handlers_disconnect_by_data(d, data);
                         gtk_widget_destroy(GTK_WIDGET(d));
                         if (response >= 0 && static_cast<std::size_t>(response) < p->buttons.size())
                             p->done(p->buttons[static_cast<std::size_t>(response)]);
                         else
                             p->done(std::nullopt);
                     }),
                     pending);
    gtk_widget_show(dialog);
}

// libunity, when the system has it, shows the count on the launcher entry.
std::expected<void, std::string> GtkBackend::set_launcher_badge(const std::string&, std::optional<std::int64_t> count,
                                                                const std::string& desktop_id) {
    using GetEntry = void* (*)(const char*);
    using SetCount = void (*)(void*, std::int64_t);
    using SetVisible = void (*)(void*, gboolean);
    static void* lib = dlopen("libunity.so.9", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return {};
    auto get = reinterpret_cast<GetEntry>(dlsym(lib, "unity_launcher_entry_get_for_desktop_id"));
    auto set_count = reinterpret_cast<SetCount>(dlsym(lib, "unity_launcher_entry_set_count"));
    auto set_visible = reinterpret_cast<SetVisible>(dlsym(lib, "unity_launcher_entry_set_count_visible"));
    if (!get || !set_count || !set_visible) return {};
    void* entry = get(desktop_id.c_str());
    if (!entry) return {};
    set_count(entry, count.value_or(0));
    set_visible(entry, count.has_value());
    return {};
}

}  // namespace quorvy::framework::gtk

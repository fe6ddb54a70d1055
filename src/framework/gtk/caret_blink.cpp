// WebKit blinks the caret of a focused text field for as long as the field
// has the focus, and every blink repaints the page: an idle window with a
// focused field would never sleep. GTK's own text fields stop blinking once
// gtk-cursor-blink-timeout seconds have passed without input; the web views
// follow the same rule here. Input turns the blink back on.
//
// A stopped blink is not enough: while a web view holds the keyboard focus
// with an empty field focused in a page larger than the view, WebKit keeps
// drawing frames. So the time-out also takes the focus from the web views, as
// a switch to another window would; the page keeps its focused element and
// the first input gives the focus back before the event is delivered.
#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "framework/gtk/backend_state.hpp"

namespace quorvy::framework::gtk {

namespace {

// A web view that had its window's focus when the time-out took it; both
// pointers are weak and turn null when their widget goes.
struct Parked {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;

    Parked(GtkWidget* w, GtkWidget* v) : window(w), view(v) {
        g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
        g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
    ~Parked() {
        if (window) g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
        if (view) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
};

struct CaretBlink {
    bool managed = false;
    bool blinking = true;
    gint64 timeout_us = 0;
    gint64 last_input_us = 0;
    guint timer = 0;
    std::vector<std::unique_ptr<Parked>> parked;
};

CaretBlink& blink() {
    static CaretBlink state;
    return state;
}

void set_blinking(bool on) {
    auto& b = blink();
    if (b.blinking == on) return;
    b.blinking = on;
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", on ? TRUE : FALSE, nullptr);
}

void park_focus() {
    auto& b = blink();
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
        GtkWindow* window = GTK_WINDOW(l->data);
        GtkWidget* focus = gtk_window_get_focus(window);
        if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) continue;
        b.parked.push_back(std::make_unique<Parked>(GTK_WIDGET(window), focus));
        gtk_window_set_focus(window, nullptr);
    }
    g_list_free(windows);
}

// Gives each parked view its focus back, unless its window has gone, has
// moved the focus elsewhere meanwhile, or no longer holds the view.
void unpark_focus() {
    auto& b = blink();
    for (const auto& p : b.parked) {
        if (!p->window || !p->view) continue;
        if (gtk_window_get_focus(GTK_WINDOW(p->window)) || gtk_widget_get_toplevel(p->view) != p->window) continue;
        gtk_window_set_focus(GTK_WINDOW(p->window), p->view);
    }
    b.parked.clear();
}

// One timer at a time: input only moves the time it checks against, so a
// stream of key presses arms no new sources.
gboolean on_timeout(gpointer) {
    auto& b = blink();
    const gint64 left = b.last_input_us + b.timeout_us - g_get_monotonic_time();
    if (left > 0) {
        b.timer = g_timeout_add(static_cast<guint>(left / 1000 + 1), on_timeout, nullptr);
        return G_SOURCE_REMOVE;
    }
    b.timer = 0;
    set_blinking(false);
    park_focus();
    return G_SOURCE_REMOVE;
}

void note_input() {
    auto& b = blink();
    b.last_input_us = g_get_monotonic_time();
    unpark_focus();
    set_blinking(true);
    if (!b.timer) b.timer = g_timeout_add(static_cast<guint>(b.timeout_us / 1000), on_timeout, nullptr);
}

void on_event(GdkEvent* event, gpointer) {
    switch (event->type) {
        case GDK_KEY_PRESS:
        case GDK_BUTTON_PRESS:
        case GDK_SCROLL:
        case GDK_TOUCH_BEGIN: note_input(); break;
        case GDK_FOCUS_CHANGE:
            if (event->focus_change.in) note_input();
            break;
        default: break;
    }
    gtk_main_do_event(event);
}

}  // namespace

void limit_caret_blink() {
    auto& b = blink();
    if (b.managed) return;
    gboolean on = FALSE;
    gint seconds = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, "gtk-cursor-blink-timeout", &seconds, nullptr);
    // A caret that never blinks, or one the user wants blinking for ever (the
    // setting's largest value), is left as it is.
    if (!on || seconds <= 0 || seconds == G_MAXINT) return;
    b.managed = true;
    b.timeout_us = static_cast<gint64>(seconds) * G_USEC_PER_SEC;
    gdk_event_handler_set(on_event, nullptr, nullptr);
    note_input();
}

}  // namespace quorvy::framework::gtk

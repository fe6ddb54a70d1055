// WebKit blinks the caret of a focused text field for as long as the field
// has the focus, and every blink repaints the page: an idle window with a
// focused field would never sleep. GTK's own text fields stop blinking once
// gtk-cursor-blink-timeout seconds have passed without input; the web views
// follow the same rule here. Input turns the blink back on.
#include <gtk/gtk.h>

#include "framework/gtk/backend_state.hpp"

namespace quorvy::framework::gtk {

namespace {

struct CaretBlink {
    bool managed = false;
    bool blinking = true;
    gint64 timeout_us = 0;
    gint64 last_input_us = 0;
    guint timer = 0;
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
    return G_SOURCE_REMOVE;
}

void note_input() {
    auto& b = blink();
    b.last_input_us = g_get_monotonic_time();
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

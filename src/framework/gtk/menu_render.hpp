#pragma once
// Draws MenuNode trees into GTK menu shells: window menu bars, context menus
// and tray menus. Private to the GTK backend.
#include <memory>

#include <gtk/gtk.h>

#include "framework/gtk/backend_state.hpp"

namespace quorvy::framework::gtk {

class GtkWebWindow;

// Replaces the shell's items with the nodes. A choice calls chosen with the
// node's key; predefined items act on the window of window_label themselves.
// With an accelerator group the items' shortcuts work; without, they are shown.
void fill_menu_shell(GtkBackend::State& state, GtkMenuShell* shell, const std::vector<MenuNode>& nodes,
                     MenuChosen chosen, GtkAccelGroup* accel, const std::string& window_label);

GtkWebWindow* window_by_label(GtkBackend::State& state, const std::string& label);

}  // namespace quorvy::framework::gtk

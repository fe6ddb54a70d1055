// The window and webview core modules.
#include "framework/plugins/plugins.hpp"

namespace quorvy::framework::plugins {

namespace {
using WindowPtr = std::shared_ptr<Window>;

json position_json(const Position& p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(const Size& s) { return {{"width", s.width}, {"height", s.height}}; }

json monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"position", position_json(m.position)},
            {"size", size_json(m.size)},
            {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
            {"scaleFactor", m.scale_factor}};
}

// A command on the target window.
SyncCommand on_window(std::function<Answer(Window&, PluginCall&)> fn) {
    return [fn = std::move(fn)](PluginCall& call) -> Answer {
        auto w = call.target_window();
        if (!w) return std::unexpected(w.error());
        return fn(**w, call);
    };
}

SyncCommand read_info(std::function<json(const WindowInfo&)> pick) {
    return on_window([pick = std::move(pick)](Window& w, PluginCall&) -> Answer { return pick(w.info()); });
}

SyncCommand do_action(WindowAction action) {
    return on_window([action](Window& w, PluginCall&) -> Answer {
        if (auto r = w.act(action); !r) return std::unexpected(r.error());
        return json(nullptr);
    });
}

SyncCommand simple(void (Window::*fn)()) {
    return on_window([fn](Window& w, PluginCall&) -> Answer {
        (w.*fn)();
        return json(nullptr);
    });
}

bool contains(const Monitor& m, Position p) {
    return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
           p.y < m.position.y + m.size.height;
}

json monitor_at(App& app, Position p) {
    for (const auto& m : app.backend().monitors())
        if (contains(m, p)) return monitor_json(m);
    return json(nullptr);
}
}  // namespace

void add_window_commands(CommandSet& set) {
    // Only mobile and macOS platforms have activities and scenes.
    set.add("window|activity_name", [](PluginCall&) -> Answer { return json(nullptr); });
    set.add("window|scene_identifier", [](PluginCall&) -> Answer { return json(nullptr); });

    set.add("window|get_all_windows", [](PluginCall& call) -> Answer {
        json out = json::array();
        for (const auto& w : call.app().windows()) out.push_back(w->label());
        return out;
    });
    set.add("window|available_monitors", [](PluginCall& call) -> Answer {
        json out = json::array();
        for (const auto& m : call.app().backend().monitors()) out.push_back(monitor_json(m));
        return out;
    });
    set.add("window|primary_monitor", [](PluginCall& call) -> Answer {
        auto ms = call.app().backend().monitors();
        return ms.empty() ? json(nullptr) : monitor_json(ms.front());
    });
    set.add("window|current_monitor", on_window([](Window& w, PluginCall& call) -> Answer {
                const auto info = w.info();
                const Position centre{info.outer_position.x + info.outer_size.width / 2,
                                      info.outer_position.y + info.outer_size.height / 2};
                return monitor_at(call.app(), centre);
            }));
    set.add("window|monitor_from_point", [](PluginCall& call) -> Answer {
        auto x = call.arg<double>("x");
        if (!x) return std::unexpected(x.error());
        auto y = call.arg<double>("y");
        if (!y) return std::unexpected(y.error());
        return monitor_at(call.app(), Position{*x, *y});
    });
    set.add("window|cursor_position", [](PluginCall& call) -> Answer {
        auto p = call.app().backend().cursor_position();
        if (!p) return std::unexpected(std::string("the cursor position is not available"));
        return position_json(*p);
    });

    set.add("window|inner_position", read_info([](const WindowInfo& i) { return position_json(i.inner_position); }));
    set.add("window|outer_position", read_info([](const WindowInfo& i) { return position_json(i.outer_position); }));
    set.add("window|outer_size", read_info([](const WindowInfo& i) { return size_json(i.outer_size); }));
    set.add("window|inner_size", on_window([](Window& w, PluginCall&) -> Answer { return size_json(w.inner_size()); }));
    set.add("window|scale_factor", read_info([](const WindowInfo& i) { return json(i.scale_factor); }));
    set.add("window|theme", read_info([](const WindowInfo& i) { return i.theme ? json(*i.theme) : json(nullptr); }));
    set.add("window|is_always_on_top", read_info([](const WindowInfo& i) { return json(i.always_on_top); }));
    set.add("window|is_closable", read_info([](const WindowInfo& i) { return json(i.closable); }));
    set.add("window|is_decorated", read_info([](const WindowInfo& i) { return json(i.decorated); }));
    set.add("window|is_enabled", read_info([](const WindowInfo& i) { return json(i.enabled); }));
    set.add("window|is_fullscreen", read_info([](const WindowInfo& i) { return json(i.fullscreen); }));
    set.add("window|is_maximizable", read_info([](const WindowInfo& i) { return json(i.maximizable); }));
    set.add("window|is_maximized", read_info([](const WindowInfo& i) { return json(i.maximized); }));
    set.add("window|is_minimizable", read_info([](const WindowInfo& i) { return json(i.minimizable); }));
    set.add("window|is_resizable", read_info([](const WindowInfo& i) { return json(i.resizable); }));
    set.add("window|is_focused", on_window([](Window& w, PluginCall&) -> Answer { return json(w.is_focused()); }));
    set.add("window|is_minimized", on_window([](Window& w, PluginCall&) -> Answer { return json(w.is_minimized()); }));
    set.add("window|is_visible", on_window([](Window& w, PluginCall&) -> Answer { return json(w.is_visible()); }));
    set.add("window|title", on_window([](Window& w, PluginCall&) -> Answer { return json(w.title()); }));

    set.add("window|close", simple(&Window::close));
    set.add("window|minimize", simple(&Window::minimize));
    set.add("window|unminimize", simple(&Window::unminimize));
    set.add("window|show", simple(&Window::show));
    set.add("window|set_focus", simple(&Window::set_focus));
    set.add("window|maximize", do_action(WindowAction::Maximize));
    set.add("window|unmaximize", do_action(WindowAction::Unmaximize));
    set.add("window|toggle_maximize", do_action(WindowAction::ToggleMaximize));
    set.add("window|start_dragging", do_action(WindowAction::StartDragging));
    // The title bar's double click: only a window that may be maximised changes.
    set.add("window|internal_toggle_maximize", on_window([](Window& w, PluginCall&) -> Answer {
                const auto info = w.info();
                if (!info.resizable || !info.maximizable) return json(nullptr);
                if (auto r = w.act(WindowAction::ToggleMaximize); !r) return std::unexpected(r.error());
                return json(nullptr);
            }));

    set.add("webview|get_all_webviews", [](PluginCall& call) -> Answer {
        json out = json::array();
        for (const auto& w : call.app().windows()) out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
        return out;
    });
    // Each web view fills its window.
    set.add("webview|webview_position", [](PluginCall&) -> Answer { return position_json({}); });
    set.add("webview|webview_size", on_window([](Window& w, PluginCall&) -> Answer { return size_json(w.inner_size()); }));
    // The inspector is not part of release builds.
    set.add("webview|internal_toggle_devtools", [](PluginCall&) -> Answer { return json(nullptr); });
}

}  // namespace quorvy::framework::plugins

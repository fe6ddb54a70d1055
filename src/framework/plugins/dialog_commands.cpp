// The dialog plug-in: native file and message dialogs. What the user picks in
// a file dialog joins the file plug-in's run-time scope.
#include "common/log.hpp"
#include "framework/permissions/fs_scope.hpp"
#include "framework/plugins/plugins.hpp"

namespace quorvy::framework::plugins {

namespace {
namespace fs = std::filesystem;
auto log() { return common::logger("quorvy::framework::plugins"); }

common::Result<FileDialogRequest> read_request(PluginCall& call, bool save) {
    auto options = call.arg<std::optional<json>>("options");
    if (!options) return std::unexpected(options.error());
    const json o = options->value_or(json::object());
    FileDialogRequest r;
    r.save = save;
    r.window_label = call.request().window_label;
    if (!o.is_object()) return r;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    r.title = text("title").value_or("");
    if (auto d = text("defaultPath")) r.default_path = fs::path(*d);
    r.directory = !save && o.value("directory", false);
    r.multiple = !save && o.value("multiple", false);
    if (auto f = o.find("filters"); f != o.end() && f->is_array())
        for (const auto& e : *f) {
            if (!e.is_object()) continue;
            DialogFilter filter;
            filter.name = e.value("name", std::string());
            if (auto ex = e.find("extensions"); ex != e.end() && ex->is_array())
                for (const auto& x : *ex)
                    if (x.is_string()) filter.extensions.push_back(x.get<std::string>());
            r.filters.push_back(std::move(filter));
        }
    return r;
}

void allow_picked(App& app, const std::vector<fs::path>& paths, bool directory) {
    auto* scope = app.try_state<fs_scope::RuntimeScope>();
    if (!scope) return;
    for (const auto& p : paths) {
        const auto real = permissions::FileAccess::resolve(p);
        auto added = directory ? scope->allow_directory(real, true) : scope->allow_file(real);
        if (!added) log()->warn("picked path not added to the file scope: {}", added.error());
    }
}

void file_dialog(PluginCall& call, bool save) {
    auto request = read_request(call, save);
    if (!request) {
        call.resolver().reject(json(request.error()));
        return;
    }
    App& app = call.app();
    const bool directory = request->directory, multiple = request->multiple;
    app.backend().file_dialog(*request, [&app, resolver = call.resolver(), directory, multiple,
                                         save](std::optional<std::vector<fs::path>> picked) {
        if (!picked || picked->empty()) {
            resolver.resolve(json(nullptr));
            return;
        }
        allow_picked(app, *picked, directory);
        if (save || !multiple) {
            resolver.resolve(json(picked->front().string()));
            return;
        }
        json out = json::array();
        for (const auto& p : *picked) out.push_back(p.string());
        resolver.resolve(out);
    });
}
}  // namespace

void add_dialog_commands(CommandSet& set) {
    set.add_async("dialog|open", [](PluginCall& call) { file_dialog(call, false); }, {.local_paths = {"options.defaultPath"}});
    set.add_async("dialog|save", [](PluginCall& call) { file_dialog(call, true); }, {.local_paths = {"options.defaultPath"}});
    set.add_async("dialog|message", [](PluginCall& call) {
        auto message = call.arg<std::string>("message");
        if (!message) {
            call.resolver().reject(json(message.error()));
            return;
        }
        MessageDialogRequest r;
        r.message = *message;
        r.window_label = call.request().window_label;
        const auto& a = call.request().args;
        r.title = a.value("title", json(nullptr)).is_string() ? a["title"].get<std::string>() : "";
        r.kind = a.value("kind", json(nullptr)).is_string() ? a["kind"].get<std::string>() : "info";
        for (const char* key : {"okButtonLabel", "cancelButtonLabel"})
            if (a.value(key, json(nullptr)).is_string()) r.buttons.push_back(a[key].get<std::string>());
        if (r.buttons.empty()) r.buttons.push_back("Ok");
        call.app().backend().message_dialog(r, [resolver = call.resolver(), buttons = r.buttons](std::optional<std::string> pressed) {
            // Dismissing the dialog counts as its last button (cancel, or Ok alone).
            resolver.resolve(json(pressed.value_or(buttons.back())));
        });
    });
}

}  // namespace quorvy::framework::plugins

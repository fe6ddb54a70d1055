/*
 * Runs plug-in calls: the handler that install registers passes each request to one shared Router,
 * which checks it against the permission table, finds the command by its "<plug-in>|<command>" key
 * and runs it on a PluginCall. Commands are stored in one asynchronous form, so both kinds answer
 * through the call's resolver. Path arguments are guarded twice against the same declarations: the
 * request's JSON is searched before the command runs, and the typed readers ask again when they
 * read a key. The router also keeps the resources that commands hand out by id, under a mutex.
 */
#include <algorithm>
#include <cassert>

#include "common/log.hpp"
#include "framework/permissions/fs_scope.hpp"
#include "framework/plugins/menu_model.hpp"
#include "framework/plugins/plugins.hpp"

namespace quorvy::framework::plugins {

namespace {
auto log() { return common::logger("quorvy::framework::plugins"); }
}  // namespace

PluginCall::PluginCall(App& app, InvokeRequest& request, Resolver resolver,
                       std::vector<const permissions::GrantEntry*> grants, Router& router)
    : app_(app), request_(request), resolver_(std::move(resolver)), grants_(std::move(grants)), router_(router) {
    // "plugin:tray|new" gives the name "new"; a command without a bar keeps its whole text.
    const auto bar = request_.cmd.find('|');
    name_ = bar == std::string::npos ? request_.cmd : request_.cmd.substr(bar + 1);
}

std::string PluginCall::arg_error(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + reason;
}

common::Result<std::shared_ptr<Window>> PluginCall::target_window() const {
    auto label = arg<std::optional<std::string>>("label");
    if (!label) return std::unexpected(label.error());
    // An absent or null label means the calling window, while a label of the wrong type was
    // already refused above.
    const std::string name = label->value_or(request_.window_label);
    if (auto w = app_.get_window(name)) return w;
    return std::unexpected("window not found: " + name);
}

namespace {
// A declared key equal to key or ending in "." + key.
bool declared_among(const std::vector<std::string>& declared, std::string_view key) {
    return std::ranges::any_of(declared, [&](const std::string& d) {
        // "icon" matches a declared "options.icon" but not "options.myicon", since the character
        // before the match must be a dot. The size test comes first because the index would wrap
        // around for a key as long as the declaration.
        return d == key || (d.size() > key.size() && d.ends_with(key) && d[d.size() - key.size() - 1] == '.');
    });
}

std::string command_key(const std::string& cmd) {
    // The length is capped because substr throws when it starts past the end; a shorter command
    // gives an empty key.
    return cmd.substr(std::min(cmd.size(), std::string_view("plugin:").size()));
}

bool holds_text(const json& value) {
    // One text among other values is enough for a list to count; an empty list does not.
    return value.is_string() || (value.is_array() && std::ranges::any_of(value, [](const json& e) { return e.is_string(); }));
}

// Objects and the objects of lists, at any depth; a list adds no part to the key.
std::optional<std::string> undeclared_below(const json& value, const std::string& at, const PathArgs& paths) {
    if (value.is_array()) {
        // Elements are searched under the list's own key, so an icon in {"options": {"items":
        // [{"icon": "a.png"}]}} is reported as "options.items.icon".
        for (const auto& e : value)
            if (auto found = undeclared_below(e, at, paths)) return found;
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string key = at.empty() ? it.key() : at + "." + it.key();
        auto declared = [&](const std::vector<std::string>& list) { return std::ranges::find(list, key) != list.end(); };
        // The shape is judged by the last part of the key alone, but the declaration must equal
        // the full dotted key; the suffix match of declared_among does not apply here.
        if (common::local_path_key(it.key()) && holds_text(it.value()) && !declared(paths.local_paths) &&
            !declared(paths.path_texts))
            return key;
        if (auto found = undeclared_below(it.value(), key, paths)) return found;
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> undeclared_path_key(const json& args, const PathArgs& paths) {
    return undeclared_below(args, "", paths);
}

bool PluginCall::declares_path(std::string_view key) const {
    if (declared_among(router_.commands().local_paths(command_key(request_.cmd)), key)) return true;
    log()->error("plug-in command {} read {} as a local path without declaring it", request_.cmd, key);
    // Stops a build with assertions at the faulty command; with NDEBUG the false below makes arg
    // answer with an error instead.
    assert(!"a plug-in command read a local path without declaring it");
    return false;
}

bool PluginCall::declares_path_text(std::string_view key) const {
    if (declared_among(router_.commands().path_texts(command_key(request_.cmd)), key)) return true;
    log()->error("plug-in command {} read {} as a path text without declaring it", request_.cmd, key);
    assert(!"a plug-in command read a path text without declaring it");
    return false;
}

void CommandSet::add(const std::string& key, SyncCommand command, PathArgs paths) {
    if (!paths.local_paths.empty() || !paths.path_texts.empty()) paths_[key] = std::move(paths);
    // Wraps the command so that the router needs just one kind of call: a value resolves the call,
    // an error text rejects it as a JSON string.
    commands_[key] = [command = std::move(command)](PluginCall& call) {
        Answer a = command(call);
        if (a)
            call.resolver().resolve(std::move(*a));
        else
            call.resolver().reject(json(a.error()));
    };
}

void CommandSet::add_async(const std::string& key, AsyncCommand command, PathArgs paths) {
    if (!paths.local_paths.empty() || !paths.path_texts.empty()) paths_[key] = std::move(paths);
    commands_[key] = std::move(command);
}

const PathArgs& CommandSet::paths(const std::string& key) const {
    // Static, because the function returns a reference that must outlive the call.
    static const PathArgs none;
    auto it = paths_.find(key);
    return it == paths_.end() ? none : it->second;
}

const std::vector<std::string>& CommandSet::local_paths(const std::string& key) const { return paths(key).local_paths; }

const std::vector<std::string>& CommandSet::path_texts(const std::string& key) const { return paths(key).path_texts; }

const AsyncCommand* CommandSet::find(const std::string& key) const {
    auto it = commands_.find(key);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandSet::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : commands_) out.push_back(k);
    return out;
}

Router::Router(CommandSet commands)
    : menu_state_(std::make_unique<menus::MenuState>()), commands_(std::move(commands)) {}

// Defined here because destroying menu_state_ needs the full MenuState, which plugins.hpp only
// declares.
Router::~Router() = default;

const permissions::PermissionTable& Router::table(App& app) {
    // Parsed at the first use and kept for the router's life. A parse error is not tried again: it
    // leaves the default table in place, and the reason is logged once.
    std::call_once(table_once_, [&] {
        auto parsed = permissions::PermissionTable::from_json(app.context().permissions);
        if (parsed)
            table_ = std::move(*parsed);
        else
            log()->error("the permission table cannot be read, every framework command is refused: {}", parsed.error());
    });
    return table_;
}

permissions::FileAccess Router::file_access(App& app) {
    const auto& p = app.paths();
    return permissions::FileAccess(table(app),
                                   permissions::BaseDirs::for_app(p.app_local_data, p.app_config, p.app_cache,
                                                                  p.app_data, p.app_log),
                                   app.try_state<fs_scope::RuntimeScope>());
}

bool Router::operator()(AppHandle& handle, InvokeRequest& request, const Resolver& resolver) {
    auto& app = static_cast<App&>(handle);
    permissions::Caller caller{is_app_origin(request.origin), request.window_label, request.webview_label};
    auto admitted = permissions::check_command(table(app), request.cmd, caller);
    if (!admitted) {
        resolver.reject(json(admitted.error()));
        // True means answered, and a refusal is an answer too.
        return true;
    }
    const std::string key = request.cmd.substr(std::string_view("plugin:").size());
    const AsyncCommand* command = commands_.find(key);
    // Admitted but not implemented here: nothing has been sent to the resolver, so the false
    // leaves the answer to whoever called the handler.
    if (!command) return false;
    PluginCall call(app, request, resolver, std::move(*admitted), *this);
    // A name the command would read by hand, past the path readers: refused before it runs.
    if (!request.bytes_payload)
        if (auto undeclared = undeclared_path_key(request.args, commands_.paths(key))) {
            resolver.reject(json(call.arg_error(*undeclared, "not a declared path")));
            return true;
        }
    // Turns an exception into a rejection of this call. It covers what is thrown before the
    // command returns, not work that an asynchronous command finishes later.
    try {
        (*command)(call);
    } catch (const std::exception& e) {
        resolver.reject(json(std::string(e.what())));
    }
    return true;
}

std::uint64_t Router::add_resource(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(resources_mutex_);
    // Ids start at 1 and are not reused after a close, so an old id cannot come to name a newer
    // resource.
    const auto rid = next_rid_++;
    resources_[rid] = std::move(resource);
    return rid;
}

std::shared_ptr<Resource> Router::resource(std::uint64_t rid) {
    std::lock_guard lock(resources_mutex_);
    auto it = resources_.find(rid);
    // The caller gets its own share, so a resource closed meanwhile lives on until that use ends.
    return it == resources_.end() ? nullptr : it->second;
}

bool Router::close_resource(std::uint64_t rid) {
    std::lock_guard lock(resources_mutex_);
    return resources_.erase(rid) > 0;
}

CommandSet all_commands() {
    CommandSet set;
    add_window_commands(set);
    add_app_commands(set);
    add_fs_commands(set);
    add_dialog_commands(set);
    add_desktop_commands(set);
    add_image_commands(set);
    add_menu_commands(set);
    add_tray_commands(set);
    return set;
}

void install(Builder& builder) {
    builder.manage_emplace<fs_scope::RuntimeScope>();
    // Shared with the handler below, since the router's mutex and once_flag make it impossible to
    // copy.
    auto router = std::make_shared<Router>(all_commands());
    builder.plugin_invoke_handler([router](AppHandle& app, InvokeRequest& request, const Resolver& resolver) {
        return (*router)(app, request, resolver);
    });
}

}  // namespace quorvy::framework::plugins

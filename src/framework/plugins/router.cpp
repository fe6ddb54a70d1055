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
    const auto bar = request_.cmd.find('|');
    name_ = bar == std::string::npos ? request_.cmd : request_.cmd.substr(bar + 1);
}

std::string PluginCall::arg_error(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + reason;
}

common::Result<std::shared_ptr<Window>> PluginCall::target_window() const {
    auto label = arg<std::optional<std::string>>("label");
    if (!label) return std::unexpected(label.error());
    const std::string name = label->value_or(request_.window_label);
    if (auto w = app_.get_window(name)) return w;
    return std::unexpected("window not found: " + name);
}

bool PluginCall::declares_path(std::string_view key) const {
    const std::string command = request_.cmd.substr(std::min(request_.cmd.size(), std::string_view("plugin:").size()));
    for (const auto& declared : router_.commands().local_paths(command))
        if (declared == key || (declared.size() > key.size() && declared.ends_with(key) &&
                                declared[declared.size() - key.size() - 1] == '.'))
            return true;
    log()->error("plug-in command {} read {} as a local path without declaring it", request_.cmd, key);
    assert(!"a plug-in command read a local path without declaring it");
    return false;
}

void CommandSet::add(const std::string& key, SyncCommand command, std::vector<std::string> local_paths) {
    if (!local_paths.empty()) local_paths_[key] = std::move(local_paths);
    commands_[key] = [command = std::move(command)](PluginCall& call) {
        Answer a = command(call);
        if (a)
            call.resolver().resolve(std::move(*a));
        else
            call.resolver().reject(json(a.error()));
    };
}

void CommandSet::add_async(const std::string& key, AsyncCommand command, std::vector<std::string> local_paths) {
    if (!local_paths.empty()) local_paths_[key] = std::move(local_paths);
    commands_[key] = std::move(command);
}

const std::vector<std::string>& CommandSet::local_paths(const std::string& key) const {
    static const std::vector<std::string> none;
    auto it = local_paths_.find(key);
    return it == local_paths_.end() ? none : it->second;
}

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

Router::~Router() = default;

const permissions::PermissionTable& Router::table(App& app) {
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
        return true;
    }
    const std::string key = request.cmd.substr(std::string_view("plugin:").size());
    const AsyncCommand* command = commands_.find(key);
    if (!command) return false;
    PluginCall call(app, request, resolver, std::move(*admitted), *this);
    try {
        (*command)(call);
    } catch (const std::exception& e) {
        resolver.reject(json(std::string(e.what())));
    }
    return true;
}

std::uint64_t Router::add_resource(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(resources_mutex_);
    const auto rid = next_rid_++;
    resources_[rid] = std::move(resource);
    return rid;
}

std::shared_ptr<Resource> Router::resource(std::uint64_t rid) {
    std::lock_guard lock(resources_mutex_);
    auto it = resources_.find(rid);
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
    auto router = std::make_shared<Router>(all_commands());
    builder.plugin_invoke_handler([router](AppHandle& app, InvokeRequest& request, const Resolver& resolver) {
        return (*router)(app, request, resolver);
    });
}

}  // namespace quorvy::framework::plugins

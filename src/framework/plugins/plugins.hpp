#pragma once
// The framework's core modules and plug-ins as commands of the command
// channel: every "plugin:<name>|<cmd>" call is checked against the permission
// table of the application context, then runs its command here.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json_read.hpp"
#include "common/local_path.hpp"
#include "common/path_key.hpp"
#include "common/path_text.hpp"
#include "framework/framework.hpp"
#include "framework/permissions/permissions.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework::plugins {

class Router;

namespace detail {
template <class T, class Of>
inline constexpr bool reads_as = std::is_same_v<T, Of> || std::is_same_v<T, std::optional<Of>> ||
                                 std::is_same_v<T, std::vector<Of>> ||
                                 std::is_same_v<T, std::optional<std::vector<Of>>>;
// A text, a list of texts or any JSON: what would carry a file name past the
// path readers unseen.
template <class T>
inline constexpr bool reads_plain_text = reads_as<T, std::string> || reads_as<T, json>;
// Never defined and not constexpr: its call in ArgKey's constructor is the
// compile error that names the fault.
void key_shaped_like_a_path_read_as_plain_text_use_checked_path_image_value_or_PathText();
}  // namespace detail

// The key of an argument read as a T, from a string literal. A key shaped
// like a path (common::local_path_key) is refused at compile time when read
// as plain text: it is read through checked_path or image_value, as a
// common::LocalPath, or as a common::PathText, each declared (see PathArgs).
template <class T>
class ArgKey {
public:
    consteval ArgKey(const char* key) : key_(key) {
        if (detail::reads_plain_text<T> && common::local_path_key(key_))
            detail::key_shaped_like_a_path_read_as_plain_text_use_checked_path_image_value_or_PathText();
    }
    constexpr std::string_view view() const { return key_; }

private:
    std::string_view key_;
};

// One admitted call, as a command sees it.
class PluginCall {
public:
    PluginCall(App& app, InvokeRequest& request, Resolver resolver, std::vector<const permissions::GrantEntry*> grants,
               Router& router);

    App& app() { return app_; }
    const InvokeRequest& request() const { return request_; }
    const Resolver& resolver() const { return resolver_; }
    Router& router() { return router_; }
    const std::vector<const permissions::GrantEntry*>& grants() const { return grants_; }
    // The command's name without the "plugin:<name>|" part.
    const std::string& name() const { return name_; }
    // Whether the command declares `key` among its local paths (see
    // CommandSet::add): a declared key equal to it or ending in "." + key.
    bool declares_path(std::string_view key) const;
    // The same among its path texts.
    bool declares_path_text(std::string_view key) const;

    // A JSON argument, with the dispatcher's error texts. A common::LocalPath
    // or common::PathText is read only under a key the command declares so.
    //   auto name = call.arg<std::string>("name");
    template <class T>
    common::Result<T> arg(std::type_identity_t<ArgKey<T>> arg_key) const {
        const std::string_view key = arg_key.view();
        if constexpr (detail::reads_as<T, common::LocalPath>)
            if (!declares_path(key)) return std::unexpected(arg_error(key, "not a declared local path"));
        if constexpr (detail::reads_as<T, common::PathText>)
            if (!declares_path_text(key)) return std::unexpected(arg_error(key, "not a declared path text"));
        if (request_.bytes_payload)
            return std::unexpected(arg_error(key, "command " + name_ + " expected a value for key " + std::string(key) +
                                                      " but the IPC call used a bytes payload"));
        const json* value = nullptr;
        if (request_.args.is_object())
            if (auto it = request_.args.find(key); it != request_.args.end()) value = &*it;
        if constexpr (common::is_optional<T>::value) {
            if (!value || value->is_null()) return T{};
        } else {
            if (!value) return std::unexpected(arg_error(key, "command " + name_ + " missing required key " + std::string(key)));
        }
        auto r = common::FromJson<T>::read(*value);
        if (!r) return std::unexpected(arg_error(key, r.error()));
        return r;
    }
    std::string arg_error(std::string_view key, const std::string& reason) const;

    // The window a window command acts on: the one named by `label`, else the caller's.
    common::Result<std::shared_ptr<Window>> target_window() const;

private:
    App& app_;
    InvokeRequest& request_;
    Resolver resolver_;
    std::vector<const permissions::GrantEntry*> grants_;
    Router& router_;
    std::string name_;
};

using Answer = std::expected<json, std::string>;
// A command that answers at once.
using SyncCommand = std::function<Answer(PluginCall&)>;
// A command that answers through the call's resolver, now or later.
using AsyncCommand = std::function<void(PluginCall&)>;

// The arguments of a command that name a file or folder, as dotted keys
// ("path", "options.icon", "options.items.icon" for the objects of a list).
// The router refuses a call that sends, under a key shaped like a path, a text
// or a list of texts that is declared in neither list; the path race table
// finds them here.
struct PathArgs {
    // Names on this computer that the command opens: read only through
    // checked_path, image_value or as a common::LocalPath.
    std::vector<std::string> local_paths = {};
    // Names computed on as text and never opened: read as a common::PathText.
    std::vector<std::string> path_texts = {};
};

class CommandSet {
public:
    void add(const std::string& key, SyncCommand command,  // key: "<plug-in>|<command>"
             PathArgs paths = {});
    void add_async(const std::string& key, AsyncCommand command, PathArgs paths = {});
    const AsyncCommand* find(const std::string& key) const;
    std::vector<std::string> keys() const;
    // The declared paths of a command; empty for one without or unknown.
    const PathArgs& paths(const std::string& key) const;
    const std::vector<std::string>& local_paths(const std::string& key) const;
    const std::vector<std::string>& path_texts(const std::string& key) const;

private:
    std::map<std::string, AsyncCommand> commands_;
    std::map<std::string, PathArgs> paths_;
};

// The first key of the call's arguments, dotted, that is shaped like a path,
// holds a text or a list of texts and is declared in neither of paths' lists.
std::optional<std::string> undeclared_path_key(const json& args, const PathArgs& paths);

// Resources that commands hand out by id (open files, images).
class Resource {
public:
    virtual ~Resource() = default;
};

namespace menus {
class MenuState;
}

class Router {
public:
    explicit Router(CommandSet commands);
    ~Router();

    // The plug-in invoke handler: true once the call is answered or will be.
    bool operator()(AppHandle& app, InvokeRequest& request, const Resolver& resolver);

    const permissions::PermissionTable& table(App& app);
    permissions::FileAccess file_access(App& app);

    std::uint64_t add_resource(std::shared_ptr<Resource> resource);
    std::shared_ptr<Resource> resource(std::uint64_t rid);
    bool close_resource(std::uint64_t rid);

    // Which menus are shown where, for the menu and tray commands.
    menus::MenuState& menu_state() { return *menu_state_; }
    const CommandSet& commands() const { return commands_; }

private:
    std::unique_ptr<menus::MenuState> menu_state_;
    CommandSet commands_;
    std::once_flag table_once_;
    permissions::PermissionTable table_;
    std::mutex resources_mutex_;
    std::map<std::uint64_t, std::shared_ptr<Resource>> resources_;
    std::uint64_t next_rid_ = 1;
};

// Every command that this framework implements.
CommandSet all_commands();
void add_window_commands(CommandSet& set);
void add_app_commands(CommandSet& set);  // app, event, path, os, webview, resources
void add_fs_commands(CommandSet& set);
void add_dialog_commands(CommandSet& set);
void add_desktop_commands(CommandSet& set);  // notification, clipboard-manager, shell
void add_image_commands(CommandSet& set);
void add_menu_commands(CommandSet& set);
void add_tray_commands(CommandSet& set);

// An image in straight RGBA rows.
struct RgbaImage {
    std::string rgba;
    std::uint32_t width = 0, height = 0;
};
// An image argument as the front end sends it: the id of an image resource,
// the bytes of an image file, or the path of one; key names the argument
// among the command's local paths.
common::Result<RgbaImage> image_value(PluginCall& call, const json& value, std::string_view key);
// The image as a PNG file.
std::expected<std::vector<std::uint8_t>, std::string> png_from_rgba(const RgbaImage& image);

// Installs the router as the builder's plug-in invoke handler and registers
// the file plug-in's run-time scope.
void install(Builder& builder);

// The target "shell|open" accepts: a mailto:, tel:, http: or https: address.
bool open_target_allowed(std::string_view target);
inline constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Opens a file or URL with the desktop's default application: tries the
// desktop's open commands in turn, output discarded, and succeeds with the
// first that exits with success.
std::expected<void, std::string> open_with_desktop(const std::string& target);

// The path argument of a file command: refuses "..", applies the base folder
// named in the options (a path text "options.<base_dir_key>"), then the file scopes.
common::Result<std::filesystem::path> checked_path(PluginCall& call, ArgKey<common::LocalPath> key,
                                                   std::string_view base_dir_key = "baseDir");

// mkdir -p beneath "/" without following a link, for a checked path: a link
// swapped in on the way fails instead of leading the new folders elsewhere.
std::expected<void, fs_guard::OsError> make_folders(const std::filesystem::path& path);

}  // namespace quorvy::framework::plugins

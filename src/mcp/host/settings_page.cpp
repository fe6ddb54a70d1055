/*
 * Serves the settings page by routing each bound command through a thin wrapper to a function that
 * reads or changes the stored settings or the shared server state. Commands that change settings
 * answer with a view built from the settings just saved, or from the stored ones when nothing was
 * changed, so the page can replace what it shows with the reply. The two commands that need the
 * user's consent open a native dialog first and only then touch the settings. Changes that matter
 * to connected clients are passed on through publish_change.
 */
#include "mcp/host/settings_page.hpp"

#include <algorithm>
#include <future>
#include <vector>

#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"
#include "framework/framework.hpp"
#include "mcp/server/registry.hpp"

namespace quorvy::common {

// Lets a command take a SettingsPatch as an argument: the patch is read by its own from_json, and
// a failure travels back in the Result. A specialisation has to stand in the namespace of its
// primary template, hence the separate block before the mcp code.
template <>
struct FromJson<mcp::settings::SettingsPatch> {
    static constexpr std::string_view expecting = "struct SettingsPatch";
    static Result<mcp::settings::SettingsPatch> read(const Json& v) { return mcp::settings::SettingsPatch::from_json(v); }
};

}  // namespace quorvy::common

namespace quorvy::mcp {

namespace {

namespace fs = std::filesystem;
using App = framework::AppHandle*;
using State = command::State<SharedState>;

// Collects the distinct surfaces in the order the registry first names them. "any" is left out
// because it stands for no single surface. Tools on boards, any, documents, boards give ["boards",
// "documents"].
Json available_surfaces() {
    Json out = Json::array();
    for (const auto& tool : registry::TOOLS) {
        const Json name = registry::McpToolInfo::of(tool).surface;
        if (name == "any" || std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(name);
    }
    return out;
}

// Blocks the command's task until the user answered a native dialog.
template <class Answer, class Ask>
std::optional<Answer> ask_on_main(framework::AppHandle& app, Ask ask) {
    // Only a full App has the backend that shows dialogs. Any other handle gives none, which
    // pick_folder treats as a cancelled pick and confirm_any_folder as a refusal.
    auto* full = dynamic_cast<framework::App*>(&app);
    if (!full) return std::nullopt;
    // The promise is shared because the queued task and the dialog's callback both hold it, and
    // the callback may run after the task has returned. It takes one value, so ask must answer
    // exactly once.
    auto answered = std::make_shared<std::promise<std::optional<Answer>>>();
    auto answer = answered->get_future();
    full->run_on_main([full, ask, answered] { ask(full->backend(), answered); });
    return answer.get();
}

// Cancelling gives none, and so does an empty list; otherwise the first path counts.
std::optional<fs::path> pick_folder(framework::AppHandle& app) {
    framework::FileDialogRequest request;
    request.directory = true;
    request.title = std::string(ATTACHMENT_PICKER_TITLE);
    auto paths = ask_on_main<std::vector<fs::path>>(
        app, [request](framework::Backend& backend, auto answered) {
            backend.file_dialog(request, [answered](std::optional<std::vector<fs::path>> picked) {
                answered->set_value(std::move(picked));
            });
        });
    if (!paths || paths->empty()) return std::nullopt;
    return paths->front();
}

// True only when the pressed label equals ANY_FOLDER_ALLOW. The cancel button and a dialog that
// ends without a label both count as no. The labels serve as button text and as answer, so the
// comparison must use the same constant as the request.
bool confirm_any_folder(framework::AppHandle& app) {
    framework::MessageDialogRequest request;
    request.title = std::string(ANY_FOLDER_TITLE);
    request.message = std::string(ANY_FOLDER_MESSAGE);
    request.kind = "warning";
    request.buttons = {std::string(ANY_FOLDER_ALLOW), std::string(ANY_FOLDER_CANCEL)};
    auto pressed = ask_on_main<std::string>(app, [request](framework::Backend& backend, auto answered) {
        backend.message_dialog(request, [answered](std::optional<std::string> label) {
            answered->set_value(std::move(label));
        });
    });
    return pressed && *pressed == ANY_FOLDER_ALLOW;
}

// Turns the result of a settings update into a command's reply: the view of what was saved, or the
// update's error unchanged.
std::expected<Json, std::string> saved_view(std::expected<settings::McpSettings, std::string> saved) {
    if (!saved) return std::unexpected(saved.error());
    return settings_dto(*saved);
}

Json mcp_settings_get(App app) { return settings_dto(settings::load(*app)); }

std::expected<Json, std::string> mcp_settings_set(App app, State state, settings::SettingsPatch patch) {
    return set_settings(*app, state.value, patch);
}

// The picker is answered before any settings are read, so the view or the change starts from the
// settings as they are after the dialog, however long it stayed open.
std::expected<Json, std::string> mcp_attachment_folder_add(App app) {
    return add_picked_attachment_folder(*app, pick_folder(*app));
}

std::expected<Json, std::string> mcp_attachment_folder_remove(App app, common::LocalPath folder) {
    return saved_view(settings::update(*app, [&](settings::McpSettings& s) { s.remove_attachment_folder(folder); }));
}

std::expected<Json, std::string> mcp_attachment_any_folder_set(App app, bool enabled) {
    // The && keeps the warning from opening when the switch is turned off; confirmed is then
    // false, which set_any_folder ignores for that direction.
    return set_any_folder(*app, enabled, enabled && confirm_any_folder(*app));
}

std::expected<Json, std::string> mcp_activity(State state) { return activity_rows(state.value); }

Json mcp_notify_changed(State state, std::string surface, std::string origin) {
    notify_changed(state.value, surface, origin);
    return nullptr;
}

}  // namespace

Json settings_dto(const settings::McpSettings& s) {
    Json tools = Json::array();
    for (const auto& tool : registry::TOOLS) tools.push_back(registry::McpToolInfo::of(tool).to_json());
    Json out = Json::object();
    out["enabled"] = s.enabled;
    out["port"] = s.port;
    // The hash is reduced to a yes or no here; keep it that way when adding fields, since this
    // object goes to the page.
    out["hasToken"] = s.token_hash.has_value();
    out["tokenCreatedAt"] = s.token_created_at ? Json(*s.token_created_at) : Json(nullptr);
    out["destructive"] = s.destructive;
    // A stored value of another JSON type is replaced by {}, so the page can rely on getting an
    // object.
    out["capabilities"] = s.capabilities.is_object() ? s.capabilities : Json::object();
    out["availableSurfaces"] = available_surfaces();
    out["attachmentFolders"] = s.attachment_folders;
    out["attachmentAnyFolder"] = s.attachment_any_folder;
    out["disabledTools"] = s.current_disabled_tools();
    out["tools"] = std::move(tools);
    out["screenDecided"] = s.screen_decided;
    return out;
}

std::expected<Json, std::string> set_settings(const framework::AppHandle& app, const SharedState& state,
                                              const settings::SettingsPatch& patch) {
    // The callback's return value comes back beside the saved settings: first holds the settings
    // after the patch, second the grants from before it. The grants must be taken before
    // apply_patch, or the comparison below would find no difference.
    auto saved = settings::update_with(app, [&](settings::McpSettings& s) {
        settings::Grants before = s.grants();
        s.apply_patch(patch);
        return before;
    });
    if (!saved) return std::unexpected(saved.error());
    // Clients are told only after the save succeeded and only if the grants differ. A patch that
    // leaves them equal is saved without a notice.
    if (saved->first.grants() != saved->second) publish_change(state, subscriptions::ChangeKind::Tools);
    return settings_dto(saved->first);
}

std::expected<Json, std::string> add_picked_attachment_folder(const framework::AppHandle& app,
                                                              const std::optional<fs::path>& picked) {
    // A cancelled pick is no error: the page gets the current settings back and nothing is
    // written. A folder that choose_root turns down is answered the same way.
    if (!picked || picked->empty()) return settings_dto(settings::load(app));
    // The folder the name leads to now, kept by device and inode.
    auto chosen = fs_guard::choose_root(*picked, {});
    if (!chosen) return settings_dto(settings::load(app));
    // The text comes from the path choose_root settled on, not from the one picked, so it
    // describes the root it is stored with.
    const std::string text = common::utf8_lossy(chosen->path.native());
    return saved_view(settings::update(app, [&](settings::McpSettings& s) { s.add_attachment_root(*chosen, text); }));
}

std::expected<Json, std::string> set_any_folder(const framework::AppHandle& app, bool enabled, bool confirmed) {
    // Consent is needed only for opening up: (true, false) changes nothing, while (false, false)
    // goes on and saves the switch as off.
    if (enabled && !confirmed) return settings_dto(settings::load(app));
    return saved_view(settings::update(app, [&](settings::McpSettings& s) { s.attachment_any_folder = enabled; }));
}

// The state must not be null here, unlike in notify_changed. A lock that cannot be taken is
// reported as an error, while a missing log gives an empty list.
std::expected<Json, std::string> activity_rows(const SharedState& state) {
    std::shared_ptr<activity::SharedActivity> log;
    {
        // The state lock covers only the copying of the pointer. It is released before the log's
        // own lock is taken, so building the rows does not hold up other users of the state, and
        // the copy keeps the log alive meanwhile.
        auto locked = lock(*state);
        if (!locked) return std::unexpected(locked.error());
        log = (*locked)->activity;
    }
    Json out = Json::array();
    if (!log) return out;
    auto rows = log->lock("activity");
    if (!rows) return std::unexpected(std::string(ACTIVITY_LOCK_POISONED));
    // Entries are walked from the back: a log holding a, b, c gives c, b, a.
    for (auto it = (*rows)->entries.rbegin(); it != (*rows)->entries.rend(); ++it) out.push_back(it->to_json());
    return out;
}

// Surfaces other than "documents" and "boards" are ignored without an error. Changes from "mcp"
// stop here, so they are not published through this path.
void notify_changed(const SharedState& state, std::string_view surface, std::string_view origin) {
    if (origin == "mcp" || !state) return;
    if (surface == "documents") publish_change(state, subscriptions::ChangeKind::Documents);
    else if (surface == "boards") publish_change(state, subscriptions::ChangeKind::Boards);
}

// The listed names are the argument names a caller uses, in the order of each function's
// parameters; reordering one without the other would mix the arguments up.
void register_settings_page_commands(command::CommandTable& table) {
    table.bind_fn("mcp_settings_get", &mcp_settings_get, {"app"});
    table.bind_fn("mcp_settings_set", &mcp_settings_set, {"app", "state", "patch"});
    table.bind_fn("mcp_attachment_folder_add", &mcp_attachment_folder_add, {"app"});
    table.bind_fn("mcp_attachment_folder_remove", &mcp_attachment_folder_remove, {"app", "folder"});
    table.bind_fn("mcp_attachment_any_folder_set", &mcp_attachment_any_folder_set, {"app", "enabled"});
    table.bind_fn("mcp_activity", &mcp_activity, {"state"});
    table.bind_fn("mcp_notify_changed", &mcp_notify_changed, {"state", "surface", "origin"});
}

}  // namespace quorvy::mcp

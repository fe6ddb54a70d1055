// The in-app agent's browser call: which tools it may use, on whose browser,
// and the texts of a failed call.
#include <array>

#include "agent_code/orchestrate/orchestrate_cmds.hpp"
#include "browser/agent_commands.hpp"

namespace quorvy::agent_code {

namespace browser {

namespace {
constexpr std::array<std::string_view, 11> kAllowed{
    "browser_navigate", "browser_read_page", "browser_read_field", "browser_edit_field",
    "browser_click",    "browser_type",      "browser_scroll",     "browser_wait",
    "browser_tabs_list", "browser_screenshot", "browser_upload_file"};
}  // namespace

bool allowed(std::string_view tool) {
    for (auto name : kAllowed)
        if (name == tool) return true;
    return false;
}

std::string message(const std::optional<std::string>& code, const std::optional<std::string>& text) {
    if (!code || !text) return std::string(kNotReady);
    return *code + ": " + *text;
}

}  // namespace browser

Result<Json> agent_browser_call(App app, const std::string& tool, const std::optional<Json>& args,
                                const std::optional<std::string>& owner) {
    if (!browser::allowed(tool)) return std::unexpected(std::string(browser::kToolNotAllowed));
    auto who = owner ? quorvy::browser::owner::Owner::parse(*owner) : quorvy::browser::owner::Owner::user();
    if (!who) return std::unexpected(std::string(browser::kBadOwner));
    Json tool_args = args.value_or(Json::object());
    return blocking(app, [app, tool, tool_args = std::move(tool_args), who = *who]() mutable -> Result<Json> {
        return quorvy::browser::agent::in_app_job(*app, tool, std::move(tool_args), who);
    });
}

}  // namespace quorvy::agent_code

#pragma once
// The browser actions that ask the user: navigation, click and type, with
// wait beside them, and the small operations they share.
#include <string>
#include <utility>

#include "browser/agent_gate.hpp"
#include "mcp_browser/browser_tools_page.hpp"

namespace quorvy::mcp::browser_act {

using browser_tools::Json;
using browser_tools::NativeError;
using browser_tools::Result;
using browser_tools::ViewPtr;

Result navigate(framework::AppHandle& app, const Json& args);
Result click(framework::AppHandle& app, const Json& args);
Result type_text(framework::AppHandle& app, const Json& args);
Result wait(framework::AppHandle& app, const Json& args);

// The gate's answer other than allowed, as the agent's refusal.
NativeError refused(browser::agent::AskOutcome answer, const std::string& host);
// The caller's web view and the lower-cased host of its page.
std::expected<std::pair<ViewPtr, std::string>, NativeError> page_host(framework::AppHandle& app, const Json& args);
// The check that the editable region of the ref shows the start of the typed text.
std::string rich_check_script(const std::string& ref, const std::string& typed);

// "e" followed by 1 to 6 ASCII digits.
bool is_ref(std::string_view text);
// The ASCII lower case of a host; "" for none.
std::string lower_host(std::string_view host);

// The page's reason words of click and type as the agent's error.
NativeError act_failure(const Json& answer);
// The result of click and type from the script's answer.
Json act_result(const Json& args, const std::string& ref, const Json& answer);
// The dialog answer handed to the click script.
Json dialog_answer(const Json& args);

namespace scripts {
extern const char* const kClick;
extern const char* const kType;
extern const char* const kRichInsert;
extern const char* const kRichCheck;
extern const char* const kWait;
}  // namespace scripts

}  // namespace quorvy::mcp::browser_act

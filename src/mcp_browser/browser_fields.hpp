#pragma once
// Reading, editing and scrolling one field or code editor of the page, or the
// page itself, through the fields script. Password, hidden and card fields
// are never read or written.
#include <string>
#include <utility>

#include "mcp_browser/browser_tools_page.hpp"

namespace quorvy::mcp::browser_fields {

using browser_tools::Json;
using browser_tools::NativeError;
using browser_tools::Result;
using browser_tools::ViewPtr;

Result read(framework::AppHandle& app, const Json& args);
Result edit(framework::AppHandle& app, const Json& args);
Result scroll(framework::AppHandle& app, const Json& args);

std::expected<std::string, NativeError> ref_arg(const Json& args);
std::expected<std::pair<ViewPtr, std::string>, NativeError> page(framework::AppHandle& app, const Json& args);
std::expected<void, NativeError> ask(framework::AppHandle& app, const std::string& host, const std::string& action,
                                     const std::string& ref);
Result run(framework::Webview& view, const std::string& ref, const Json& op);

// The operation records handed to the script.
Json read_op(const Json& args);
Json edit_op(const Json& args);
std::expected<Json, NativeError> scroll_op(const Json& args);
// The script's failure word as the agent's error.
NativeError reason_error(const Json& answer);

extern const char* const kFieldsScript;

}  // namespace quorvy::mcp::browser_fields

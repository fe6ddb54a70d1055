#pragma once
// The browser screenshot tool. It is not built yet: every call answers not
// ready; the host already picks the question mode it is to run with.
#include "mcp/browser_tools_page.hpp"

namespace quorvy::mcp::browser_shot {

// Whom the screenshot asks: nobody (the in-app agent), the gate (an agent
// chat or run), or the user every time (the user's own browser).
enum class AskMode { no_question, gate, each_time };

browser_tools::Result run(framework::AppHandle& app, const browser_tools::Json& args, AskMode mode);

}  // namespace quorvy::mcp::browser_shot

#include "mcp/browser_shot.hpp"

namespace quorvy::mcp::browser_shot {

browser_tools::Result run(framework::AppHandle&, const browser_tools::Json&, AskMode) {
    return std::unexpected(browser_tools::NativeError::not_ready());
}

}  // namespace quorvy::mcp::browser_shot

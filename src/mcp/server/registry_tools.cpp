#include "mcp/server/registry.hpp"

#include <algorithm>

#include "mcp/server/tools/agents.hpp"
#include "mcp/server/tools/artifacts.hpp"
#include "mcp/server/tools/attachments.hpp"
#include "mcp/server/tools/boards.hpp"
#include "mcp/server/tools/browser.hpp"
#include "mcp/server/tools/calendar.hpp"
#include "mcp/server/tools/collections.hpp"
#include "mcp/server/tools/documents.hpp"
#include "mcp/server/tools/drive.hpp"
#include "mcp/server/tools/graph.hpp"
#include "mcp/server/tools/memory.hpp"
#include "mcp/server/tools/schedules.hpp"
#include "mcp/server/tools/screen.hpp"
#include "mcp/server/tools/terminal.hpp"

// The tool table, in its fixed order: a tool's position is its bit in the set
// of disabled tools. Schemas are JSON texts whose key order is kept when they
// are rendered. Each surface keeps its entries in tools/; the list below joins
// them in that order, and a join of any other length does not compile.

namespace quorvy::mcp::registry {

namespace {

template <std::size_t... N>
consteval std::array<ToolDef, (N + ...)> join(const ToolDef (&... parts)[N]) {
    std::array<ToolDef, (N + ...)> all{};
    std::size_t at = 0;
    ((std::ranges::copy(parts, all.begin() + at), at += N), ...);
    return all;
}

}  // namespace

constinit const std::array<ToolDef, TOOL_COUNT> TOOLS = join(
    tools::SCOPES, tools::DOCUMENTS, tools::MEMORY, tools::BOARDS, tools::DOCUMENT_MOVES,
    tools::BOARD_DELETES, tools::CALENDAR, tools::COLLECTIONS, tools::TERMINAL, tools::GRAPH,
    tools::ATTACHMENTS, tools::BOARD_COMMITS, tools::GRAPH_PROJECTS, tools::BROWSER, tools::ARTIFACTS,
    tools::DRIVE, tools::DRIVE_TRASH, tools::DRIVE_SHARE, tools::SCHEDULES, tools::AGENTS,
    tools::BROWSER_SCREENSHOT, tools::SCREEN);

}  // namespace quorvy::mcp::registry

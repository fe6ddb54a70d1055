#pragma once
// The MCP server's one static, ordered table of the tools it offers agents,
// with the surface each belongs to, its access kind and destructive flag, its
// argument schema and, for some, its result schema; and the server
// instructions text. Compiled in: never loaded or changed at run time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/json.hpp"
#include "common/local_path.hpp"

namespace quorvy::mcp::registry {

// The workspace area a tool touches, granted per surface. The value is the
// position; the name is the one grants, settings and the settings page use.
enum class Surface : std::uint8_t {
    Documents,
    Memory,
    Boards,
    Calendar,
    Collections,
    Terminal,
    Graph,
    Attachments,
    Browser,
    Artifacts,
    Agents,
    Drive,
    DriveTrash,
    DriveShare,
    Schedules,
    Screen,
    Any,
};
inline constexpr std::size_t SURFACE_COUNT = 17;

enum class Access : std::uint8_t { Read, Write };

struct ToolDef {
    std::optional<std::string_view> output_schema;  // JSON Schema of the structured result
    std::string_view name;                          // lower-case words joined by "_", unique
    std::string_view title;
    std::string_view description;                   // what the agent is told
    std::string_view input_schema;                  // JSON Schema of `arguments`
    Surface surface;
    Access access;
    bool destructive;  // also needs the user's destructive switch; always a write tool
    // The arguments that name a file or folder on this computer, as dotted
    // keys into `arguments` ("path", "target.dir"). Handlers read them only
    // through path_argument; the path race table finds them here.
    std::span<const std::string_view> local_paths = {};
    // The arguments that name a folder the application keeps (a code root by
    // id or name), looked up among the stored roots; the path race table
    // finds them here.
    std::span<const std::string_view> root_ids = {};
};

inline constexpr std::size_t TOOL_COUNT = 115;
extern const std::array<ToolDef, TOOL_COUNT> TOOLS;

// "documents" ... "any"; "read" / "write".
std::string_view surface_name(Surface surface);
std::optional<Surface> surface_from_name(std::string_view name);
std::string_view access_name(Access access);

// Whether a tool of this surface is carried out by a back-end tool host
// (terminal, attachments, browser, agents, screen) rather than the web front end.
bool is_native(Surface surface);

struct Found {
    const ToolDef* tool;
    std::size_t position;  // 0 to 114: the tool's bit in the disabled-tool set
};
// The entry whose name equals `name` exactly (no case folding, no trimming).
std::optional<Found> lookup(std::string_view name);

// The local-path argument `key` of the tool named `tool` (a dotted key its
// local_paths declares), when present as a string. A key the tool does not
// declare is a fault of the caller: debug builds stop on it, others log it
// and read nothing.
std::optional<common::LocalPath> path_argument(std::string_view tool, const common::json::Json& args,
                                               std::string_view key);

// The tool as `tools/list` shows it: name, title, description, inputSchema
// and, when it has one that parses, outputSchema, schemas in their text's order.
common::json::Json tool_json(const ToolDef& tool);

// A row of the settings page.
struct McpToolInfo {
    std::string_view name;
    std::string_view title;
    std::string_view surface;
    std::string_view access;
    bool destructive = false;

    static McpToolInfo of(const ToolDef& tool);
    // {"name", "title", "surface", "access", "destructive"} in that order.
    common::json::Json to_json() const;
};

// The server instructions returned by `initialize` and `server/discover`.
extern const std::string_view INSTRUCTIONS;

}  // namespace quorvy::mcp::registry

#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry {

using common::json::Json;

namespace {

constexpr std::array<std::string_view, SURFACE_COUNT> SURFACE_NAMES = {
    "documents", "memory", "boards", "calendar", "collections", "terminal", "graph", "attachments", "browser",
    "artifacts", "agents", "drive", "drive_trash", "drive_share", "schedules", "screen", "any",
};

}  // namespace

std::string_view surface_name(Surface surface) { return SURFACE_NAMES[static_cast<std::size_t>(surface)]; }

std::optional<Surface> surface_from_name(std::string_view name) {
    for (std::size_t i = 0; i < SURFACE_NAMES.size(); ++i)
        if (SURFACE_NAMES[i] == name) return static_cast<Surface>(i);
    return std::nullopt;
}

std::string_view access_name(Access access) { return access == Access::Read ? "read" : "write"; }

bool is_native(Surface surface) {
    switch (surface) {
        case Surface::Terminal:
        case Surface::Attachments:
        case Surface::Browser:
        case Surface::Agents:
        case Surface::Screen:
            return true;
        default:
            return false;
    }
}

std::optional<Found> lookup(std::string_view name) {
    for (std::size_t i = 0; i < TOOLS.size(); ++i)
        if (TOOLS[i].name == name) return Found{&TOOLS[i], i};
    return std::nullopt;
}

Json tool_json(const ToolDef& tool) {
    Json out = Json::object();
    out["name"] = tool.name;
    out["title"] = tool.title;
    out["description"] = tool.description;
    // The table's input schemas always parse.
    out["inputSchema"] = Json::parse(tool.input_schema);
    if (tool.output_schema) {
        Json output = Json::parse(*tool.output_schema, nullptr, /*allow_exceptions=*/false);
        if (!output.is_discarded()) out["outputSchema"] = std::move(output);
    }
    return out;
}

McpToolInfo McpToolInfo::of(const ToolDef& tool) {
    return {tool.name, tool.title, surface_name(tool.surface), access_name(tool.access), tool.destructive};
}

Json McpToolInfo::to_json() const {
    Json out = Json::object();
    out["name"] = name;
    out["title"] = title;
    out["surface"] = surface;
    out["access"] = access;
    out["destructive"] = destructive;
    return out;
}

}  // namespace quorvy::mcp::registry

#include "mcp/server/registry.hpp"

#include <algorithm>
#include <cassert>

#include "common/log.hpp"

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

std::optional<common::LocalPath> path_argument(std::string_view tool, const Json& args, std::string_view key) {
    const auto found = lookup(tool);
    const bool declared = found && std::ranges::find(found->tool->local_paths, key) != found->tool->local_paths.end();
    if (!declared) {
        common::logger("quorvy::mcp")->error("tool {} read {} as a local path without declaring it", tool, key);
        assert(!"a local-path argument read without its declaration in the tool table");
        return std::nullopt;
    }
    const Json* at = &args;
    for (std::size_t from = 0;;) {
        const std::size_t dot = key.find('.', from);
        const std::string part(key.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
        if (!at->is_object()) return std::nullopt;
        const auto it = at->find(part);
        if (it == at->end()) return std::nullopt;
        at = &*it;
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (!at->is_string()) return std::nullopt;
    return common::LocalPath(at->get<std::string>());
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

/*
 * Judges a tool name against the user's grants. The registry entry supplies the tool's surface,
 * access and destructive mark; authorize tests them in turn and returns the first refusal, so the
 * order decides which reason a caller sees.
 */
#include "mcp/server/capability.hpp"

#include "mcp/server/registry.hpp"

namespace quorvy::mcp::capability {

namespace {

using registry::Access;
using registry::Surface;

// The surfaces whose grant also opens the tools of no one surface.
constexpr Surface WORKSPACE[] = {Surface::Documents, Surface::Memory, Surface::Boards, Surface::Calendar,
                                 Surface::Collections};

bool flag(const settings::SurfaceGrant& grant, Access access) {
    return access == Access::Read ? grant.read : grant.write;
}

bool surface_granted(const settings::Grants& grants, const registry::ToolDef& tool) {
    switch (tool.surface) {
        case Surface::Any:
            // One matching grant is enough, and the access must match: write on Boards alone does
            // not open a read tool here.
            for (Surface s : WORKSPACE)
                if (flag(grants.surfaces[static_cast<std::size_t>(s)], tool.access)) return true;
            return false;
        case Surface::Screen:
            // Screenshots ask the user at capture time; only writing needs the grant.
            return tool.access == Access::Read || grants.surfaces[static_cast<std::size_t>(Surface::Screen)].write;
        default:
            return flag(grants.surfaces[static_cast<std::size_t>(tool.surface)], tool.access);
    }
}

}  // namespace

Verdict authorize(const settings::Grants& grants, std::string_view name) {
    auto found = registry::lookup(name);
    if (!found) return Verdict::UnknownTool;
    // Grants come before the per-tool switch: a disabled tool on an ungranted surface yields
    // SurfaceNotGranted, not Disabled.
    if (!surface_granted(grants, *found->tool)) return Verdict::SurfaceNotGranted;
    if (found->tool->destructive && !grants.destructive) return Verdict::DestructiveNotGranted;
    if (grants.tool_disabled(found->position)) return Verdict::Disabled;
    return Verdict::Allowed;
}

}  // namespace quorvy::mcp::capability

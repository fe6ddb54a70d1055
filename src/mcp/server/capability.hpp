#pragma once
// The grant check of one tool: whether it exists for the caller and may run.
#include <string_view>

#include "mcp/server/settings.hpp"

namespace quorvy::mcp::capability {

enum class Verdict { UnknownTool, SurfaceNotGranted, DestructiveNotGranted, Disabled, Allowed };

Verdict authorize(const settings::Grants& grants, std::string_view tool);

}  // namespace quorvy::mcp::capability

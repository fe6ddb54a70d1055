#pragma once
// The application context built at start-up from constants.
#include "framework/context.hpp"

namespace quorvy::lib {

// The one Content-Security-Policy of every front-end page.
std::string_view content_security_policy();

// The embedded front end (generated at build time).
const framework::AssetSource& embedded_assets();

framework::Context generate_context(const framework::AssetSource& assets);

}  // namespace quorvy::lib

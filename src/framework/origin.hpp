#pragma once
// The application's own origins and the origin of a URL.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::framework {

using json = common::json::Json;

// The application's own origin and the command channel's origin. Pages are
// served only from the custom scheme here; the http form of the origin is
// never ours (the content policy text alone still names it).
inline constexpr std::string_view kAppScheme = "quorvy-app";
inline constexpr std::string_view kAppOrigin = "quorvy-app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";

// True for the application's own origin (and the development server when the
// program was built for development).
bool is_app_origin(std::string_view origin);
// The origin part (scheme://host[:port]) of a URL; empty when it has none.
std::string origin_of(std::string_view url);

}  // namespace quorvy::framework

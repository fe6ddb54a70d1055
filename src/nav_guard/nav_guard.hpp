#pragma once
// The navigation guard "nav-guard": the main web view holds the command
// channel, so its page may only move within the application's own origin.
// Any other page it is sent to opens in the desktop's browser instead.
#include "framework/framework.hpp"

namespace quorvy::nav_guard {

framework::NavigationDecision decide(framework::AppHandle& app, const framework::NavigationRequest& request);

framework::Plugin plugin();

}  // namespace quorvy::nav_guard

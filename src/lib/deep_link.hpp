#pragma once
// quorvy:// links from the command line, the desktop and a second start: each
// is taken apart and announced to the front end with a named event.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace quorvy::lib {

struct ResetPasswordPayload {
    std::string token;
    std::string email;
    bool operator==(const ResetPasswordPayload&) const = default;
};

struct OAuthCallbackPayload {
    std::string handoff;
    std::string state;
    bool operator==(const OAuthCallbackPayload&) const = default;
};

std::optional<std::string> extract_share_token(std::string_view link);
std::optional<std::string> extract_network_slug(std::string_view link);
std::optional<std::string> extract_join_code(std::string_view link);
std::optional<ResetPasswordPayload> extract_reset_password(std::string_view link);
std::optional<std::string> extract_team_invite_token(std::string_view link);
std::optional<OAuthCallbackPayload> extract_oauth_callback(std::string_view link);
std::optional<std::string> query_param(std::string_view query, std::string_view name);

void emit_reset_password(framework::AppHandle& app, const ResetPasswordPayload& payload);
void emit_oauth_callback(framework::AppHandle& app, const OAuthCallbackPayload& payload);

// Routes one link text at once through every form.
void route_link(framework::AppHandle& app, std::string_view link);
// The deep-link plug-in's open-URL notification: a JSON array of URL strings.
void handle_open_urls(framework::AppHandle& app, const common::json::Json& urls);
// A second start of the program: every argument is tried as a link.
void handle_second_start(framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// A link the process was started with: queued as content at once, its events
// emitted 800 ms later.
void route_launch_link(framework::AppHandle& app, std::string_view link);

}  // namespace quorvy::lib

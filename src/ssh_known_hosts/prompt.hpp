#pragma once
// The question put to the user about an unknown host key: one open question
// per host, port and key, shared by every connection that meets it, answered
// through ssh_host_key_respond or lapsing after 90 seconds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::ssh_known_hosts::prompt {

inline constexpr std::chrono::seconds kTimeout{90};
inline constexpr std::string_view kNotFound = "host key request not found (it may have timed out)";

// Blocks the calling worker for at most the time-out (tests may shorten it).
bool ask(framework::AppHandle& app, std::string_view host, std::uint16_t port, std::string_view key_type,
         std::string_view fingerprint, std::chrono::milliseconds timeout = kTimeout);

std::expected<void, std::string> ssh_host_key_respond(std::uint64_t request_id, bool accept);

}  // namespace quorvy::ssh_known_hosts::prompt

#pragma once
// The send pipeline behind `send_http_request`.
#include <expected>
#include <string>

#include "framework/app_handle.hpp"
#include "http_request/http_response.hpp"
#include "http_client/request_record.hpp"

namespace quorvy::http_request {

inline constexpr std::string_view kTimedOut = "operation timed out";

// Sends one request with a client of its own; blocks until the answer.
std::expected<HttpResponse, std::string> send_request(framework::AppHandle& app, HttpRequest request);

// Command: the answer as JSON.
std::expected<Json, std::string> send_http_request(framework::AppHandle* app, HttpRequest request);

}  // namespace quorvy::http_request

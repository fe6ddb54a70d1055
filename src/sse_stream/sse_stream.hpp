#pragma once
// AI provider answers as server-sent events: every "data:" line goes to the
// front end as an "ai-stream-chunk-<id>" event, ending with one
// "ai-stream-done-<id>" or "ai-stream-error-<id>" event.
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai_key_ref/ai_key_ref.hpp"
#include "common/json.hpp"
#include "framework/app_handle.hpp"
#include "http_client/client.hpp"
#include "http_stream/http_stream.hpp"

namespace quorvy::command {
class CommandTable;
}  // namespace quorvy::command

namespace quorvy::sse_stream {

using ai_key_ref::KeyTargets;

// Client settings that keep a key from leaking through redirects or proxies;
// the caller builds the client.
http_request::ClientSettings key_stream_client(const KeyTargets& targets, const std::string& url,
                                               bool carries_credential);

// Takes the complete lines out of buffer (LF or CR LF dropped), as lossy text.
std::vector<std::string> drain_lines(std::string& buffer);

// The receiving end of an AI stream under id: on the claimed handle, or else
// registered afresh (aborting an older one; unregistered when the registry
// lock is poisoned).
std::shared_ptr<http_stream::Stream> start(framework::AppHandle& app, const std::string& id,
                                           std::shared_ptr<http_stream::StreamHandle> claimed = nullptr);

// For send_streamed: 2xx answers go to an AI stream under id (see start);
// others are collected for the caller's error.
http_stream::StreamStarter ai_stream_starter(framework::AppHandle& app, std::string stream_id,
                                             std::shared_ptr<http_stream::StreamHandle> claimed = nullptr);

// Whether a stream is registered under id.
bool ai_stream_running(const std::string& id);

// Registers id before its request is sent, checked and inserted in one step;
// null when a stream already holds it.
std::shared_ptr<http_stream::StreamHandle> ai_stream_claim(const std::string& id);

// Drops a claim whose request never started streaming (only while id is its own).
void ai_stream_release(const std::string& id, const http_stream::StreamHandle* claimed);

// Removes the id's entry and aborts its stream; true when one was running.
bool ai_stream_cancel(std::string stream_id);

// Sends a POST with a JSON body whose header values may hold AI-key
// placeholders and relays the event-stream answer; null once it streams.
std::expected<common::json::Json, std::string> ai_stream_start(framework::AppHandle* app, std::string stream_id,
                                                               std::string url,
                                                               std::map<std::string, std::string> headers,
                                                               common::json::Json body);

// Commands: bind ai_stream_start and ai_stream_cancel.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::sse_stream

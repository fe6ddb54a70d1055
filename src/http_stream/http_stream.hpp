#pragma once
// Streamed event-stream answers: the body is read in the background and goes
// to the front end as "http-stream-chunk-<id>" text events, ending with one
// "http-stream-done-<id>" or "http-stream-error-<id>" event.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "http_client/client.hpp"
#include "http_stream/stream_registry.hpp"
#include "http_stream/utf8.hpp"

namespace quorvy::command {
class CommandTable;
}  // namespace quorvy::command

namespace quorvy::http_stream {

// The Content-Type value (empty when absent) names an event stream.
bool is_event_stream(std::string_view content_type);

// The receiving end of one running stream. The transfer that reads the body
// feeds it from one thread; chunk answers false once the stream was cancelled
// or replaced, and the transfer should then stop.
class Stream {
public:
    virtual ~Stream() = default;
    virtual bool chunk(std::string_view bytes) = 0;
    virtual void finish() = 0;
    virtual void fail(const std::string& error) = 0;
    virtual bool aborted() const = 0;
    // The registry's handle of the stream, when it has one.
    virtual StreamHandle* handle() const { return nullptr; }
};

// Registers a stream under id (aborting an older one under the same id) and
// returns its receiving end; null when the registry lock is poisoned.
std::shared_ptr<Stream> spawn(framework::AppHandle& app, const std::string& id);

// Removes the id's entry without aborting it.
void forget(const std::string& id);

// Removes the id's entry and aborts its stream; true when one was running.
bool http_stream_cancel(std::string stream_id);

// ---- sending with a streamed answer ------------------------------------------

struct StreamedSend {
    http_request::ResponseHead head;
    bool streaming = false;  // the body goes to a stream, not to the collecting sink
};

// Decides from the final head whether the body is streamed: a stream to feed,
// or null to collect the body as usual.
using StreamStarter = std::function<std::shared_ptr<Stream>(const http_request::ResponseHead&)>;

// Sends on a task of the runtime's blocking pool and returns as soon as the
// answer is known: when the starter takes the head, right after the head (the
// transfer then feeds the stream until the body ends, fails or the stream is
// aborted); otherwise after the whole body went to collect. A claim taken
// before sending is aborted at any stage: connecting, waiting for the head or
// reading the body. The handles of the claim and of the stream learn when the
// transfer has ended and its connection is closed.
std::expected<StreamedSend, http_request::SendFailure> send_streamed(
    framework::AppHandle& app, http_request::Client client, http_request::OutgoingRequest request,
    http_request::ResponseSink& collect, std::optional<std::chrono::milliseconds> limit,
    http_request::Deadlines deadlines, StreamStarter starter, std::shared_ptr<StreamHandle> claim = nullptr);

// The starter of an HTTP request with a stream id: event-stream answers go to
// a stream registered under the id.
StreamStarter event_stream_starter(framework::AppHandle& app, std::string stream_id);

// Command: binds http_stream_cancel.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::http_stream

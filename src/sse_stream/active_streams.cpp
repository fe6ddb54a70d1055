/*
 * Turns the bytes of a streaming provider answer into front-end events and tracks running streams
 * by id. The starter creates an AiStream for a 2xx head; chunk splits bytes into lines and emits
 * each data line, and finish or fail emits the closing event and removes the registry entry. The
 * registry and the stream share one handle, whose aborted flag silences later events.
 */
#include <exception>

#include "command/command_table.hpp"
#include "common/bounded_read.hpp"
#include "common/log.hpp"
#include "sse_stream/sse_stream.hpp"

namespace quorvy::sse_stream {
namespace active_streams {

// The one registry behind claim, cancel and the stream's own clean-up.
http_stream::StreamRegistry& ACTIVE() {
    static http_stream::StreamRegistry registry;
    return registry;
}

}  // namespace active_streams

namespace {

constexpr std::string_view kData = "data:";
// A provider that never ends its line cannot fill memory.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// A failed emission is only logged, so an exception from the front end cannot break the transfer.
void emit_quietly(framework::AppHandle& app, const std::string& name, const framework::json& payload,
                  framework::EventKind kind = framework::EventKind::kept) {
    try {
        app.emit(name, payload, kind);
    } catch (const std::exception& e) {
        common::logger("quorvy::sse_stream")->debug("stream event {} not emitted: {}", name, e.what());
    }
}

class AiStream final : public http_stream::Stream {
public:
    // The event names are built before id is moved, because members initialise in declaration
    // order and id_ is declared after them.
    AiStream(framework::AppHandle& app, std::string id, std::shared_ptr<http_stream::StreamHandle> handle)
        : app_(app),
          chunk_event_("ai-stream-chunk-" + id),
          done_event_("ai-stream-done-" + id),
          error_event_("ai-stream-error-" + id),
          id_(std::move(id)),
          handle_(std::move(handle)) {}

    bool chunk(std::string_view bytes) override {
        if (aborted()) return false;
        // A line past the bound fails the feed; the transfer stops and fail() reports it.
        bool stopped = false;
        // The callback cannot end the feed, so the flag latches an abort and the remaining lines
        // of this chunk are skipped.
        auto fed = lines_.feed(bytes, [&](std::string_view line) {
            if (stopped || (stopped = aborted())) return;
            forward(http_stream::lossy_utf8(line));
        });
        return fed.has_value() && !stopped && !aborted();
    }

    // Forwards a last line that arrived without a line break, then reports completion. A cancelled
    // stream emits no done event.
    void finish() override {
        if (aborted()) return;
        (void)lines_.finish([&](std::string_view line) {
            std::string last = http_stream::lossy_utf8(line);
            while (!last.empty() && last.back() == '\r') last.pop_back();
            forward(last);
        });
        // Checked again because a cancel can arrive while the last line is forwarded.
        if (aborted()) return;
        emit_quietly(app_, done_event_, nullptr);
        active_streams::ACTIVE().forget(id_, handle_.get());
    }

    void fail(const std::string& error) override {
        if (aborted()) return;
        // A splitter failure is the real cause when chunk stopped the transfer, so its text
        // replaces the transport error.
        emit_quietly(app_, error_event_, lines_.failed() ? lines_.error() : error);
        // The handle goes along with the id to name which claim is ending, as the same id can be
        // claimed again later.
        active_streams::ACTIVE().forget(id_, handle_.get());
    }

    bool aborted() const override { return handle_->aborted.load(); }
    http_stream::StreamHandle* handle() const override { return handle_.get(); }

private:
    // Takes one line without its line break. "data: x" emits "x"; "data:  x" keeps its second
    // space; "event:" lines, comments and blank lines are dropped.
    void forward(std::string_view line) {
        if (!line.starts_with(kData)) return;
        line.remove_prefix(kData.size());
        if (line.starts_with(' ')) line.remove_prefix(1);
        emit_quietly(app_, chunk_event_, std::string(line), framework::EventKind::stream);
    }

    framework::AppHandle& app_;
    const std::string chunk_event_, done_event_, error_event_;
    const std::string id_;
    std::shared_ptr<http_stream::StreamHandle> handle_;
    common::LineSplitter lines_{kMaxLineBytes,
                                "the provider sent a line over " + std::to_string(kMaxLineBytes) + " bytes"};
};

}  // namespace

std::shared_ptr<http_stream::Stream> start(framework::AppHandle& app, const std::string& id,
                                           std::shared_ptr<http_stream::StreamHandle> claimed) {
    // A caller that already claimed the id passes its handle; otherwise the stream registers
    // itself here.
    auto handle = claimed ? std::move(claimed) : active_streams::ACTIVE().insert(id);
    // A poisoned registry: the stream still runs, but cannot be cancelled.
    if (!handle) handle = std::make_shared<http_stream::StreamHandle>();
    return std::make_shared<AiStream>(app, id, std::move(handle));
}

http_stream::StreamStarter ai_stream_starter(framework::AppHandle& app, std::string stream_id,
                                             std::shared_ptr<http_stream::StreamHandle> claimed) {
    // Holds app by reference, so app must outlive the starter. The claimed handle is kept alive by
    // the copy inside.
    return [&app, id = std::move(stream_id), claimed = std::move(claimed)](
               const http_request::ResponseHead& head) -> std::shared_ptr<http_stream::Stream> {
        // A null stream declines the answer, so an error status emits no stream events.
        if (head.status < 200 || head.status > 299) return nullptr;
        return start(app, id, claimed);
    };
}

bool ai_stream_running(const std::string& id) { return active_streams::ACTIVE().contains(id); }

std::shared_ptr<http_stream::StreamHandle> ai_stream_claim(const std::string& id) {
    return active_streams::ACTIVE().claim(id);
}

void ai_stream_release(const std::string& id, const http_stream::StreamHandle* claimed) {
    // Needs the handle returned by the claim, not just the id.
    active_streams::ACTIVE().forget(id, claimed);
}

bool ai_stream_cancel(std::string stream_id) { return active_streams::ACTIVE().cancel(stream_id); }

void register_commands(command::CommandTable& table) {
    table.bind_fn("ai_stream_start", &ai_stream_start, {"app", "streamId", "url", "headers", "body"});
    table.bind_fn("ai_stream_cancel", &ai_stream_cancel, {"streamId"});
}

}  // namespace quorvy::sse_stream

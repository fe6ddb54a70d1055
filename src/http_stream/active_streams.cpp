/*
 * Turns the bytes of a streamed answer into text events and ties each stream to its registry
 * entry. The starter looks at the response head and, for an event stream, calls spawn, which
 * registers a handle and wraps it in a TextStream. The transfer then drives chunk and finally
 * finish or fail. An abort reaches the stream only through the shared handle's flag, which is
 * checked around the emits.
 */
#include <exception>

#include "common/log.hpp"
#include "http_stream/http_stream.hpp"

namespace quorvy::http_stream {
namespace active_streams {

StreamRegistry& STREAMS() {
    static StreamRegistry registry;
    return registry;
}

}  // namespace active_streams

namespace {

// An exception from emit is logged and swallowed, so finish and fail still go on to remove their
// registry entry.
void emit_quietly(framework::AppHandle& app, const std::string& name, const framework::json& payload,
                  framework::EventKind kind = framework::EventKind::kept) {
    try {
        app.emit(name, payload, kind);
    } catch (const std::exception& e) {
        common::logger("quorvy::http_stream")->debug("stream event {} not emitted: {}", name, e.what());
    }
}

class TextStream final : public Stream {
public:
    // The event names are built from id before it is moved into id_, which relies on the members'
    // declaration order. The app is held by reference and must outlive the stream.
    TextStream(framework::AppHandle& app, std::string id, std::shared_ptr<StreamHandle> handle)
        : app_(app),
          chunk_event_("http-stream-chunk-" + id),
          done_event_("http-stream-done-" + id),
          error_event_("http-stream-error-" + id),
          id_(std::move(id)),
          handle_(std::move(handle)) {}

    bool chunk(std::string_view bytes) override {
        if (aborted()) return false;
        carry_.append(bytes);
        std::string text = drain_utf8(carry_);
        // Text is empty when the piece ends inside the first character: E2 82 alone emits nothing
        // and waits in carry_ for AC.
        if (!text.empty() && !aborted()) emit_quietly(app_, chunk_event_, text, framework::EventKind::stream);
        return !aborted();
    }

    void finish() override {
        if (aborted()) return;
        // No more bytes can complete a cut-off character, so what is left goes out as U+FFFD
        // before the done event.
        if (!carry_.empty()) emit_quietly(app_, chunk_event_, lossy_utf8(std::exchange(carry_, {})), framework::EventKind::stream);
        if (aborted()) return;
        emit_quietly(app_, done_event_, nullptr);
        // Passing the own handle leaves the entry alone if a newer stream has taken the id
        // meanwhile.
        active_streams::STREAMS().forget(id_, handle_.get());
    }

    // Bytes still in carry_ are not emitted here, unlike in finish.
    void fail(const std::string& error) override {
        if (aborted()) return;
        emit_quietly(app_, error_event_, error);
        active_streams::STREAMS().forget(id_, handle_.get());
    }

    bool aborted() const override { return handle_->aborted.load(); }
    StreamHandle* handle() const override { return handle_.get(); }

private:
    framework::AppHandle& app_;
    const std::string chunk_event_, done_event_, error_event_;
    const std::string id_;
    std::shared_ptr<StreamHandle> handle_;
    std::string carry_;
};

// Stands in for a stream the poisoned registry could not take: the transfer
// stops at its first chunk and nothing is emitted.
class DroppedStream final : public Stream {
public:
    bool chunk(std::string_view) override { return false; }
    void finish() override {}
    void fail(const std::string&) override {}
    bool aborted() const override { return true; }
};

}  // namespace

std::shared_ptr<Stream> spawn(framework::AppHandle& app, const std::string& id) {
    auto handle = active_streams::STREAMS().insert(id);
    if (!handle) return nullptr;
    return std::make_shared<TextStream>(app, id, std::move(handle));
}

void forget(const std::string& id) { active_streams::STREAMS().forget(id); }

bool http_stream_cancel(std::string stream_id) { return active_streams::STREAMS().cancel(stream_id); }

StreamStarter event_stream_starter(framework::AppHandle& app, std::string stream_id) {
    // The name is compared exactly, in lower case, and the first match wins. Without one the type
    // stays empty, which is no event stream, so the body is collected.
    return [&app, id = std::move(stream_id)](const http_request::ResponseHead& head) -> std::shared_ptr<Stream> {
        std::string_view content_type;
        for (const auto& [name, value] : head.headers)
            if (name == "content-type") {
                content_type = value;
                break;
            }
        if (!is_event_stream(content_type)) return nullptr;
        auto stream = spawn(app, id);
        // A poisoned registry: the answer is dropped, nothing is emitted.
        if (!stream) stream = std::make_shared<DroppedStream>();
        return stream;
    };
}

}  // namespace quorvy::http_stream

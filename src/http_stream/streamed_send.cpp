#include <condition_variable>
#include <mutex>

#include "http_stream/http_stream.hpp"

namespace quorvy::http_stream {
namespace {

using http_request::ResponseHead;
using http_request::SendFailure;

constexpr std::string_view kAborted = "stream cancelled";

// Sits between the transfer and the caller: either hands the body to a
// stream after the head, or passes everything to the collecting sink.
class Handoff final : public http_request::ResponseSink {
public:
    Handoff(http_request::ResponseSink& collect, StreamStarter starter, http_request::Deadlines deadlines,
            std::shared_ptr<StreamHandle> claim)
        : collect_(&collect), starter_(std::move(starter)), deadlines_(deadlines), claim_(std::move(claim)) {
        if (claim_) claim_->begin_work();
    }

    // The transfer reads these on every check.
    const http_request::Deadlines& deadlines() const { return deadlines_; }

    std::expected<void, std::string> on_head(const ResponseHead& head) override {
        if (auto stream = starter_(head)) {
            // From here only the stream's own rules end it, not the request's time-out.
            deadlines_.body.reset();
            if (auto* own = stream->handle(); own && own != claim_.get()) own->begin_work();
            std::lock_guard lock(mutex_);
            stream_ = std::move(stream);
            head_ = head;
            collect_ = nullptr;  // the caller's sink is gone once it has the head
            cv_.notify_all();
            return {};
        }
        return collect_->on_head(head);
    }

    std::expected<void, std::string> on_data(std::string_view chunk) override {
        if (stream_) {
            if (!stream_->chunk(chunk)) return std::unexpected(std::string(kAborted));
            return {};
        }
        return collect_->on_data(chunk);
    }

    // Asked on the transfer's own thread, which is the one that sets stream_.
    std::optional<std::string> cancelled() const override {
        if (claim_ && claim_->aborted.load()) return std::string(kAborted);
        if (stream_ && stream_->aborted()) return std::string(kAborted);
        return std::nullopt;
    }

    // Runs on the transfer's task once the send returned and its connection
    // was closed.
    void finished(std::expected<ResponseHead, SendFailure> result) {
        std::shared_ptr<Stream> stream;
        {
            std::lock_guard lock(mutex_);
            stream = stream_;
            if (!stream) {
                result_ = std::move(result);
                done_ = true;
                cv_.notify_all();
            }
        }
        if (stream && result) {
            stream->finish();
        } else if (stream && !stream->aborted()) {
            stream->fail(result.error().error.message);
        }
        if (claim_) claim_->end_work();
        if (auto* own = stream ? stream->handle() : nullptr; own && own != claim_.get()) own->end_work();
    }

    std::expected<StreamedSend, SendFailure> wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_ || stream_; });
        if (stream_) return StreamedSend{*head_, true};
        if (!*result_) return std::unexpected(std::move(result_->error()));
        return StreamedSend{std::move(**result_), false};
    }

private:
    http_request::ResponseSink* collect_;
    StreamStarter starter_;
    http_request::Deadlines deadlines_;  // written and read on the transfer's thread only
    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<Stream> stream_;
    std::optional<ResponseHead> head_;
    std::optional<std::expected<ResponseHead, SendFailure>> result_;
    bool done_ = false;
    const std::shared_ptr<StreamHandle> claim_;
};

}  // namespace

std::expected<StreamedSend, SendFailure> send_streamed(framework::AppHandle& app, http_request::Client client,
                                                       http_request::OutgoingRequest request,
                                                       http_request::ResponseSink& collect,
                                                       std::optional<std::chrono::milliseconds> limit,
                                                       http_request::Deadlines deadlines, StreamStarter starter,
                                                       std::shared_ptr<StreamHandle> claim) {
    auto handoff = std::make_shared<Handoff>(collect, std::move(starter), deadlines, std::move(claim));
    auto shared_client = std::make_shared<http_request::Client>(std::move(client));
    app.runtime().spawn_blocking([handoff, shared_client, request = std::move(request), limit]() mutable {
        auto result = shared_client->send(std::move(request), *handoff, limit, handoff->deadlines());
        shared_client.reset();  // its connection closes with it
        handoff->finished(std::move(result));
    });
    return handoff->wait();
}

}  // namespace quorvy::http_stream

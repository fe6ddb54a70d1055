/*
 * Runs server-streaming gRPC calls in the background and reports their messages, errors and end as
 * app events named after a stream id. call_grpc_server_stream does the checks and lookups first,
 * then registers a CancelSignal under the id and hands a StreamTask to a blocking worker. The task
 * waits there while gRPC's callbacks in Reader decode and emit each message. The cancel functions
 * reach a running call only through the registry and its signal, which also tells the task how to
 * end.
 */
#include <grpcpp/support/client_callback.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <map>

#include "common/guarded.hpp"
#include "common/local_path.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "grpc/client.hpp"

namespace quorvy::grpc {
namespace {

auto log() { return common::logger("quorvy::grpc::stream"); }

// What a running stream shares with the cancel command: the request to stop
// and the call it interrupts. A stream replaced under its id stops silently.
class CancelSignal {
public:
    // May come before attach or after detach. The flag stays set, so a call attached later is
    // cancelled at once.
    void cancel(bool silently) {
        std::lock_guard lock(mutex_);
        (silently ? superseded_ : cancelled_) = true;
        // Called under the lock so that detach cannot return, and the context cannot be destroyed,
        // while the pointer is in use.
        if (call_) call_->TryCancel();
    }
    void attach(::grpc::ClientContext* call) {
        std::lock_guard lock(mutex_);
        call_ = call;
        if (cancelled_ || superseded_) call->TryCancel();
    }
    // Has to run before the attached context is destroyed.
    void detach() {
        std::lock_guard lock(mutex_);
        call_ = nullptr;
    }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    bool superseded() const {
        std::lock_guard lock(mutex_);
        return superseded_;
    }

private:
    mutable std::mutex mutex_;
    // Both flags can become set; stream() looks at superseded_ first, so such a stream ends
    // silently.
    bool cancelled_ = false;
    bool superseded_ = false;
    ::grpc::ClientContext* call_ = nullptr;
};

// The running streams by id, in shards that each have their own lock, held
// for one map operation at a time.
class StreamCancelRegistry {
public:
    // Stores the signal under the id and hands back the one it replaced.
    std::shared_ptr<CancelSignal> insert(const std::string& id, std::shared_ptr<CancelSignal> signal) {
        // A new id gets an empty slot from operator[], so the exchange returns null and the caller
        // sees that nothing was replaced.
        auto lock = shard(id).lock_ignoring_poison();
        auto& slot = (*lock)[id];
        return std::exchange(slot, std::move(signal));
    }
    std::shared_ptr<CancelSignal> find(const std::string& id) {
        auto lock = shard(id).lock_ignoring_poison();
        auto it = lock->find(id);
        return it == lock->end() ? nullptr : it->second;
    }
    // Removes the id's entry only while it is still own.
    void remove_own(const std::string& id, const CancelSignal* own) {
        // If stream B replaced A under the same id, A still gets here when it ends. The slot holds
        // B's signal by then, and erasing it would make B impossible to cancel.
        auto lock = shard(id).lock_ignoring_poison();
        auto it = lock->find(id);
        if (it != lock->end() && it->second.get() == own) lock->erase(it);
    }
    // Copies the pointers so that the caller can cancel with no shard locked. The shards are read
    // one after another, so a stream that registers meanwhile may be missed.
    std::vector<std::shared_ptr<CancelSignal>> all() {
        std::vector<std::shared_ptr<CancelSignal>> out;
        for (auto& s : shards_) {
            auto lock = s.lock_ignoring_poison();
            for (auto& [id, signal] : *lock) out.push_back(signal);
        }
        return out;
    }

private:
    using Shard = common::Guarded<std::map<std::string, std::shared_ptr<CancelSignal>>>;
    Shard& shard(const std::string& id) { return shards_[std::hash<std::string>{}(id) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

StreamCancelRegistry& stream_cancel() {
    static StreamCancelRegistry registry;
    return registry;
}

// Owns what the worker needs after the starting command has returned; the lambda given to the
// runtime keeps it alive through a shared pointer.
struct StreamTask {
    framework::AppHandle* app = nullptr;
    std::string stream_id;
    std::string data_event, error_event, done_event;
    std::shared_ptr<::grpc::Channel> channel;
    std::string path;
    std::string request;
    RequestMetadata metadata;
    std::shared_ptr<ProtoPool> pool;  // keeps the response type alive
    const pb::Descriptor* response_type = nullptr;
    std::shared_ptr<CancelSignal> signal;

    void run() {
        // The last event goes out before the entry is removed. A cancel in between finds a
        // detached signal and only sets its flag.
        finish(stream());
        stream_cancel().remove_own(stream_id, signal.get());
    }

    // The last event: done, an error text, or nothing when replaced.
    struct Ending {
        // An Ending without an error means done; a missing Ending means the stream was replaced.
        std::optional<std::string> error;
    };

    // Reads the response stream with the callback API, which tells whether
    // the stream opened (the server sent its headers) before it ended.
    class Reader : public ::grpc::ClientReadReactor<::grpc::ByteBuffer> {
    public:
        Reader(StreamTask& task, ::grpc::ClientContext& ctx) : task_(task), ctx_(ctx) {}
        void start(const ::grpc::internal::RpcMethod& method, const ::grpc::ByteBuffer& request) {
            ::grpc::internal::ClientCallbackReaderFactory<::grpc::ByteBuffer>::Create(task_.channel.get(), method,
                                                                                     &ctx_, &request, this);
            // The first read is queued before StartCall sets the call going. After that, one read
            // is outstanding at a time, because they share buffer_.
            StartRead(&buffer_);
            StartCall();
        }
        void OnReadInitialMetadataDone(bool ok) override { opened_ = ok; }
        void OnReadDone(bool ok) override {
            // A failed read is the end of the messages. No new read is started, and OnDone follows
            // with the status.
            if (!ok) return;
            // Checked before decoding, so a message that arrives after a cancel is not emitted.
            if (task_.signal->superseded() || task_.signal->cancelled()) {
                ctx_.TryCancel();
                return;
            }
            auto text = proto_bytes_to_json(*task_.response_type, BytesCodec::decode(buffer_));
            if (!text) {
                // Kept apart from the status, which after this cancel would no longer show the
                // real cause.
                decode_error_ = "Decode error: " + text.error();
                ctx_.TryCancel();
                return;
            }
            task_.app->emit(task_.data_event, Json(std::move(*text)), framework::EventKind::stream);
            // Started only now because it overwrites buffer_, which the decoding above still
            // needed.
            StartRead(&buffer_);
        }
        void OnDone(const ::grpc::Status& status) override {
            status_ = status;
            // Has to stay last: it wakes wait(), after which stream() reads the fields and
            // destroys the reader.
            done_.set_value();
        }
        // After OnDone no reaction runs any more, so the fields are settled.
        void wait() { done_.get_future().wait(); }
        bool opened() const { return opened_; }
        const std::optional<std::string>& decode_error() const { return decode_error_; }
        const ::grpc::Status& status() const { return status_; }

    private:
        StreamTask& task_;
        ::grpc::ClientContext& ctx_;
        ::grpc::ByteBuffer buffer_;
        std::atomic<bool> opened_{false};
        std::optional<std::string> decode_error_;
        ::grpc::Status status_;
        std::promise<void> done_;
    };

    std::optional<Ending> stream() {
        // Passing false asks for the state without starting a connection. An idle or connecting
        // channel goes on, and the call itself then connects.
        const auto state = channel->GetState(false);
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
            return Ending{"gRPC channel not ready"};
        ::grpc::ClientContext ctx;
        for (const auto& [name, value] : metadata) ctx.AddMetadata(name, value);
        // Attached before the call starts, so a cancel that came while the task was queued still
        // takes effect.
        signal->attach(&ctx);
        const ::grpc::internal::RpcMethod method(path.c_str(), ::grpc::internal::RpcMethod::SERVER_STREAMING);
        const ::grpc::ByteBuffer encoded = BytesCodec::encode(request);
        Reader reader(*this, ctx);
        reader.start(method, encoded);
        reader.wait();
        signal->detach();
        // The order of these checks matters. A replaced stream shares its event names with its
        // successor, so it must not emit anything. A decode error comes next because it cancelled
        // the call itself and would otherwise be reported as a cancelled status.
        if (signal->superseded()) return std::nullopt;
        if (reader.decode_error()) return Ending{reader.decode_error()};
        // A stream cancelled by the user ends with the done event, like one that ran to its end.
        if (signal->cancelled() || reader.status().ok()) return Ending{};
        // Headers then a failing status is a failure inside the stream; a
        // call refused before it opened fails as a whole.
        return Ending{(reader.opened() ? "Stream error " : "gRPC ") + status_text(reader.status())};
    }

    void finish(const std::optional<Ending>& ending) {
        if (!ending) return;
        if (ending->error) app->emit(error_event, Json(*ending->error));
        else app->emit(done_event, Json(nullptr));
    }
};

}  // namespace

// Failures up to the registration are returned to the caller; later ones arrive as error events.
// The null returned on success only means that the stream was handed to the worker.
Result<Json> call_grpc_server_stream(framework::AppHandle* app, std::string address, std::string service,
                                     std::string method, std::string request_json, std::vector<MetadataPair> metadata,
                                     bool use_tls, std::string stream_id, std::optional<common::LocalPath> proto_path) {
    const GrpcDeadlines deadlines;
    auto pool = pool_for_call(proto_path, address, service, use_tls, deadlines,
                              fs_guard::app_owned_roots(app->paths().owned_folders()));
    if (!pool) return std::unexpected(pool.error());
    // Shared because the descriptors found below point into this pool and are still used after
    // this function returns.
    auto shared_pool = std::make_shared<ProtoPool>(std::move(*pool));
    const auto* svc = shared_pool->pool().FindServiceByName(service);
    if (!svc) return std::unexpected("Service '" + service + "' not found");
    const pb::MethodDescriptor* found = nullptr;
    for (int i = 0; i < svc->method_count() && !found; ++i)
        if (svc->method(i)->name() == method) found = svc->method(i);
    if (!found) return std::unexpected("Method '" + method + "' not found in '" + service + "'");
    auto request = json_to_proto_bytes(*found->input_type(), request_json);
    if (!request) return std::unexpected(request.error());
    auto path = method_path(service, method);
    if (!path) return std::unexpected(path.error());
    auto channel = build_channel(address, use_tls, deadlines);
    if (!channel) return std::unexpected(channel.error());
    // Checked before the stream registers, so a refusal leaves a running
    // stream under the same id untouched.
    auto request_metadata = build_metadata_map(std::move(metadata));
    if (!request_metadata) return std::unexpected(request_metadata.error());

    auto task = std::make_shared<StreamTask>();
    task->app = app;
    task->stream_id = stream_id;
    // For the id "s1" the events are "grpc-stream-s1" for data, then "grpc-stream-s1-done" or
    // "grpc-stream-s1-error".
    task->done_event = "grpc-stream-" + stream_id + "-done";
    task->error_event = "grpc-stream-" + stream_id + "-error";
    task->data_event = "grpc-stream-" + stream_id;
    task->channel = std::move(*channel);
    task->path = std::move(*path);
    task->request = std::move(*request);
    task->metadata = std::move(*request_metadata);
    task->response_type = found->output_type();
    // Moving the shared pointer leaves the pool where it is, so response_type stays valid.
    task->pool = std::move(shared_pool);
    task->signal = std::make_shared<CancelSignal>();
    // The new signal is in place before the old one is cancelled, so a cancel by id in between
    // reaches the new stream.
    if (auto older = stream_cancel().insert(stream_id, task->signal)) {
        log()->info("stream {} replaced by a newer stream under its id", stream_id);
        older->cancel(true);
    }
    // run() blocks until the stream ends, so it needs a worker that may block.
    app->runtime().spawn_blocking([task] { task->run(); });
    return Json(nullptr);
}

// An id with no running stream is ignored.
void cancel_grpc_stream(std::string stream_id) {
    if (auto signal = stream_cancel().find(stream_id)) signal->cancel(false);
}

// Cancels silently, so these streams end without a done or error event.
void cancel_all_streams() {
    for (auto& signal : stream_cancel().all()) signal->cancel(true);
}

}  // namespace quorvy::grpc

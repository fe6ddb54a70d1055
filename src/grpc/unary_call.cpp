/*
 * Makes a single-answer gRPC call and returns the answer as JSON with its trailers, status and
 * duration. call_grpc_unary finds the method in a descriptor pool, turns the JSON request into
 * protobuf bytes and passes them to unary_call, which sends them under a deadline and knows
 * nothing of the message types. The answer's bytes are then turned back into JSON with the same
 * pool, which has to live until that is done.
 */
#include "common/local_path.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "grpc/client.hpp"

namespace quorvy::grpc {
namespace {

// The references point into memory owned by the client context and need not end in a null byte, so
// they are copied by length. A name sent several times keeps all its values.
void append_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& from,
                     std::vector<std::pair<std::string, std::string>>& to) {
    for (const auto& [name, value] : from) to.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

}  // namespace

Result<UnaryResponse> unary_call(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path,
                                 const std::string& request, const RequestMetadata& metadata,
                                 std::chrono::nanoseconds limit) {
    return with_deadline<UnaryResponse>(limit, "The gRPC call", [&](Deadline& deadline) -> Result<UnaryResponse> {
        ::grpc::ClientContext ctx;
        // Metadata has to be on the context before the call is created, which is when it is sent.
        for (const auto& [name, value] : metadata) ctx.AddMetadata(name, value);
        deadline.watch(&ctx);
        // The reading side of a stream, so that response messages after the
        // first are read and dropped instead of failing the call.
        const ::grpc::internal::RpcMethod method(path.c_str(), ::grpc::internal::RpcMethod::SERVER_STREAMING);
        std::unique_ptr<::grpc::ClientReader<::grpc::ByteBuffer>> reader(
            ::grpc::internal::ClientReaderFactory<::grpc::ByteBuffer>::Create(channel.get(), method, &ctx,
                                                                              BytesCodec::encode(request)));
        std::optional<std::string> first;
        ::grpc::ByteBuffer buffer;
        // Reads until the stream ends even after the first message, because Finish would otherwise
        // wait on messages nobody has read.
        while (reader->Read(&buffer))
            if (!first) first = BytesCodec::decode(buffer);
        auto status = reader->Finish();
        // Runs before the error returns below, so no path leaves the deadline with a pointer to a
        // dead context.
        deadline.unwatch();
        // As a stream, a call with no message at all may end with OK. It is turned into an error
        // here, which also makes the dereference of first below valid.
        if (status.ok() && !first) status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing response message.");
        if (!status.ok()) return std::unexpected("gRPC " + status_text(status));
        UnaryResponse out;
        out.message = std::move(*first);
        // Headers come first and trailers after them in the one list.
        append_metadata(ctx.GetServerInitialMetadata(), out.metadata);
        append_metadata(ctx.GetServerTrailingMetadata(), out.metadata);
        // The library keeps the status to itself; the server sent it as "grpc-status".
        out.metadata.emplace_back("grpc-status", "0");
        return out;
    });
}

Result<Json> call_grpc_unary(framework::AppHandle* app, std::string address, std::string service, std::string method, std::string request_json,
                             std::vector<MetadataPair> metadata, bool use_tls, std::optional<common::LocalPath> proto_path) {
    const GrpcDeadlines deadlines;
    // Taken before the pool is built, so duration_ms covers reading the proto or asking by
    // reflection, connecting and the call, but not turning the answer into JSON.
    const auto started = Clock::now();
    auto pool = pool_for_call(proto_path, address, service, use_tls, deadlines,
                              fs_guard::app_owned_roots(app->paths().owned_folders()));
    if (!pool) return std::unexpected(pool.error());
    const auto* svc = pool->pool().FindServiceByName(service);
    if (!svc) return std::unexpected("Service '" + service + "' not found in the service definition");
    const pb::MethodDescriptor* found = nullptr;
    // Method names are compared exactly, including case.
    for (int i = 0; i < svc->method_count() && !found; ++i)
        if (svc->method(i)->name() == method) found = svc->method(i);
    if (!found) return std::unexpected("Method '" + method + "' not found in service '" + service + "'");
    auto request = json_to_proto_bytes(*found->input_type(), request_json);
    if (!request) return std::unexpected(request.error());
    // A reference into pool, valid only while that local is alive.
    const pb::Descriptor& response_type = *found->output_type();
    auto path = method_path(service, method);
    if (!path) return std::unexpected(path.error());
    auto channel = build_channel(address, use_tls, deadlines);
    if (!channel) return std::unexpected(channel.error());
    auto request_metadata = build_metadata_map(std::move(metadata));
    if (!request_metadata) return std::unexpected(request_metadata.error());

    auto response = unary_call(*channel, *path, *request, *request_metadata, deadlines.call);
    if (!response) return std::unexpected(response.error());
    // Fractions are cut off: 12.9 ms is reported as 12.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    Json trailers = response_trailers(response->metadata);
    // Read before trailers is moved into the result.
    const int status = grpc_status_of(trailers);
    auto message_json = proto_bytes_to_json(response_type, response->message);
    if (!message_json) return std::unexpected(message_json.error());
    return Json{{"message_json", std::move(*message_json)},
                {"trailers", std::move(trailers)},
                {"grpc_status", status},
                {"duration_ms", static_cast<std::uint64_t>(elapsed.count())}};
}

}  // namespace quorvy::grpc

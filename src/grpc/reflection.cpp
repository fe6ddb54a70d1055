/*
 * Builds a descriptor pool for a gRPC service, either from a .proto path or by asking the server
 * through its reflection service. pool_for_call makes that choice and puts the reflection route
 * under a deadline. reflect_fetch_pool then opens one channel and runs one short stream per
 * question through exchange, adding up the size of the answers across all of them. The descriptor
 * files go into the pool in whatever order their imports allow.
 */
#include "grpc/client.hpp"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace quorvy::grpc {
namespace {

namespace refl = ::grpc::reflection::v1alpha;

constexpr std::string_view kReflectionService = "grpc.reflection.v1alpha.ServerReflection";

// The messages travel as raw byte buffers, so the call needs only this method path and no
// generated stub.
const ::grpc::internal::RpcMethod& reflection_method() {
    static const ::grpc::internal::RpcMethod kMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                                     ::grpc::internal::RpcMethod::BIDI_STREAMING);
    return kMethod;
}

// What one fetch keeps of all its answers: a server's descriptors are a few
// MiB at most.
constexpr std::size_t kMaxReflectedBytes = std::size_t{64} << 20;
// The limit is 64 << 20 = 67108864 bytes; a total of exactly that much still passes.
constexpr std::string_view kTooMuchReflected = "Reflection answers passed 64 MiB";

// An answer that does not parse leaves both fields empty, and the callers then carry on without
// it.
struct Exchange {
    std::optional<refl::ServerReflectionResponse> response;
    std::optional<std::string> error;
};

// One exchange: one request on the stream and its one response, then the
// stream is ended from this side, so a server that streams on sends no more.
// A status that ends the call before the response fails the call.
Exchange exchange(const std::shared_ptr<::grpc::Channel>& channel, const refl::ServerReflectionRequest& request,
                  Deadline* deadline, const std::string& call_failed, std::size_t& kept) {
    Exchange out;
    ::grpc::ClientContext ctx;
    // The deadline holds a pointer to ctx from here until unwatch, which therefore has to run
    // before ctx goes out of scope.
    if (deadline) deadline->watch(&ctx);
    std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>> stream(
        ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(
            channel.get(), reflection_method(), &ctx));
    // The results of the writes are not checked: if the call breaks here, Read returns false and
    // Finish gives the reason.
    stream->Write(BytesCodec::encode(request.SerializeAsString()));
    stream->WritesDone();
    ::grpc::ByteBuffer buffer;
    const bool received = stream->Read(&buffer);
    if (received) {
        // The count goes on from earlier exchanges: after 40 MiB, an answer of 30 MiB makes 70 and
        // fails the fetch. It is taken before parsing, so an answer over the limit is not parsed.
        kept += buffer.Length();
        refl::ServerReflectionResponse response;
        if (kept <= kMaxReflectedBytes && response.ParseFromString(BytesCodec::decode(buffer)))
            out.response = std::move(response);
        buffer.Clear();
        ctx.TryCancel();
    }
    // After the TryCancel above the status may well be a cancellation, so it is used only when no
    // response came.
    const auto status = stream->Finish();
    if (deadline) deadline->unwatch();
    if (kept > kMaxReflectedBytes) out.error = std::string(kTooMuchReflected);
    else if (!received) out.error = call_failed + status_text(status);
    return out;
}

}  // namespace

// Without a service name, the server is first asked for its list and every listed service except
// reflection itself is fetched. The first failed exchange ends the whole fetch.
Result<ProtoPool> reflect_fetch_pool(const std::optional<std::string>& service, std::string_view address,
                                     bool use_tls, const GrpcDeadlines& deadlines, Deadline* outer) {
    auto channel = build_channel(address, use_tls, deadlines, outer);
    if (!channel) return std::unexpected(channel.error());

    std::size_t kept = 0;
    std::vector<std::string> names;
    if (service) {
        names.push_back(*service);
    } else {
        refl::ServerReflectionRequest request;
        request.set_list_services("");
        auto listed = exchange(*channel, request, outer, "Reflection list_services failed: ", kept);
        if (listed.error) return std::unexpected(*listed.error);
        if (listed.response && listed.response->has_list_services_response())
            for (const auto& s : listed.response->list_services_response().service())
                if (s.name() != kReflectionService) names.push_back(s.name());
    }

    // Servers commonly send a file ahead of the files it imports, so a file the
    // pool cannot take yet waits until its imports have arrived.
    ProtoPool pool;
    // Shared by all names, so a file left over from one service can still be added once a later
    // answer brings its import.
    std::vector<std::string> waiting;
    for (const auto& name : names) {
        refl::ServerReflectionRequest request;
        request.set_file_containing_symbol(name);
        auto files = exchange(*channel, request, outer, "Reflection for '" + name + "' failed: ", kept);
        if (files.error) return std::unexpected(*files.error);
        if (files.response && files.response->has_file_descriptor_response())
            for (const auto& bytes : files.response->file_descriptor_response().file_descriptor_proto())
                waiting.push_back(bytes);
        // Passes repeat until one adds nothing. If c imports b and b imports a, and they arrive as
        // c, b, a, the first pass adds a, the second b, the third c, and a fourth finds nothing to
        // do. Files still waiting after the last name are left out of the pool.
        for (bool progress = true; progress;) {
            progress = false;
            std::erase_if(waiting, [&](const std::string& bytes) {
                const bool added = pool.add_serialized_file(bytes);
                progress = progress || added;
                return added;
            });
        }
    }
    return pool;
}

Result<ProtoPool> pool_for_call(const std::optional<std::string>& proto_path, std::string_view address,
                                std::string_view service, bool use_tls, const GrpcDeadlines& deadlines,
                                const std::vector<std::filesystem::path>& roots) {
    // An empty path counts as no path, and reflection is used.
    if (proto_path && !proto_path->empty()) return pool_from_proto(*proto_path, roots);
    const std::optional<std::string> name{std::string(service)};
    return with_deadline<ProtoPool>(deadlines.reflection, "Server reflection", [&](Deadline& deadline) {
        return reflect_fetch_pool(name, address, use_tls, deadlines, &deadline);
    });
}

}  // namespace quorvy::grpc

#include "grpc/client.hpp"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace quorvy::grpc {
namespace {

namespace refl = ::grpc::reflection::v1alpha;

constexpr std::string_view kReflectionService = "grpc.reflection.v1alpha.ServerReflection";

const ::grpc::internal::RpcMethod& reflection_method() {
    static const ::grpc::internal::RpcMethod kMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                                     ::grpc::internal::RpcMethod::BIDI_STREAMING);
    return kMethod;
}

struct Exchange {
    std::vector<refl::ServerReflectionResponse> responses;
    std::optional<std::string> error;
};

// One exchange: one request on the stream, then the stream's end; every
// response up to the status. A status that ends the call before any response
// fails the call; one after responses fails the stream.
Exchange exchange(const std::shared_ptr<::grpc::Channel>& channel, const refl::ServerReflectionRequest& request,
                  Deadline* deadline, const std::string& call_failed) {
    Exchange out;
    ::grpc::ClientContext ctx;
    if (deadline) deadline->watch(&ctx);
    std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>> stream(
        ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(
            channel.get(), reflection_method(), &ctx));
    stream->Write(BytesCodec::encode(request.SerializeAsString()));
    stream->WritesDone();
    ::grpc::ByteBuffer buffer;
    std::size_t received = 0;
    while (stream->Read(&buffer)) {
        ++received;
        refl::ServerReflectionResponse response;
        if (response.ParseFromString(BytesCodec::decode(buffer))) out.responses.push_back(std::move(response));
    }
    const auto status = stream->Finish();
    if (deadline) deadline->unwatch();
    if (!status.ok())
        out.error = (received == 0 ? call_failed : std::string("Reflection stream error: ")) + status_text(status);
    return out;
}

}  // namespace

Result<ProtoPool> reflect_fetch_pool(const std::optional<std::string>& service, std::string_view address,
                                     bool use_tls, const GrpcDeadlines& deadlines, Deadline* outer) {
    auto channel = build_channel(address, use_tls, deadlines, outer);
    if (!channel) return std::unexpected(channel.error());

    std::vector<std::string> names;
    if (service) {
        names.push_back(*service);
    } else {
        refl::ServerReflectionRequest request;
        request.set_list_services("");
        auto listed = exchange(*channel, request, outer, "Reflection list_services failed: ");
        if (listed.error) return std::unexpected(*listed.error);
        for (const auto& response : listed.responses) {
            if (!response.has_list_services_response()) continue;
            for (const auto& s : response.list_services_response().service())
                if (s.name() != kReflectionService) names.push_back(s.name());
        }
    }

    // Servers commonly send a file ahead of the files it imports, so a file the
    // pool cannot take yet waits until its imports have arrived.
    ProtoPool pool;
    std::vector<std::string> waiting;
    for (const auto& name : names) {
        refl::ServerReflectionRequest request;
        request.set_file_containing_symbol(name);
        auto files = exchange(*channel, request, outer, "Reflection for '" + name + "' failed: ");
        if (files.error) return std::unexpected(*files.error);
        for (const auto& response : files.responses) {
            if (!response.has_file_descriptor_response()) continue;
            for (const auto& bytes : response.file_descriptor_response().file_descriptor_proto())
                waiting.push_back(bytes);
        }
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
    if (proto_path && !proto_path->empty()) return pool_from_proto(*proto_path, roots);
    const std::optional<std::string> name{std::string(service)};
    return with_deadline<ProtoPool>(deadlines.reflection, "Server reflection", [&](Deadline& deadline) {
        return reflect_fetch_pool(name, address, use_tls, deadlines, &deadline);
    });
}

}  // namespace quorvy::grpc

/*
 * Connects the gRPC operations to the command table and holds the two that only describe an
 * interface. Both build a ProtoPool, one from a .proto file and the other over server reflection,
 * and pool_to_descriptor turns either into JSON of the same shape. The FromJson specialization
 * lets metadata arguments be read from JSON. Failures travel back as text in the Result.
 */
#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "grpc/client.hpp"

namespace quorvy::common {

// A metadata pair travels as an array of exactly two strings.
template <>
struct FromJson<grpc::MetadataPair> {
    static constexpr std::string_view expecting = "a tuple of size 2";
    static Result<grpc::MetadataPair> read(const Json& v) {
        // The length is settled before v[0] and v[1] are touched: ["x-id"] ends with "invalid
        // length 1, expected a tuple of size 2".
        if (!v.is_array()) return std::unexpected(invalid_type(v, expecting));
        if (v.size() != 2)
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2");
        auto name = FromJson<std::string>::read(v[0]);
        if (!name) return std::unexpected(name.error());
        auto value = FromJson<std::string>::read(v[1]);
        if (!value) return std::unexpected(value.error());
        return grpc::MetadataPair{std::move(*name), std::move(*value)};
    }
};

}  // namespace quorvy::common

namespace quorvy::grpc {

Result<Json> load_proto_file(framework::AppHandle* app, common::LocalPath proto_path) {
    // app must point to a live handle. Its owned folders are the roots that the path guard refuses
    // to read from.
    auto pool = pool_from_proto(proto_path, fs_guard::app_owned_roots(app->paths().owned_folders()));
    if (!pool) return std::unexpected(pool.error());
    return pool_to_descriptor(*pool);
}

Result<Json> reflect_grpc_server(std::string address, bool use_tls) {
    const GrpcDeadlines deadlines;
    // One 20 second limit spans the whole exchange, and the fetch receives that same deadline
    // along with the separate connect limit.
    auto pool = with_deadline<ProtoPool>(deadlines.reflection, "Server reflection", [&](Deadline& deadline) {
        return reflect_fetch_pool(std::nullopt, address, use_tls, deadlines, &deadline);
    });
    if (!pool) return std::unexpected(pool.error());
    return pool_to_descriptor(*pool);
}

void register_commands(command::CommandTable& table) {
    // The argument names stand in the order of the function's parameters, here and in each binding
    // below, so a change to a signature needs the same change in its list.
    table.bind_fn("load_proto_file", &load_proto_file, {"app", "protoPath"});
    table.bind_fn("reflect_grpc_server", &reflect_grpc_server, {"address", "useTls"});
    table.bind_fn("call_grpc_unary", &call_grpc_unary,
                  {"app", "address", "service", "method", "requestJson", "metadata", "useTls", "protoPath"});
    table.bind_fn("call_grpc_server_stream", &call_grpc_server_stream,
                  {"app", "address", "service", "method", "requestJson", "metadata", "useTls", "streamId", "protoPath"});
    table.bind_fn("cancel_grpc_stream", &cancel_grpc_stream, {"streamId"});
}

}  // namespace quorvy::grpc

#pragma once
// The gRPC client of the front end: service descriptions from .proto files or
// server reflection, unary calls and server-streaming calls whose messages
// travel as JSON text. Nothing is cached between commands: each one builds its
// own description and channel and drops them when it ends.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/local_path.hpp"

namespace quorvy::framework {
class AppHandle;
}  // namespace quorvy::framework

namespace quorvy::command {
class CommandTable;
}  // namespace quorvy::command

namespace quorvy::grpc {

using Json = common::json::Json;
template <class T>
using Result = std::expected<T, std::string>;

// The fixed time limits of every operation that talks to a server.
struct GrpcDeadlines {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};     // one channel's connection
    std::chrono::milliseconds reflection{std::chrono::seconds(20)};  // one whole reflection exchange
    std::chrono::milliseconds call{std::chrono::seconds(60)};        // one unary call
};

// One request metadata entry as the front end sends it: name, then value.
struct MetadataPair {
    std::string name;
    std::string value;
};

// "{label} timed out after {seconds} s", the seconds in their shortest form.
std::string timed_out_text(std::string_view label, std::chrono::nanoseconds limit);

// The services and request/response message schemas of a compiled .proto file
// (with its imports) or of a server's reflection service, as `ProtoDescriptor`.
Result<Json> load_proto_file(framework::AppHandle* app, common::LocalPath proto_path);
Result<Json> reflect_grpc_server(std::string address, bool use_tls);

// One request message in, the first response message, the merged response
// metadata, the status and the duration out (`GrpcResponse`).
Result<Json> call_grpc_unary(framework::AppHandle* app, std::string address, std::string service, std::string method, std::string request_json,
                             std::vector<MetadataPair> metadata, bool use_tls, std::optional<common::LocalPath> proto_path);

// Starts a server-streaming call whose messages arrive as
// "grpc-stream-{streamId}" events, ending with one "-done" or "-error" event;
// answers null once the stream runs. A running stream under the same id is
// cancelled silently.
Result<Json> call_grpc_server_stream(framework::AppHandle* app, std::string address, std::string service,
                                     std::string method, std::string request_json, std::vector<MetadataPair> metadata,
                                     bool use_tls, std::string stream_id, std::optional<common::LocalPath> proto_path);

// Asks the stream under the id to stop; it then sends its done event. Without
// a stream under the id nothing happens.
void cancel_grpc_stream(std::string stream_id);

// Cancels every running stream silently (at exit, so no stream task holds up
// the runtime's shutdown).
void cancel_all_streams();

// Binds the gRPC commands.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::grpc

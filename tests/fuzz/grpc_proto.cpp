// .proto text as a user's file and JSON request text: the input up to its
// first NUL byte is compiled as a .proto file (with the embedded well-known
// types), the rest is read as a JSON message of every message type the file
// or a fixed description declares, and whatever encodes must decode again.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "grpc/client.hpp"

namespace g = quorvy::grpc;

namespace {

constexpr const char* kFixed = R"(syntax = "proto3";
package f;
import "google/protobuf/any.proto";
import "google/protobuf/struct.proto";
import "google/protobuf/timestamp.proto";
import "google/protobuf/duration.proto";
import "google/protobuf/wrappers.proto";
import "google/protobuf/field_mask.proto";
enum E { Z = 0; A = 1; }
message M {
  int64 i = 1; uint64 u = 2; sint32 s = 3; double d = 4; float f = 5; bool b = 6; string t = 7; bytes y = 8;
  E e = 9; repeated M kids = 10; map<string, M> named = 11; map<int32, string> ints = 12;
  google.protobuf.Any any = 13; google.protobuf.Struct st = 14; google.protobuf.Value v = 15;
  google.protobuf.Timestamp ts = 16; google.protobuf.Duration du = 17; google.protobuf.Int64Value w = 18;
  google.protobuf.FieldMask fm = 19; oneof o { string ot = 20; M om = 21; }
}
service S { rpc Call(M) returns (M); }
)";

struct Files {
    std::filesystem::path dir;
    g::ProtoPool fixed;
    Files() {
        char tmpl[] = "/tmp/quorvy-fuzz-proto-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ofstream(dir / "fixed.proto") << kFixed;
        auto pool = g::pool_from_proto((dir / "fixed.proto").string(), {});
        if (!pool) std::abort();
        fixed = std::move(*pool);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void round_trip(const g::pb::Descriptor& type, std::string_view json) {
    auto bytes = g::json_to_proto_bytes(type, json);
    if (bytes) {
        auto text = g::proto_bytes_to_json(type, *bytes);
        // What was read from JSON writes back, except Any with an unknown type.
        if (text) {
            if (!g::json_to_proto_bytes(type, *text)) std::abort();
        }
    }
    (void)g::proto_bytes_to_json(type, json);
}

void messages_of(const g::pb::FileDescriptor& file, std::string_view json) {
    for (int i = 0; i < file.message_type_count() && i < 8; ++i) round_trip(*file.message_type(i), json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Files files;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view proto = input.substr(0, nul);
    const std::string_view json = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

    const auto path = files.dir / "input.proto";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(proto.data(), static_cast<std::streamsize>(proto.size()));
    }
    auto pool = g::pool_from_proto(path.string(), {});
    if (pool) {
        (void)g::pool_to_descriptor(*pool);
        if (!pool->files().empty()) messages_of(*pool->files().back(), json);
    } else if (pool.error().rfind("Failed to compile .proto file: ", 0) != 0) {
        std::abort();
    }
    messages_of(*files.fixed.files().back(), json);
    return 0;
}

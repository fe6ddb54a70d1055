#pragma once
// The module's internal operations over gRPC and protobuf. Their headers are
// heavy, so only the module's own files and its tests include this one.
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "grpc/grpc.hpp"

namespace quorvy::grpc {

namespace pb = ::google::protobuf;
using Clock = std::chrono::steady_clock;

// ---- channels and deadlines ---------------------------------------------------

// The address with "http://" or "https://" put in front unless it already
// starts with one of them (exact, case-sensitive).
std::string normalise_address(std::string_view address, bool use_tls);

struct Endpoint {
    bool https = false;
    std::string host;  // as written; IPv6 literals keep their brackets
    int port = 0;
    std::string target;  // the gRPC target naming host and port
};

// Parses a normalised address as an http or https URI.
Result<Endpoint> parse_endpoint(std::string_view uri);

// A time limit that cancels the calls it watches once it expires. The watch
// is local: no time-out travels to the server.
class Deadline {
public:
    explicit Deadline(std::chrono::nanoseconds limit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool expired() const;
    // The expiry instant, or nullopt when the limit overflows the clock.
    std::optional<Clock::time_point> at() const { return at_; }
    // Cancels the call at once when already expired, else on expiry, until unwatched.
    void watch(::grpc::ClientContext* call);
    void unwatch();

private:
    std::optional<Clock::time_point> at_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    bool expired_ = false;
    ::grpc::ClientContext* watched_ = nullptr;
    std::jthread timer_;
};

// Runs step against a timer: the step's own result when it ends first (success
// or error alike), the time-out text when the limit expired and the step did
// not succeed.
template <class T>
Result<T> with_deadline(std::chrono::nanoseconds limit, std::string_view label,
                        const std::function<Result<T>(Deadline&)>& step) {
    Deadline deadline(limit);
    auto result = step(deadline);
    if (!result && deadline.expired()) return std::unexpected(timed_out_text(label, limit));
    return result;
}

// Builds a channel for the address and connects it at once, within the
// connect limit (and within outer, when that expires sooner).
Result<std::shared_ptr<::grpc::Channel>> build_channel(std::string_view address, bool use_tls,
                                                       const GrpcDeadlines& deadlines,
                                                       Deadline* outer = nullptr);

// ---- service descriptions --------------------------------------------------------

inline constexpr std::size_t kMaxImportDepth = 64;
inline constexpr std::size_t kMaxProtoNesting = 64;
inline constexpr std::string_view kImportsTooDeep = "the chain of imports is deeper than 64 files";
inline constexpr std::string_view kNestingTooDeep = "declarations or option values nest deeper than 64 levels";

// What a look over a file's text finds before it is parsed: the names it
// imports (escapes read) and the deepest nesting of its brackets, comments and
// literals left out.
struct ProtoScan {
    std::vector<std::string> imports;
    std::size_t deepest = 0;
};
ProtoScan scan_proto(std::string_view text);

// A descriptor pool with the files in the order they were added to it.
class ProtoPool {
public:
    ProtoPool();
    ~ProtoPool();
    ProtoPool(ProtoPool&&) noexcept;
    ProtoPool& operator=(ProtoPool&&) noexcept;

    const pb::DescriptorPool& pool() const { return *pool_; }
    const std::vector<const pb::FileDescriptor*>& files() const { return files_; }

    // Adds a serialised file on its own; false when it does not decode or the
    // pool refuses it (an import not yet in the pool, or a different file
    // under a name already there).
    bool add_serialized_file(std::string_view bytes);

private:
    friend Result<ProtoPool> pool_from_proto(const std::string& path, const std::vector<std::filesystem::path>& roots);
    struct Compiler;
    std::unique_ptr<Compiler> compiler_;  // owns the pool of a compiled file
    std::unique_ptr<pb::DescriptorPool> owned_;
    const pb::DescriptorPool* pool_ = nullptr;
    std::vector<const pb::FileDescriptor*> files_;
};

// Compiles the file and its imports; imports resolve from the file's folder,
// then from the embedded well-known types. Files on disk are read through the
// path guard: one inside the roots fails with its "app_owned: ..." text.
// Each file is scanned before the compiler sees it: a chain of imports deeper
// than kMaxImportDepth, or brackets nested deeper than kMaxProtoNesting, is
// refused with kImportsTooDeep or kNestingTooDeep after the file's name.
Result<ProtoPool> pool_from_proto(const std::string& path, const std::vector<std::filesystem::path>& roots);

// Asks the server's reflection service for its services (or just the one
// named) and the files that define them.
Result<ProtoPool> reflect_fetch_pool(const std::optional<std::string>& service, std::string_view address,
                                     bool use_tls, const GrpcDeadlines& deadlines, Deadline* outer = nullptr);

// The pool for a call: the .proto file when one is named, else reflection for
// the call's service within the reflection limit.
Result<ProtoPool> pool_for_call(const std::optional<std::string>& proto_path, std::string_view address,
                                std::string_view service, bool use_tls, const GrpcDeadlines& deadlines,
                                const std::vector<std::filesystem::path>& roots);

// The `ProtoDescriptor` summary of the pool.
Json pool_to_descriptor(const ProtoPool& pool);

// ---- messages and metadata ------------------------------------------------------

// Request JSON (the first complete JSON value of the text) to message bytes.
Result<std::string> json_to_proto_bytes(const pb::Descriptor& type, std::string_view json_text);
// Message bytes to compact JSON text.
Result<std::string> proto_bytes_to_json(const pb::Descriptor& type, std::string_view bytes);

// Request metadata in the order names first appeared; one value per name.
using RequestMetadata = std::vector<std::pair<std::string, std::string>>;
Result<RequestMetadata> build_metadata_map(std::vector<MetadataPair> pairs);

// Message bytes framed and unframed by the client unchanged.
struct BytesCodec {
    static ::grpc::ByteBuffer encode(std::string_view bytes);
    static std::string decode(const ::grpc::ByteBuffer& buffer);
};

// "{NAME} ({code}): {message}", a code outside 0 to 16 counting as UNKNOWN.
std::string status_text(int code, std::string_view message);
inline std::string status_text(const ::grpc::Status& status) {
    return status_text(static_cast<int>(status.error_code()), status.error_message());
}

// ---- calls ------------------------------------------------------------------------

// The path of a method, checked as an HTTP request path.
Result<std::string> method_path(std::string_view service, std::string_view method);

struct UnaryResponse {
    std::string message;
    std::vector<std::pair<std::string, std::string>> metadata;  // headers, then trailers
};

// One request, the first response message, under the call limit.
Result<UnaryResponse> unary_call(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path,
                                 const std::string& request, const RequestMetadata& metadata,
                                 std::chrono::nanoseconds limit);

// The GrpcResponse "trailers" object: printable ASCII entries only, skipping
// binary ones; a later value replaces an earlier one.
Json response_trailers(const std::vector<std::pair<std::string, std::string>>& metadata);

// The "grpc-status" member read as a signed 32-bit decimal, else 0.
int grpc_status_of(const Json& trailers);

}  // namespace quorvy::grpc

#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpcpp/impl/client_unary_call.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "fs_guard/fs_guard.hpp"
#include "grpc/client.hpp"

namespace quorvy::grpc {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kConnectLabel = "Connecting to the gRPC server";
// A roots bundle is a few hundred KiB; past this it is not one.
constexpr std::uint64_t kMaxRootsBytes = 16u << 20;

bool host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The library's own log lines go to the program's log instead of stderr.
void route_library_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpr_set_log_function([](gpr_log_func_args* args) {
            static const auto log = common::logger("quorvy::grpc::library");
            const auto level = args->severity == GPR_LOG_SEVERITY_ERROR  ? spdlog::level::warn
                               : args->severity == GPR_LOG_SEVERITY_INFO ? spdlog::level::info
                                                                         : spdlog::level::debug;
            log->log(level, "grpc: {}", args->message);
        });
    });
}

// The operating system's trusted roots: the OpenSSL default bundle, which
// SSL_CERT_FILE overrides as it does for every OpenSSL program.
Result<std::string> system_roots() {
    std::string file;
    if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) file = env;
    else file = X509_get_default_cert_file();
    // Read only when it is a regular file: a FIFO named there holds no call.
    auto pem = fs_guard::read_regular_file(file, kMaxRootsBytes);
    if (!pem && file == X509_get_default_cert_file()) {
        file = "/etc/ssl/certs/ca-certificates.crt";
        pem = fs_guard::read_regular_file(file, kMaxRootsBytes);
    }
    if (!pem) return std::unexpected("TLS could not be set up: no system root certificates at " + file);
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return std::unexpected("TLS could not be set up: no certificate in " + file);
    return std::move(*pem);
}

// The state machine gives no reason for a failure; a call that may not wait
// for the connection does: it fails at once with the last connection error.
// Nothing when the channel connected meanwhile (the call then went out).
std::optional<std::string> connect_failure(const std::shared_ptr<::grpc::Channel>& channel) {
    ::grpc::ClientContext ctx;
    ctx.set_wait_for_ready(false);
    ::grpc::ByteBuffer request = BytesCodec::encode(""), response;
    const ::grpc::internal::RpcMethod probe("/grpc.health.v1.Health/Check", ::grpc::internal::RpcMethod::NORMAL_RPC);
    auto status = ::grpc::internal::BlockingUnaryCall(channel.get(), probe, &ctx, request, &response);
    if (status.error_code() != ::grpc::StatusCode::UNAVAILABLE) return std::nullopt;
    return status.error_message().empty() ? "failed to connect to the gRPC server" : status.error_message();
}

}  // namespace

std::string normalise_address(std::string_view address, bool use_tls) {
    if (address.starts_with(kHttp) || address.starts_with(kHttps)) return std::string(address);
    return std::string(use_tls ? kHttps : kHttp) + std::string(address);
}

Result<Endpoint> parse_endpoint(std::string_view uri) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected("invalid server address '" + std::string(uri) + "': " + std::string(why));
    };
    Endpoint ep;
    std::string_view rest;
    if (uri.starts_with(kHttps)) {
        ep.https = true;
        rest = uri.substr(kHttps.size());
    } else if (uri.starts_with(kHttp)) {
        rest = uri.substr(kHttp.size());
    } else {
        return invalid("the scheme must be http or https");
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty()) return invalid("the host is missing");
    if (authority.find('@') != std::string_view::npos) return invalid("user information is not supported");
    std::string_view port_text;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return invalid("the IPv6 address is not closed with ']'");
        ep.host = std::string(authority.substr(0, close + 1));
        const auto inner = authority.substr(1, close - 1);
        if (inner.empty() || inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return invalid("the IPv6 address is not valid");
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid("unexpected text after the IPv6 address");
            port_text = after.substr(1);
            if (port_text.empty()) return invalid("the port is empty");
        }
    } else {
        const auto colon = authority.rfind(':');
        std::string_view host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return invalid("the port is empty");
        }
        if (host.empty()) return invalid("the host is missing");
        for (char c : host)
            if (!host_char(c)) return invalid("the host holds a character that is not allowed");
        ep.host = std::string(host);
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || p != port_text.data() + port_text.size() || value > 65535)
            return invalid("the port is not a number from 0 to 65535");
        ep.port = static_cast<int>(value);
    } else {
        ep.port = ep.https ? 443 : 80;
    }
    // Address literals need no name resolution.
    const std::string port = std::to_string(ep.port);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, ep.host.c_str(), &v4) == 1)
        ep.target = "ipv4:" + ep.host + ":" + port;
    else if (ep.host.front() == '[' && ::inet_pton(AF_INET6, ep.host.substr(1, ep.host.size() - 2).c_str(), &v6) == 1)
        ep.target = "ipv6:" + ep.host + ":" + port;
    else
        ep.target = "dns:///" + ep.host + ":" + port;
    return ep;
}

Result<std::shared_ptr<::grpc::Channel>> build_channel(std::string_view address, bool use_tls,
                                                       const GrpcDeadlines& deadlines, Deadline* outer) {
    route_library_log();
    const std::string uri = normalise_address(address, use_tls);
    auto endpoint = parse_endpoint(uri);
    if (!endpoint) return std::unexpected(endpoint.error());

    std::shared_ptr<::grpc::ChannelCredentials> credentials;
    if (use_tls) {
        auto roots = system_roots();
        if (!roots) return std::unexpected(roots.error());
        ::grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = std::move(*roots);
        if (endpoint->https) credentials = ::grpc::SslCredentials(tls);
    }
    if (endpoint->https && !credentials)
        return std::unexpected("connecting to the https address '" + uri + "' needs TLS, which is off");
    if (!credentials) credentials = ::grpc::InsecureChannelCredentials();

    ::grpc::ChannelArguments args;
    // A channel of its own: no connection is shared with another command's channel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The connect attempt's time-out is the smallest reconnect back-off. It is
    // a second past our own limit, so a silent server always meets ours first.
    const auto attempt_ms = std::min<std::int64_t>(deadlines.connect.count(), INT32_MAX - 1000) + 1000;
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(attempt_ms));
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
    // Answers come uncompressed: the library inflates a message whole before
    // it measures it against the message limit, so no compression is offered
    // and a server compressing anyway is refused at its answer's head.
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1u << GRPC_COMPRESS_NONE);
    auto channel = ::grpc::CreateCustomChannel(endpoint->target, credentials, args);

    std::optional<Clock::time_point> until;
    const auto now = Clock::now();
    if (deadlines.connect <= Clock::time_point::max() - now) until = now + deadlines.connect;
    if (outer && outer->at() && (!until || *outer->at() < *until)) until = outer->at();
    for (auto state = channel->GetState(true); state != GRPC_CHANNEL_READY; state = channel->GetState(true)) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE)
            if (auto failure = connect_failure(channel)) return std::unexpected(std::move(*failure));
        if (state == GRPC_CHANNEL_SHUTDOWN) return std::unexpected("the gRPC channel was shut down");
        // The library waits on the wall clock; the limit is kept on the monotonic one.
        const auto wall = until ? std::chrono::system_clock::now() + (*until - Clock::now())
                                : std::chrono::system_clock::time_point::max();
        if (!channel->WaitForStateChange(state, wall) && until && Clock::now() >= *until) {
            if (outer && outer->expired()) return std::unexpected("the reflection time limit expired");
            return std::unexpected(timed_out_text(kConnectLabel, deadlines.connect));
        }
    }
    return channel;
}

}  // namespace quorvy::grpc

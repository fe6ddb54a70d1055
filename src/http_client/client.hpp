#pragma once
// Client construction and the transfer engine shared by every HTTP feature:
// the settings a request's connection options turn into, the host-pattern
// rule, and a Client that sends one request (following redirects itself) and
// hands the answer's head and body to a sink. libcurl stays in the .cpp files.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client/request_record.hpp"

namespace quorvy::http_request {

inline constexpr std::string_view kUserAgent = "Quorvy/1.1.9";
inline constexpr std::size_t kMaxRequestedUrls = 10;

// Host-pattern rule shared by proxy bypass, certificate choice and redirects.
bool cert_host_matches(std::string_view host, std::string_view pattern);

// A host name that stays on this machine: "localhost" or a name below it, ::1,
// or 127.0.0.0/8 in dotted form; any letter case, IPv6 brackets allowed.
bool is_loopback_host(std::string_view host);

enum class HttpVersionPref { Negotiate, Http1Only, Http2Only };

struct RedirectDecision {
    enum class Kind { Follow, Stop, Fail } kind = Kind::Follow;
    std::string error;  // for Fail
};
// Asked for each redirect with the number of URLs requested so far in the
// chain (the first included) and the URL the redirect leads to.
using RedirectRule = std::function<RedirectDecision(std::size_t urls_requested, const std::string& next_url)>;

// Follow while fewer than 10 URLs were requested; then fail with error_text.
RedirectRule limited_redirects(std::string error_text);
RedirectRule no_redirects();

struct ExplicitProxy {
    std::string url;  // scheme://host:port
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// Parsed TLS material (extra roots, client identity); opaque here.
struct TlsMaterial;

struct ClientSettings {
    std::optional<std::chrono::milliseconds> total_timeout = std::chrono::seconds(30);
    // Limit on establishing the connection alone (none: only the overall limit).
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::string user_agent{kUserAgent};  // empty: no User-Agent header
    bool cookie_store = true;
    enum class ProxyMode { Environment, Explicit, Off } proxy_mode = ProxyMode::Environment;
    ExplicitProxy proxy;
    bool verify_server = true;
    std::shared_ptr<TlsMaterial> tls;  // null: built-in roots, no identity
    RedirectRule redirect_rule = limited_redirects("");
    HttpVersionPref http_version = HttpVersionPref::Negotiate;
    // A PEM file of trust roots used instead of the system's (none: the system's).
    std::optional<std::string> ca_file;
    // TCP keep-alive probes after this much idle time, and between probes.
    std::optional<std::chrono::seconds> tcp_keepalive;
};

// Base values and the request's proxy; the error is the proxy's problem.
std::expected<ClientSettings, std::string> build_client_builder(const std::optional<ProxyConfig>& proxy,
                                                                const std::string& target_host);

// Where the files a TLS configuration names may be read: never inside
// refused (the application's own folders), except inside allowed (the
// account's copies of client certificates).
struct TlsFiles {
    std::vector<std::filesystem::path> refused;
    std::optional<std::filesystem::path> allowed;
};
// The most bytes read of one such file.
inline constexpr std::uint64_t kMaxTlsFileBytes = 1u << 20;
// The whole of one such file: opened through the path guard without blocking,
// never beneath `files.refused` (save the `allowed` folder), a regular file
// only, at most kMaxTlsFileBytes; otherwise a clear error.
std::expected<std::string, std::string> read_tls_file(const std::string& path, const TlsFiles& files);

// Verification, extra roots and the client certificate chosen by host; also
// answers the matched certificate domain. Each file is opened through the path
// guard without blocking (a regular file only) and read within kMaxTlsFileBytes.
std::expected<std::pair<ClientSettings, std::optional<std::string>>, std::string> apply_tls_config(
    ClientSettings settings, const TlsConfig& tls, const std::string& target_host, const TlsFiles& files = {});

// A failed send: its own text and the texts of its underlying causes.
struct SendError {
    std::string message;
    std::vector<std::string> causes;
};

struct OutgoingRequest {
    std::string method;  // upper case
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // none: no body; for HEAD it is never sent
    // Sent instead of `body`, without a copy, when set; the bytes must outlive send().
    std::optional<std::string_view> body_view = std::nullopt;
};

struct ResponseHead {
    std::uint16_t status = 0;
    // Names lower case, in arrival order; values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> content_length;
};

// Receives the final answer. An error from a sink ends the transfer and is
// reported as it stands.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual std::expected<void, std::string> on_head(const ResponseHead& head) = 0;
    virtual std::expected<void, std::string> on_data(std::string_view chunk) = 0;
    // Asked while the transfer waits, also between pieces: a text ends the
    // transfer with that text as the sink's refusal.
    virtual std::optional<std::string> cancelled() const { return std::nullopt; }
};

struct SendFailure {
    enum class Kind {
        Send,  // before the final head arrived (explain with explain_send_error)
        Body,  // while the body was read: the client's own text
        Sink,  // the sink refused: its text as it stands
    } kind = Kind::Send;
    SendError error;
};

// Deadlines checked while a transfer runs; passing one ends it with
// "operation timed out". They are read again at every check, so the sink may
// lift one from the transfer's own thread (a stream that took the body over).
struct Deadlines {
    std::optional<std::chrono::steady_clock::time_point> head;
    std::optional<std::chrono::steady_clock::time_point> body;
};

// Each client has its own libcurl handle, whose connections close with the
// client: no connection passes from one client to another. Clients with
// exactly the same connection settings (trust, identity, proxy, version) share
// TLS sessions and DNS answers; cookies never pass over.
class Client {
public:
    // Fails with the client's text when the settings cannot be used.
    static std::expected<Client, std::string> build(ClientSettings settings);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends the request, following redirects by the settings' rule, and feeds
    // the final answer to the sink. limit bounds the whole send (none: no limit).
    std::expected<ResponseHead, SendFailure> send(OutgoingRequest request, ResponseSink& sink,
                                                  std::optional<std::chrono::milliseconds> limit,
                                                  const Deadlines& deadlines = {});

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Forgets the TLS sessions and DNS answers that finished clients left for
// their successors (the connections closed with their clients).
void drop_idle_connections();

namespace test_hooks {
// Tests only: libcurl connect-to entries ("HOST:PORT:ADDR:PORT") that every
// client built afterwards uses, so a public host name can reach a local server.
void set_connect_to(std::vector<std::string> entries);
// Tests only: a PEM file of trust roots for clients that name none of their own.
void set_default_ca_file(std::optional<std::string> path);
// Tests only: the bundle read as the system's trust roots (none: the one
// libcurl would load).
void set_system_bundle(std::optional<std::string> path);
}  // namespace test_hooks

}  // namespace quorvy::http_request

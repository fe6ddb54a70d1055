#pragma once
// The MCP client: server configurations from the front end, live sessions to
// outside MCP servers keyed by server id, the handshake with its paged tool
// listing, and tool calls. Transports are in stdio/ and http/, messages in rpc/.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/local_path.hpp"
#include "mcp_client/http/http.hpp"
#include "mcp_client/oauth/oauth.hpp"
#include "mcp_client/stdio/stdio.hpp"
#include "vault/secret_reads.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::mcp_client {

using Json = common::json::Json;

// One outside server as the front end describes it; never stored.
struct ServerConfig {
    std::string id;
    std::string name;
    std::string transport;  // "stdio" or "http", case-sensitive
    std::string command;
    std::vector<std::string> args;
    std::optional<common::LocalPath> cwd;
    std::vector<Pair> env;
    std::string url;
    std::vector<Pair> headers;
    std::optional<std::string> connector;
};

inline constexpr std::string_view kUnknownTransport = "unknown transport ";
inline constexpr std::string_view kNoCommand = "Enter the command that starts the server";
inline constexpr std::string_view kNotConnected = "not connected: connect the server in Settings first";
inline constexpr std::string_view kAuthRequired = "auth_required:";
inline constexpr std::string_view kSignInNeeded = "auth_required:This server needs you to sign in.";

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(60);
inline constexpr auto kNotifyTimeout = std::chrono::seconds(15);
inline constexpr auto kToolCallTimeout = std::chrono::seconds(180);
// The time-outs in force: the two above, unless a test shortened them.
std::chrono::milliseconds handshake_timeout();
std::chrono::milliseconds tool_call_timeout();
namespace test_hooks {
void set_request_timeouts(std::chrono::milliseconds handshake, std::chrono::milliseconds tool_call);
}  // namespace test_hooks
inline constexpr std::size_t kMaxListPages = 10;
inline constexpr std::size_t kMaxTools = 100;
inline constexpr std::size_t kMaxDescriptionChars = 1000;
// What the listed tools of one connect may hold together, over all pages:
// each page is within the message budget, and ten of them must not add up
// to ten times it.
inline constexpr common::JsonBudget kToolsBudget{.values = std::size_t{1} << 19,
                                                 .text_bytes = std::size_t{16} << 20};
inline constexpr std::string_view kToolsTooLarge = "the server's tools hold too much: ";

using Transport = std::variant<std::shared_ptr<stdio::StdioConn>, std::shared_ptr<http::HttpConn>>;

// Where a live connection puts a refreshed sign-in.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual std::expected<void, std::string> save(const oauth::Tokens& tokens) = 0;
    virtual void hold(const oauth::Tokens& tokens) = 0;
};

// The vault's store of one slot, valid while the owner is open and no
// sign-out of the pair happened since it was made.
class VaultTokens : public TokenStore {
public:
    VaultTokens(framework::AppHandle& app, std::string slot, std::string server, std::string owner,
                std::uint64_t generation)
        : app_(&app), slot_(std::move(slot)), server_(std::move(server)), owner_(std::move(owner)),
          generation_(generation) {}
    std::expected<void, std::string> save(const oauth::Tokens& tokens) override;
    void hold(const oauth::Tokens& tokens) override;

private:
    bool still_valid();
    framework::AppHandle* app_;
    std::string slot_, server_, owner_;
    std::uint64_t generation_;
};

// The sign-in an HTTP session sends and keeps fresh.
struct Auth {
    Auth(std::string owner, std::unique_ptr<TokenStore> store, oauth::Tokens tokens)
        : owner(std::move(owner)), store(std::move(store)), tokens(std::move(tokens)) {}
    const std::string owner;
    const std::unique_ptr<TokenStore> store;
    oauth::Tokens copy() const {
        std::lock_guard lock(mutex);
        return tokens;
    }
    void replace(oauth::Tokens fresh) {
        std::lock_guard lock(mutex);
        tokens = std::move(fresh);
    }

    mutable std::mutex mutex;
    oauth::Tokens tokens;
    // One refresh in flight: later askers share its outcome.
    std::mutex refresh_mutex;
    std::shared_ptr<std::shared_future<std::expected<void, std::string>>> refreshing;
    std::atomic<int> joined{0};  // askers that shared a refresh in flight
};

// One live connection. Its fields never change after it is made; what changes
// lives behind the locks of its sign-in and transport, and in the counter.
struct Session {
    Session(std::string name, std::string url, std::string slot, std::unique_ptr<Auth> auth, Transport transport)
        : name(std::move(name)), url(std::move(url)), slot(std::move(slot)), auth(std::move(auth)),
          transport(std::move(transport)) {}
    Session(std::string name, std::string url, Transport transport)
        : Session(std::move(name), std::move(url), std::string(), nullptr, std::move(transport)) {}

    const std::string name;
    const std::string url;
    const std::string slot;
    const std::unique_ptr<Auth> auth;
    const Transport transport;
    std::atomic<std::uint64_t> next_id{1};

    // Sends one request and waits for its result within the time-out; keeps
    // an HTTP sign-in fresh before and, once, after a refusal. With `whole`,
    // an HTTP event stream is read within the same time-out, not once more
    // (HttpConn::send).
    std::expected<Json, std::string> call(std::string_view method, const Json& params,
                                          std::chrono::milliseconds timeout, bool whole = false);
    // Sends one notification; over HTTP any success status is enough.
    std::expected<void, std::string> notify(std::string_view method);
    // Ends the program or the posts in progress, for calls still holding the session.
    void close();
    // A new access token for the session's sign-in; "auth_required:" and the
    // reason when it fails.
    std::expected<void, std::string> refresh();
    // The refresh shared with others in flight, the error as the request gave it.
    std::expected<void, std::string> refresh_shared();
    http::HttpConn* http() const;
};

// Refreshes the session's sign-in before it expires, until it is gone or refused.
void keep_fresh(std::weak_ptr<Session> session);
inline constexpr auto kRefreshBackOff = std::chrono::seconds(300);
// The keeper's sleep; tests run it on a virtual clock.
void set_sleeper_for_tests(std::function<bool(std::chrono::seconds)> sleep);

// The handshake's result for the front end: server, protocol, tools.
std::expected<Json, std::string> handshake(Session& session, const std::string& name);
// One listed tool as the front end sees it; nothing for a tool without a string
// name. Its schema is moved into the entry.
std::optional<Json> tool_entry(const std::string& server_name, Json tool);

namespace sessions {
std::shared_ptr<Session> find(const std::string& id);
// Files the session, releasing what it replaces.
void put(const std::string& id, std::shared_ptr<Session> session);
// Removes and releases the entry; no entry is not an error.
void remove(const std::string& id);
std::vector<std::string> ids();
// Releases every session (each stdio program is killed).
void clear();
std::vector<std::pair<std::string, std::shared_ptr<Session>>> snapshot();
// Removes and gives the entries that pass the test.
std::vector<std::shared_ptr<Session>> take_if(const std::function<bool(const std::string&, const Session&)>& test);
}  // namespace sessions

std::vector<std::shared_ptr<Session>> sessions_on(const std::string& slot, const std::string& owner,
                                                  const std::string& server_id);
std::size_t stop_sessions(const std::string& slot, const std::string& owner, const std::string& server_id);

// --- The store of sign-ins ----------------------------------------------------

inline constexpr std::string_view kNamespace = "quorvy.int.mcp-client";
inline constexpr std::string_view kUnlockForSignIn = "Unlock the Vault: this server's sign-in is kept there";
inline constexpr std::string_view kOtherAccount =
    "auth_required:You chose a different Google account than the one Quorvy is signed in to. Sign in again with "
    "that account, or disconnect Google first to switch.";

std::string token_slot(std::string_view server_id, const std::optional<std::string>& connector);
// unset_is_empty: a vault that was never set up reads as no sign-in rather
// than as the unlock error (connect, which would otherwise refuse every server).
std::expected<std::optional<oauth::Tokens>, std::string> load_tokens(framework::AppHandle& app,
                                                                     const std::string& slot,
                                                                     bool unset_is_empty = false);
std::expected<void, std::string> write_tokens(framework::AppHandle& app, const std::string& slot,
                                              const oauth::Tokens& tokens);
using oauth::same_server;
bool url_fits(const std::optional<std::string>& connector, std::string_view signed_address,
              std::string_view asked);
bool tokens_fit(const oauth::Tokens& tokens, std::string_view asked, const std::optional<std::string>& connector);
std::optional<oauth::Tokens> held_for(const std::string& slot, const std::string& owner, std::string_view asked,
                                      const std::optional<std::string>& connector);
std::optional<oauth::Tokens> held_copy(const std::string& slot, const std::string& owner);
bool any_held(const std::string& slot, const std::string& owner);
bool delete_pending(const std::string& slot, const std::string& owner);
void queue_delete(const std::string& slot, const std::string& owner);
void delete_done(const std::string& slot, const std::string& owner);
std::uint64_t sign_out_gen(const std::string& slot, const std::string& owner);
std::uint64_t sign_out_now(const std::string& slot, const std::string& owner);
void begin_sign_in(const std::string& slot, const std::string& owner);
std::expected<void, std::string> merge_refresh(oauth::Tokens& fresh, const std::optional<oauth::Tokens>& previous);
void forget_local(framework::AppHandle& app, const std::string& slot, const std::string& owner);
// Puts a record among the held sign-ins (what a store's hold does once checked).
void hold_entry(const std::string& slot, const std::string& owner, const std::string& server, const oauth::Tokens& t);
void flush_held_tokens_soon(framework::AppHandle& app);
using Writer = std::function<std::expected<void, std::string>(const std::string& slot, const oauth::Tokens&)>;
using Deleter = std::function<std::expected<void, std::string>(const std::string& slot)>;
std::size_t flush_held_with(const std::string& owner, const Writer& write, const Deleter& remove);
void on_owner_changed();
// Forgets every held sign-in, pending deletion and generation (tests).
void reset_store_for_tests();

// --- Google connectors --------------------------------------------------------

namespace google_gate {
extern std::atomic<bool> ALLOWED;
bool is_google(const std::optional<std::string>& connector, std::string_view address);
bool session_is_google(const Session& session);
std::size_t stop_google_sessions();
}  // namespace google_gate
inline constexpr std::string_view kGoogleOff = "Google integrations are not enabled for this account.";

// --- Sign-in commands, passthrough, account -----------------------------------

std::expected<Json, std::string> mcp_client_sign_in(framework::AppHandle& app, ServerConfig config,
                                                    std::vector<std::string> also);
std::expected<Json, std::string> mcp_client_sign_out(framework::AppHandle& app, std::string server_id,
                                                     std::optional<std::string> connector);
bool mcp_client_signed_in(framework::AppHandle& app, std::string server_id, std::optional<std::string> connector);
Json mcp_client_google_gate(framework::AppHandle& app, bool allowed, bool forget,
                            std::vector<std::string> server_ids);
std::expected<Json, std::string> mcp_client_account(framework::AppHandle& app, std::optional<std::string> connector);
// The browser opener of the sign-in command; tests may replace it.
void set_opener_for_tests(oauth::Opener opener);



// Turns configured pairs into name and value pairs (the vault's resolution in
// the application; tests may give their own).
using PairResolver = std::function<std::expected<Resolved, std::string>(const std::vector<Pair>&)>;

// Starts the transport, runs the handshake and files the session under
// config.id; the previous session of that id is removed first, whatever happens.
std::expected<Json, std::string> connect(ServerConfig config, const PairResolver& resolve);
// The same with the application's sign-ins (none when app is null).
std::expected<Json, std::string> connect_with(framework::AppHandle* app, ServerConfig config,
                                              const PairResolver& resolve);
std::expected<Json, std::string> mcp_client_connect(framework::AppHandle& app, ServerConfig config);

// tools/call on a connected server; the result is handed back unchanged.
std::expected<Json, std::string> call_tool(const std::string& server_id, const std::string& tool, Json arguments);

// Stops every session when the application ends, calls in progress included.
void shutdown();

// mcp_client_connect, mcp_client_connected, mcp_client_disconnect, mcp_client_call.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::mcp_client

template <>
struct quorvy::common::FromJson<quorvy::mcp_client::ServerConfig> {
    static constexpr std::string_view expecting = "struct ServerConfig";
    static Result<quorvy::mcp_client::ServerConfig> read(const Json& v);
};

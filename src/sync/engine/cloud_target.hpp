#pragma once
// The client of the account's sync service: one endpoint (personal, vault,
// team or workspace) with its HTTP client, the request addresses and headers,
// the classification of answers into TargetError, the wire op of an outbox
// row, and every JSON shape the service sends, with strict decoders.
// target_error.cpp classifies answers, service_http.cpp sends them on the
// shared HTTP client, wire.cpp decodes them, cloud_target.cpp is the target.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "sync/engine/engine.hpp"

namespace quorvy::sync {

using Json = common::json::Json;

// What an answer of the service may hold once parsed (a pull page, a push
// answer, one bootstrap row): a page of the service's 100 changes with large
// records fits many times over; the 64 MiB an answer may be, as tiny values,
// does not.
inline constexpr common::JsonBudget kAnswerBudget{.values = std::size_t{1} << 20,
                                                  .text_bytes = std::size_t{64} << 20};

// ---- errors ----

struct TargetError {
    enum class Kind { Offline, Auth, Server, Rejected };
    Kind kind = Kind::Server;
    // Offline: the HTTP client's text; Server: the text; Rejected: the message.
    std::string text;
    // Rejected only (403, 404, 413, 422); 0 otherwise.
    std::uint16_t status = 0;

    static TargetError offline(std::string text) { return {Kind::Offline, std::move(text), 0}; }
    static TargetError auth() { return {Kind::Auth, {}, 0}; }
    static TargetError server(std::string text) { return {Kind::Server, std::move(text), 0}; }
    static TargetError rejected(std::uint16_t status, std::string message) {
        return {Kind::Rejected, std::move(message), status};
    }

    bool is_offline() const { return kind == Kind::Offline; }
    bool is_auth() const { return kind == Kind::Auth; }
    bool is_server() const { return kind == Kind::Server; }
    bool is_rejected() const { return kind == Kind::Rejected; }
    const std::string& message() const { return text; }

    // "offline: <text>", "auth_error", "server: <text>", "server: <message>".
    std::string display() const;
    bool operator==(const TargetError&) const = default;
};

template <class T>
using TargetResult = std::expected<T, TargetError>;

// ---- HTTP client ----

struct SyncHttpSettings {
    std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(10);
    std::optional<std::chrono::milliseconds> request_timeout = std::chrono::seconds(120);
    std::optional<std::chrono::seconds> tcp_keepalive = std::chrono::seconds(30);
};

// One request as it goes out: method, full address (query included), headers
// in order, optional body.
struct SyncRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

// One answer: its status and body text (body_error when the body could not be read).
struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> body_error;
};

// The HTTP client of one target. Redirects are never followed (a 3xx answer
// is classified like any other failing status). A stop request on `cancel`
// ends a call in flight as Offline.
class SyncHttpClient {
public:
    SyncHttpSettings settings;
    std::stop_token cancel;

    // Sends the request; the error is the HTTP client's text of why no
    // answer was obtained (also for an address that does not parse, and for
    // a bearer token that would travel over plain http to a non-loopback host).
    std::expected<HttpAnswer, std::string> send(const SyncRequest& request) const;
};

SyncHttpClient sync_http_client();

// Trust roots (a PEM file) that every sync client of the process uses instead
// of the system's; empty restores the system's. For test services with a
// throwaway CA.
void set_sync_ca_file(std::string pem_path);

// ---- wire shapes ----

// One outbox row as the push reads it.
struct Mutation {
    std::optional<std::int64_t> base_version;
    std::string workspace_id;
    std::string entity_type;
    std::string entity_id;
    std::string op;
    Json fields;  // null when the stored text was not JSON
    std::int64_t seq = 0;
    std::int64_t created_at = 0;
};

// One result of a push answer.
struct PushAckWire {
    std::string entity_id;
    std::string status;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
    std::optional<Json> merged_fields;
    std::optional<std::string> error;
    std::optional<std::int64_t> clock_skew_ms;
};

struct PushResponse {
    std::vector<PushAckWire> results;
    std::int64_t max_seq = 0;
    std::optional<bool> atomic_rejected;
};

// One change as the service sends it (pull pages, bootstrap families, area
// pages, broadcasts, the takeover stash).
struct RemoteChange {
    std::string entity_type;
    std::string entity_id;
    bool deleted = false;
    std::int64_t version = 1;
    std::optional<std::int64_t> server_seq;
    std::int64_t updated_at = 0;
    Json data;  // null when absent

    // {entity_type, entity_id, deleted, version, server_seq (null when absent), updated_at, data}
    Json to_json() const;
    bool operator==(const RemoteChange&) const = default;
};

// The decoded pull answer. The team access marks of a page are collected
// from the raw changes by the pull itself and travel beside this value.
struct PullResponse {
    std::vector<RemoteChange> changes;
    std::int64_t max_seq = 0;
    bool has_more = false;
    std::optional<bool> passkey_records;
    std::optional<std::int64_t> access_rev;
};

// Meta answer (vault): `found`, and when found the vault's id, payload text,
// version and order number.
struct MetaAnswer {
    bool found = false;
    std::optional<std::string> vault_id;
    std::optional<std::string> payload;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
};

// Bootstrap answer (workspace). Family rows stay raw: each reads as a
// RemoteChange with read_remote_change. Missing or non-array families give
// no rows; a missing or non-string id/name the empty text; max_seq 0 when
// it is no signed 64-bit integer.
struct BootstrapAnswer {
    std::string workspace_id;
    std::string workspace_name;
    std::int64_t max_seq = 0;
    std::vector<Json> collections, requests, environments, variable_scopes, schema_nodes, extension_documents;
};

// Stale answer (vault): the key epoch and the rows still sealed under older keys.
struct StaleAnswer {
    std::int64_t epoch = 0;
    std::vector<Json> rows;
};

// Access answer (team): the revision (none when missing or no id) and the
// visible area ids (elements without a usable `id` are skipped; a missing or
// non-array `areas` gives none).
struct AccessAnswer {
    std::optional<std::int64_t> access_rev;
    std::vector<std::int64_t> areas;
};

// One area bootstrap page: its rows (raw) and `next` when it is a signed
// 64-bit integer.
struct AreaPage {
    std::vector<Json> extension_documents;
    std::optional<std::int64_t> next;
};

// A JSON integer within signed 64 bits.
std::optional<std::int64_t> fits_i64(const Json& v);

// An id or revision on the wire: a JSON integer within signed 64 bits, or a
// string of an optional sign and decimal digits within signed 64 bits.
std::optional<std::int64_t> wire_id(const Json& v);

// Strict decoders; the error is the decoder's text ("missing field `results`",
// "invalid type: ...").
std::expected<RemoteChange, std::string> read_remote_change(const Json& v);
std::expected<PushAckWire, std::string> read_push_ack(const Json& v);
std::expected<PushResponse, std::string> read_push_response(const Json& v);
std::expected<PullResponse, std::string> read_pull_response(const Json& v);
std::expected<MetaAnswer, std::string> read_meta_answer(const Json& v);
std::expected<BootstrapAnswer, std::string> read_bootstrap_answer(const Json& v);
std::expected<StaleAnswer, std::string> read_stale_answer(const Json& v);
AccessAnswer read_access_answer(const Json& v);
AreaPage read_area_page(const Json& v);

// ---- answers ----

// 401 body -> Server "401: <first 300 chars>" when it holds "\"device_revoked\"", else Auth.
TargetError revoked_or_auth(std::string_view body);
// The first n characters (UTF-8 code points, not bytes) of a text.
std::string first_chars(std::string_view text, std::size_t n);

// An answer as its JSON body, or the classified error.
TargetResult<Json> handle_json(const HttpAnswer& answer);
// The classified error of an answer whose body is read by the caller: its
// status, or a body that could not be read whole.
std::optional<TargetError> answer_failure(const HttpAnswer& answer);
// An answer as a decoded push answer, or the classified error.
TargetResult<PushResponse> handle_push_json(const HttpAnswer& answer);

// Percent-encodes an id for use as one path segment (unreserved characters stay).
std::string path_segment(std::string_view id);

// ---- the target ----

struct CloudTarget {
    engine::AuthCfg auth;
    std::string path_id;        // team id or server workspace id (raw; encoded in addresses)
    std::string workspace_uid;  // workspace targets: cloud_workspace_uid
    SyncHttpClient client;
    bool personal = false;
    bool team = false;
    bool vault = false;

    static CloudTarget new_personal(engine::AuthCfg auth);
    static CloudTarget new_vault(engine::AuthCfg auth);
    static CloudTarget new_team(engine::AuthCfg auth, std::string team_id);
    static CloudTarget new_workspace(engine::AuthCfg auth, std::string server_workspace_id,
                                     std::string workspace_uid);

    // The base URL with every trailing "/" removed.
    std::string base() const;
    // The address of one of the target's sync paths ("push", "pull", ...).
    std::string url(std::string_view path) const;
    // Adds Authorization, X-Client-Id, Accept and (vault) X-Quorvy-Vault-Format.
    void decorate(SyncRequest& request) const;

    // GET base + "/" + path with the query pairs in order (values encoded).
    TargetResult<Json> get_path(std::string_view path,
                                const std::vector<std::pair<std::string, std::string>>& query = {}) const;
    TargetResult<Json> fetch_meta() const;
    TargetResult<Json> pull(std::int64_t since) const;
    TargetResult<Json> bootstrap() const;
    TargetResult<Json> fetch_stale() const;
    TargetResult<PushResponse> push_atomic(const std::vector<Json>& ops, bool atomic) const;
    // Team targets: GET teams/<team>/access, and one area bootstrap page
    // (after, limit 1000); ids are encoded as path segments.
    TargetResult<Json> fetch_access() const;
    TargetResult<Json> fetch_area_page(std::int64_t area_id, std::int64_t after) const;

    Json to_wire_op(const Mutation& m) const;
    std::string ack_entity_id(std::string_view result_entity_id, const std::vector<Mutation>& batch) const;

    // Builds, decorates and sends one request; no answer gives Offline.
    TargetResult<HttpAnswer> send(std::string method, std::string url, std::optional<std::string> body) const;
};

}  // namespace quorvy::sync

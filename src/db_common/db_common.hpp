#pragma once
// What the SQL clients of every engine share: the pool key, the settings
// record of a server connection, the pool registries' replace and remove
// steps, and the stop command that asks the server first.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/local_path.hpp"
#include "common/secret.hpp"
#include "db_common/cancel.hpp"
#include "db_common/sharded_map.hpp"
#include "db_common/tls_copies.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::db_common {

using Json = common::json::Json;

// The extension id, ":", the connection id, both as sent.
std::string pool_key(std::string_view extension_id, std::string_view conn_id);

// The settings of a PostgreSQL or MySQL connection as the front end sends them.
struct ServerConfig {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    common::SecretBytes password;  // empty: none is handed to the driver
    std::optional<std::string> database;
    std::optional<std::string> ssl_mode;
    std::optional<common::LocalPath> ssl_root_cert;
    std::optional<common::LocalPath> ssl_client_cert;
    std::optional<common::LocalPath> ssl_client_key;
    // Not sent: where the TLS files may not lie and where their copies go.
    TlsFileSource tls_files;
};

// Reads the record with the shared JSON reader's texts; `type_name` names it in
// the not-an-object error ("struct PostgresConfig").
std::expected<ServerConfig, std::string> read_server_config(const Json& value, std::uint16_t default_port,
                                                            std::string_view type_name);
// The same from stored JSON text, which also refuses a key given twice.
std::expected<ServerConfig, std::string> read_server_config_text(std::string_view text, std::uint16_t default_port,
                                                                 std::string_view type_name);

// One statement of a batch and the values bound to its placeholders.
struct BatchStatement {
    std::string sql;
    std::vector<Json> params;  // left out: none; null is refused
};
std::expected<BatchStatement, std::string> read_batch_statement(const Json& value);
// A batch's failure at 0-based `index`: "statement 3: <error>".
std::string batch_failure(std::size_t index, std::string_view error);

// The TLS mode text as it is compared: trimmed, ASCII letters lowered.
std::string clean_ssl_mode(std::string_view text);
// "Unknown TLS mode \"x\". Use ..." with the engine's list sentence.
std::string unknown_ssl_mode(std::string_view cleaned, std::string_view choices);

// The toolkit's connect error, with the self-signed certificate explanation
// appended when the TLS layer refused a CA used as the server's certificate.
std::string explain_tls_error(std::string error);

// Replaces the pool under `key`: the earlier one is taken out and retired
// (its statements cancelled on the server, then closed) before the new one goes in.
template <class P>
void install_pool(ShardedMap<P>& pools, const std::string& key, P fresh, const std::function<void(P&)>& retire) {
    if (auto earlier = pools.take(key)) retire(*earlier);
    pools.put(key, std::move(fresh));  // a pool a concurrent connect put there meanwhile is only released
}

// Takes the pool under `key` out and retires it; false when there was none.
template <class P>
bool remove_pool(ShardedMap<P>& pools, const std::string& key, const std::function<void(P&)>& retire) {
    auto earlier = pools.take(key);
    if (!earlier) return false;
    retire(*earlier);
    return true;
}

// Every pool of one extension, with the connection id its key carries.
template <class P>
void remove_pools_of(ShardedMap<P>& pools, std::string_view extension_id,
                     const std::function<void(P&, const std::string& conn_id)>& retire) {
    const std::string prefix = std::string(extension_id) + ":";
    for (auto& [key, pool] : pools.take_prefixed(prefix)) retire(pool, key.substr(prefix.size()));
}

// Keep-alive probes on a server connection's socket, so that a server gone
// without a word (a dead host, a cut link) ends a wait that has no deadline of
// its own, such as a long batch's, within a few minutes.
void keep_alive(int fd);

// The server-side cancel of one engine for the stop command: none when that
// engine has no open pool for the handle's connection, else whether the
// server cancelled the statement.
enum class Engine { postgres, mysql };
using ServerCancel =
    std::function<std::optional<bool>(std::string_view extension_id, const cancel::BackendHandle& handle)>;
void set_server_cancel(Engine engine, ServerCancel cancel);

// The server-side cancel of `handle` (PostgreSQL, then MySQL); true when a
// server cancelled the statement.
bool cancel_on_server(std::string_view extension_id, const cancel::BackendHandle& handle);

// db_stop_query: the server's cancel first (PostgreSQL, then MySQL), the local
// stop signal when no server cancelled the statement.
bool stop_query(std::string_view extension_id, std::string_view query_id);

// db_stop_query.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::db_common

template <>
struct quorvy::common::FromJson<quorvy::db_common::BatchStatement> {
    static constexpr std::string_view expecting = "struct BatchStatement";
    static Result<quorvy::db_common::BatchStatement> read(const Json& v) {
        return quorvy::db_common::read_batch_statement(v);
    }
};

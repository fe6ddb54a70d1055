/*
 * Reads connection settings and batch statements from JSON and words the errors that go with them.
 * Settings text is parsed first and then takes the same path as a ready JSON value, so both
 * entries apply the same checks. The first failure ends a read and is returned as the error, so no
 * half-filled config or statement gets out. The TLS helpers work on plain strings and keep no
 * state.
 */
#include "common/json_canonical.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "db_common/db_common.hpp"

namespace quorvy::db_common {

// Registry lookups, installs and removals must all build their key here, or they would miss each
// other's pools; "pg" and "main" give "pg:main".
std::string pool_key(std::string_view extension_id, std::string_view conn_id) {
    std::string key(extension_id);
    key.push_back(':');
    key.append(conn_id);
    return key;
}

std::expected<ServerConfig, std::string> read_server_config(const Json& value, std::uint16_t default_port,
                                                            std::string_view type_name) {
    // Checked first because the find calls below look up members of an object.
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, type_name));
    ServerConfig config;
    std::optional<std::uint16_t> port;
    std::string password;
    // "port" and "password" may be left out but are never null.
    for (std::string_view key : {"port", "password"}) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (key == "port") {
            auto p = common::read_json<std::uint16_t>(*it);
            if (!p) return std::unexpected(p.error());
            port = *p;
        } else {
            auto p = common::read_json<std::string>(*it);
            if (!p) return std::unexpected(p.error());
            password = std::move(*p);
        }
    }
    auto ok = common::read_fields(value, common::field_into("host", config.host),
                                  common::field_into("user", config.user),
                                  common::field_into("database", config.database),
                                  common::field_into("sslMode", config.ssl_mode),
                                  common::field_into("sslRootCert", config.ssl_root_cert),
                                  common::field_into("sslClientCert", config.ssl_client_cert),
                                  common::field_into("sslClientKey", config.ssl_client_key));
    if (!ok) {
        // The local string holds the password by now, so this exit must wipe it as the normal one
        // does.
        common::wipe(password.data(), password.size());
        return std::unexpected(ok.error());
    }
    // The default applies only when the key was absent; a port that was given is kept as read.
    config.port = port.value_or(default_port);
    config.password = common::SecretBytes(std::string_view(password));
    // SecretBytes was built from a view, which cannot take over the string's buffer, so the plain
    // text is still here until wiped. This has to come after the line above, which reads it.
    common::wipe(password.data(), password.size());
    return config;
}

std::expected<ServerConfig, std::string> read_server_config_text(std::string_view text, std::uint16_t default_port,
                                                                 std::string_view type_name) {
    auto value = common::json::read(text);
    // A parse error is passed on unchanged, before any field is looked at.
    if (!value) return std::unexpected(value.error());
    return read_server_config(*value, default_port, type_name);
}

std::expected<BatchStatement, std::string> read_batch_statement(const Json& value) {
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct BatchStatement"));
    BatchStatement statement;
    if (auto ok = common::read_fields(value, common::field_into("sql", statement.sql)); !ok)
        return std::unexpected(ok.error());
    // A missing "params" leaves the statement's default in place, while one that is present must
    // read as an array or the whole statement fails. The elements stay raw JSON.
    if (auto it = value.find("params"); it != value.end()) {
        auto params = common::read_json<std::vector<Json>>(*it);
        if (!params) return std::unexpected(params.error());
        statement.params = std::move(*params);
    }
    return statement;
}

// The index counts from zero and the message from one: index 0 gives "statement 1: ...".
std::string batch_failure(std::size_t index, std::string_view error) {
    return "statement " + std::to_string(index + 1) + ": " + std::string(error);
}

// " Require " becomes "require", so a mode can be compared with lower-case names; letters outside
// ASCII keep their case.
std::string clean_ssl_mode(std::string_view text) { return common::ascii_lower(common::trim_unicode_space(text)); }

std::string unknown_ssl_mode(std::string_view cleaned, std::string_view choices) {
    return "Unknown TLS mode " + common::debug_quoted(cleaned) + ". Use " + std::string(choices) + ".";
}

// The hint is appended after the original error text, which stays at the front; errors without the
// marker come back unchanged.
std::string explain_tls_error(std::string error) {
    if (error.find("CaUsedAsEndEntity") != std::string::npos)
        error +=
            "\n\nThis looks like a self-signed server certificate being used as its own CA. That works with psql "
            "but not here: verify_ca and verify_full need a CA certificate that signed a separate server "
            "certificate. Use `require` if you want encryption without verifying the server's identity.";
    return error;
}

}  // namespace quorvy::db_common

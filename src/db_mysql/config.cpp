/*
 * Turns connection settings, given as parsed JSON or as text, into the MySQL record, and TLS mode
 * names into the enum the driver acts on. Both readers lean on the shared server-settings reader
 * and pass its error on unchanged.
 */
#include "db_mysql/db_mysql.hpp"

namespace quorvy::db_mysql {

// Matching is exact on the cleaned text. The verifying modes take an underscore or a hyphen:
// "verify-full" gives verify_identity, the one mode for which the driver also checks the host
// name.
std::expected<SslMode, std::string> parse_ssl_mode(std::string_view text) {
    const std::string mode = db_common::clean_ssl_mode(text);
    if (mode == "disable") return SslMode::disabled;
    if (mode == "prefer") return SslMode::preferred;
    if (mode == "require") return SslMode::required;
    if (mode == "verify_ca" || mode == "verify-ca") return SslMode::verify_ca;
    if (mode == "verify_full" || mode == "verify-full") return SslMode::verify_identity;
    return std::unexpected(db_common::unknown_ssl_mode(mode, "disable, prefer, require, verify_ca or verify_full"));
}

std::expected<MysqlConfig, std::string> read_config(const db_common::Json& value) {
    auto config = db_common::read_server_config(value, kDefaultPort, "struct MysqlConfig");
    if (!config) return std::unexpected(config.error());
    // MysqlConfig adds no fields, so the shared record is moved straight into its base.
    return MysqlConfig{std::move(*config)};
}

std::expected<MysqlConfig, std::string> read_config_text(std::string_view text) {
    auto config = db_common::read_server_config_text(text, kDefaultPort, "struct MysqlConfig");
    if (!config) return std::unexpected(config.error());
    return MysqlConfig{std::move(*config)};
}

std::string explain_tls_error(std::string error) { return db_common::explain_tls_error(std::move(error)); }

}  // namespace quorvy::db_mysql

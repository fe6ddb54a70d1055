#include "db_postgres/db_postgres.hpp"

namespace quorvy::db_postgres {

std::expected<SslMode, std::string> parse_ssl_mode(std::string_view text) {
    const std::string mode = db_common::clean_ssl_mode(text);
    if (mode == "disable") return SslMode::disable;
    if (mode == "allow") return SslMode::allow;
    if (mode == "prefer") return SslMode::prefer;
    if (mode == "require") return SslMode::require;
    if (mode == "verify_ca" || mode == "verify-ca") return SslMode::verify_ca;
    if (mode == "verify_full" || mode == "verify-full") return SslMode::verify_full;
    return std::unexpected(
        db_common::unknown_ssl_mode(mode, "disable, allow, prefer, require, verify_ca or verify_full"));
}

std::string_view sslmode_keyword(SslMode mode) {
    switch (mode) {
        case SslMode::disable: return "disable";
        case SslMode::allow: return "allow";
        case SslMode::prefer: return "prefer";
        case SslMode::require: return "require";
        case SslMode::verify_ca: return "verify-ca";
        case SslMode::verify_full: return "verify-full";
    }
    return "prefer";
}

std::expected<PostgresConfig, std::string> read_config(const db_common::Json& value) {
    auto config = db_common::read_server_config(value, kDefaultPort, "struct PostgresConfig");
    if (!config) return std::unexpected(config.error());
    return PostgresConfig{std::move(*config)};
}

std::expected<PostgresConfig, std::string> read_config_text(std::string_view text) {
    auto config = db_common::read_server_config_text(text, kDefaultPort, "struct PostgresConfig");
    if (!config) return std::unexpected(config.error());
    return PostgresConfig{std::move(*config)};
}

std::string explain_tls_error(std::string error) { return db_common::explain_tls_error(std::move(error)); }

}  // namespace quorvy::db_postgres

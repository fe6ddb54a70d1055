#include <libpq-fe.h>

#include <tuple>
#include <vector>

#include "common/secret.hpp"
#include "db_common/collect.hpp"
#include "db_common/db_common.hpp"
#include "db_common/lookup.hpp"
#include "db_postgres/db_postgres.hpp"
#include "db_postgres/wire.hpp"

namespace quorvy::db_postgres {

namespace {
thread_local const std::atomic<bool>* give_up_flag = nullptr;
}

GiveUpScope::GiveUpScope(const std::atomic<bool>* flag) : outer_(give_up_flag) { give_up_flag = flag; }

GiveUpScope::~GiveUpScope() { give_up_flag = outer_; }

std::expected<PgDriver, std::string> PgDriver::from_config(PostgresConfig config) {
    if (config.ssl_mode) {
        auto mode = parse_ssl_mode(*config.ssl_mode);
        if (!mode) return std::unexpected(mode.error());
        config.ssl_mode = std::string(sslmode_keyword(*mode));
    }
    return PgDriver(std::move(config));
}

std::expected<PgDriver::Conn, std::string> PgDriver::open(db_common::Clock::time_point deadline) const {
    const std::string port = std::to_string(config_.port);
    std::string password(config_.password.view());
    std::vector<const char*> keys, values;
    auto add = [&](const char* key, const std::string& value) {
        keys.push_back(key);
        values.push_back(value.c_str());
    };
    // Calendar values and text arrive in the forms the cell conversion reads.
    static const std::string encoding = "UTF8";
    static const std::string options = "-c DateStyle=ISO,MDY -c TimeZone=UTC";
    add("host", config_.host);
    add("port", port);
    add("user", config_.user);
    if (!password.empty()) add("password", password);
    if (config_.database) add("dbname", *config_.database);
    if (config_.ssl_mode) add("sslmode", *config_.ssl_mode);
    // libpq opens its TLS files by name without a bound: it gets private
    // copies, removed when this open returns.
    db_common::TlsCopies copies(config_.tls_files);
    std::string root_cert, client_cert, client_key;
    for (auto [given, copy, kind] : {std::tuple{&config_.ssl_root_cert, &root_cert, "root certificate"},
                                     std::tuple{&config_.ssl_client_cert, &client_cert, "certificate"},
                                     std::tuple{&config_.ssl_client_key, &client_key, "private key"}}) {
        if (!*given) continue;
        auto made = copies.copy(**given);
        if (!made) {
            common::wipe(password.data(), password.size());
            return std::unexpected("could not read " + std::string(kind) + " file \"" + std::string(**given) + "\": " + made.error());
        }
        *copy = std::move(*made);
    }
    if (config_.ssl_root_cert) add("sslrootcert", root_cert);
    if (config_.ssl_client_cert) add("sslcert", client_cert);
    if (config_.ssl_client_key) add("sslkey", client_key);
    add("client_encoding", encoding);
    add("options", options);
    keys.push_back(nullptr);
    values.push_back(nullptr);
    if (!wire::calls_bounded()) {
        common::wipe(password.data(), password.size());
        return std::unexpected(std::string("libpq's reads of the server could not be bounded"));
    }
    // libpq looks the host up inside the start and again for each further
    // host it tries: those lookups end at the deadline too.
    db_common::LookupScope lookups(deadline, give_up_flag);
    // expand_dbname 0: no value is ever read as a connection string.
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
    common::wipe(password.data(), password.size());
    if (!conn) return std::unexpected(std::string("out of memory"));
    wire::take_notices(conn);  // before any message is read
    auto failed = [&](std::string text) -> std::expected<Conn, std::string> {
        PQfinish(conn);
        return std::unexpected(lookups.ended() ? *lookups.ended() : std::move(text));
    };
    if (PQstatus(conn) == CONNECTION_BAD) return failed(wire::error_text(conn));
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    // The start-up's notices and messages are bounded as a statement's answer is.
    wire::Reading reading(conn);
    for (;;) {
        if (state == PGRES_POLLING_OK) {
            db_common::keep_alive(PQsocket(conn));
            return conn;
        }
        if (state == PGRES_POLLING_FAILED) return failed(wire::error_text(conn));
        if (!wire::wait_socket(conn, state == PGRES_POLLING_READING, deadline, give_up_flag))
            return failed(std::string(give_up_flag && give_up_flag->load() ? db_common::kAcquireAbandoned
                                                                            : db_common::kPoolTimedOut));
        auto step = wire::connect_poll(conn, reading, deadline, give_up_flag);
        if (!step) return failed(std::move(step.error()));
        state = *step;
    }
}

bool PgDriver::alive(Conn conn) const {
    if (PQstatus(conn) != CONNECTION_OK) return false;
    return wire::run(conn, "SELECT 1", {}, db_common::Clock::now() + std::chrono::seconds(10), give_up_flag)
        .has_value();
}

void PgDriver::close(Conn conn) const { PQfinish(conn); }

}  // namespace quorvy::db_postgres

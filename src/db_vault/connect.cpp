// db_connect_vault: opens a saved PostgreSQL or MySQL connection with the
// settings and the password kept in its vault item. The settings come from
// the item too, so the stored password only ever goes to the server saved
// with it, and the page never holds it.
#include "command/command_table.hpp"
#include "db_mysql/db_mysql.hpp"
#include "db_postgres/db_postgres.hpp"
#include "db_vault/db_vault.hpp"
#include "framework/state.hpp"
#include "vault/secret_reads.hpp"
#include "vault/wiped.hpp"

namespace quorvy::db_vault {
namespace {

using Err = std::unexpected<std::string>;

// Overwrites every text of a JSON value it owns when it goes out of scope.
struct WipedJson {
    Json value;
    ~WipedJson() { vault::wipe_json_texts(value); }
};

// The engine as the item index reads it: "postgres", "sqlite", else MySQL.
std::string engine_of(const Json& data) {
    if (data.is_object())
        if (auto it = data.find("engine"); it != data.end() && it->is_string() &&
                                           (*it == "postgres" || *it == "sqlite"))
            return it->get<std::string>();
    return "mysql";
}

std::expected<void, std::string> connect_cmd(framework::AppHandle* app, std::string extension_id,
                                             std::string conn_id) {
    auto item = vault::read::decrypt_personal_item(*app, conn_id);
    if (!item) return Err(item.error());
    WipedJson stored{std::move(item->data)};
    if (item->item_type != "dbConnection") return Err(std::string("not_a_db_connection"));
    WipedJson settings{stored.value};
    if (settings.value.is_object()) {
        vault::wipe_json_texts(settings.value["password"]);
        settings.value.erase("password");
    }
    auto filled = with_stored_password(std::move(settings.value), stored.value);
    if (!filled) return Err(filled.error());
    WipedJson config{std::move(*filled)};
    const std::string engine = engine_of(stored.value);
    if (engine == "postgres") {
        auto read = db_postgres::read_config(config.value);
        if (!read) return Err(read.error());
        return db_postgres::connect(extension_id, conn_id, std::move(*read));
    }
    if (engine == "sqlite") return Err(std::string("not a PostgreSQL or MySQL connection"));
    auto read = db_mysql::read_config(config.value);
    if (!read) return Err(read.error());
    return db_mysql::db_mysql_connect(extension_id, conn_id, std::move(*read));
}

}  // namespace

void register_connect_command(command::CommandTable& table) {
    table.bind_fn("db_connect_vault", &connect_cmd, {"app", "extensionId", "connId"});
}

}  // namespace quorvy::db_vault

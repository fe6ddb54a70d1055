// What the page sends about vault items: the write record and its checks,
// the index derived from any data, the search filter, the connection
// readers and the database password rules. None may crash, and every index
// is a JSON object.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_read.hpp"
#include "db_vault/db_vault.hpp"
#include "vault/items.hpp"
#include "vault/secret_reads.hpp"

namespace v = quorvy::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = quorvy::common::parse_json(text);
    if (!parsed) return 0;
    const auto& value = *parsed;
    if (auto item = v::put_item_from_json(value)) {
        (void)v::check_put_item(*item);
        if (!v::derive_index(item->type, item->data).is_object()) std::abort();
        (void)v::matches_query(item->name, v::derive_index(item->type, item->data), v::normalize_query(item->name));
    }
    for (const char* type : {"sftp", "password", "passkey", "authHeader", "dbConnection", "note"})
        if (!v::derive_index(type, value).is_object()) std::abort();
    if (value.is_string()) (void)v::lenient_host(value.get<std::string>());
    if (auto creds = quorvy::ftp_vault::credentials_from("sftp", value); creds && creds->port == 0) std::abort();
    (void)quorvy::db_vault::without_password(value);
    (void)quorvy::db_vault::with_stored_password(value, value);
    for (auto action : {quorvy::db_vault::PasswordAction::set, quorvy::db_vault::PasswordAction::keep,
                        quorvy::db_vault::PasswordAction::forget})
        (void)quorvy::db_vault::apply_password(value, action, "pw", value);
    return 0;
}

// Connecting with a connection saved in the personal or a team vault; the
// stored secrets never pass through the page.
#include "ftp/tasks.hpp"
#include "team_vault/team_vault.hpp"
#include "vault/secret_reads.hpp"

namespace quorvy::ftp {

// Turns a saved connection id into an open session. An id starting with "team:" is fetched and
// decoded as a team item; any other id is decrypted from the personal vault through a blocking
// task. Both ways end in the same credentials, which go to ftp_connect under the same id, and the
// answer carries just the home folder and the saved initial path.
Answer ftp_connect_vault(framework::AppHandle* app, std::string conn_id) {
    std::expected<ftp_vault::FtpCredentials, std::string> creds = std::unexpected(std::string());
    if (conn_id.starts_with("team:")) {
        auto ref = team_vault::parse_team_item_key(conn_id);
        if (!ref) return std::unexpected(std::string(team_vault::kMalformedId));
        auto item = team_vault::fetch_item(*app, *ref);
        if (!item) return std::unexpected(item.error());
        // An item whose type is missing or not a string counts as "sftp".
        const std::string type =
            item->contains("item_type") && (*item)["item_type"].is_string() ? (*item)["item_type"].get<std::string>()
                                                                            : std::string("sftp");
        const auto raw = item->find("data");
        // A missing "data" field is passed as null, which leaves the verdict to the decoder.
        auto data = team_vault::decode_item_data(raw != item->end() ? &*raw : nullptr);
        if (!data) return std::unexpected(data.error());
        creds = ftp_vault::credentials_from(type, *data);
    } else {
        // The task can answer with Json alone, so the credentials come back through this shared
        // object, which is read after the task has succeeded.
        auto out = std::make_shared<ftp_vault::FtpCredentials>();
        auto read = blocking(app, "vault", [app, conn_id, out]() -> Answer {
            auto item = vault::read::decrypt_personal_item(*app, conn_id);
            if (!item) return std::unexpected(item.error());
            auto c = ftp_vault::credentials_from(item->item_type, item->data);
            if (!c) return std::unexpected(c.error());
            *out = std::move(*c);
            return Json(nullptr);
        });
        if (!read) return std::unexpected(read.error());
        creds = std::move(*out);
    }
    if (!creds) return std::unexpected(creds.error());
    auto home = ftp_connect(app, conn_id, creds->protocol, creds->host, creds->port, creds->username,
                            creds->password, creds->private_key, creds->passphrase);
    if (!home) return std::unexpected(home.error());
    Json out = Json::object();
    out["home"] = (*home)["home"];
    out["initialPath"] = creds->initial_path ? Json(*creds->initial_path) : Json(nullptr);
    return out;
}

}  // namespace quorvy::ftp

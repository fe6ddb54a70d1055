// A target of the sync service: its addresses, headers and calls, and the
// wire op of an outbox row.
#include "sync/engine/cloud_target.hpp"

#include <cctype>

#include "common/json_canonical.hpp"
#include "sync/engine/neighbours.hpp"

namespace quorvy::sync {

std::string path_segment(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

CloudTarget CloudTarget::new_personal(engine::AuthCfg auth) {
    CloudTarget t;
    t.auth = std::move(auth);
    t.client = sync_http_client();
    t.personal = true;
    return t;
}

CloudTarget CloudTarget::new_vault(engine::AuthCfg auth) {
    CloudTarget t;
    t.auth = std::move(auth);
    t.client = sync_http_client();
    t.vault = true;
    return t;
}

CloudTarget CloudTarget::new_team(engine::AuthCfg auth, std::string team_id) {
    CloudTarget t;
    t.auth = std::move(auth);
    t.path_id = std::move(team_id);
    t.client = sync_http_client();
    t.team = true;
    return t;
}

CloudTarget CloudTarget::new_workspace(engine::AuthCfg auth, std::string server_workspace_id,
                                       std::string workspace_uid) {
    return CloudTarget{.auth = std::move(auth),
                       .path_id = std::move(server_workspace_id),
                       .workspace_uid = std::move(workspace_uid),
                       .client = sync_http_client()};
}

std::string CloudTarget::base() const {
    std::string b = auth.base_url;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

std::string CloudTarget::url(std::string_view path) const {
    const std::string b = base();
    if (personal) return b + "/sync/personal/" + std::string(path);
    if (vault) return b + "/sync/vault/" + std::string(path);
    if (team) return b + "/sync/team/" + path_segment(path_id) + "/" + std::string(path);
    return b + "/workspaces/" + path_segment(path_id) + "/sync/" + std::string(path);
}

void CloudTarget::decorate(SyncRequest& request) const {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(auth.token.view()));
    request.headers.emplace_back("X-Client-Id", auth.client_id);
    request.headers.emplace_back("Accept", "application/json");
    if (vault) request.headers.emplace_back("X-Quorvy-Vault-Format", "2");
}

TargetResult<HttpAnswer> CloudTarget::send(std::string method, std::string address,
                                           std::optional<std::string> body) const {
    SyncRequest request{.method = std::move(method), .url = std::move(address), .headers = {}, .body = {}};
    decorate(request);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
    }
    auto answer = client.send(request);
    if (!answer) return std::unexpected(TargetError::offline(answer.error()));
    return std::move(*answer);
}

namespace {

std::string with_query(std::string address, const std::vector<std::pair<std::string, std::string>>& query) {
    char sep = '?';
    for (const auto& [k, v] : query) {
        address += sep;
        address += path_segment(k);
        address += '=';
        address += path_segment(v);
        sep = '&';
    }
    return address;
}

TargetResult<Json> json_of(TargetResult<HttpAnswer> answer) {
    if (!answer) return std::unexpected(answer.error());
    return handle_json(*answer);
}

}  // namespace

TargetResult<Json> CloudTarget::get_path(std::string_view path,
                                         const std::vector<std::pair<std::string, std::string>>& query) const {
    return json_of(send("GET", with_query(base() + "/" + std::string(path), query), std::nullopt));
}

TargetResult<Json> CloudTarget::fetch_meta() const { return json_of(send("GET", url("meta"), std::nullopt)); }

TargetResult<Json> CloudTarget::pull(std::int64_t since) const {
    return json_of(send("GET", with_query(url("pull"), {{"since", std::to_string(since)}}), std::nullopt));
}

TargetResult<Json> CloudTarget::bootstrap() const { return json_of(send("GET", url("bootstrap"), std::nullopt)); }

TargetResult<Json> CloudTarget::fetch_stale() const {
    return json_of(send("GET", with_query(url("stale"), {{"limit", "100"}}), std::nullopt));
}

TargetResult<PushResponse> CloudTarget::push_atomic(const std::vector<Json>& ops, bool atomic) const {
    Json body = Json::object();
    body["client_id"] = auth.client_id;
    body["ops"] = Json::array();
    for (const auto& op : ops) body["ops"].push_back(op);
    if (atomic) body["atomic"] = true;
    // The ops may hold numbers kept as written, which only our writer writes.
    auto text = common::json::write_compact(body);
    if (!text) return std::unexpected(TargetError::server("could not write the push body: " + text.error()));
    auto answer = send("POST", url("push"), std::move(*text));
    if (!answer) return std::unexpected(answer.error());
    return handle_push_json(*answer);
}

TargetResult<Json> CloudTarget::fetch_access() const {
    return get_path("teams/" + path_segment(path_id) + "/access");
}

TargetResult<Json> CloudTarget::fetch_area_page(std::int64_t area_id, std::int64_t after) const {
    return get_path("sync/team/" + path_segment(path_id) + "/areas/" + std::to_string(area_id) + "/bootstrap",
                    {{"after", std::to_string(after)}, {"limit", "1000"}});
}

Json CloudTarget::to_wire_op(const Mutation& m) const {
    std::string type = m.entity_type;
    std::string id = m.entity_id;
    std::optional<std::string_view> kind;
    if (m.entity_type == "workspaces") {
        id = workspace_uid;
    } else if (m.entity_type == "schema_items" || m.entity_type == "schema_folders") {
        kind = m.entity_type == "schema_items" ? "item" : "folder";
        type = "schema_nodes";
    }
    Json fields = m.fields;
    if (kind && fields.is_object()) {
        auto set = fields.find("set");
        if (set != fields.end() && set->is_object()) (*set)["kind"] = std::string(*kind);
    }
    Json op = Json::object();
    op["entity_type"] = type;
    op["entity_id"] = id;
    op["op"] = m.op;
    op["fields"] = std::move(fields);
    op["base_version"] = m.base_version ? Json(*m.base_version) : Json(nullptr);
    op["updated_at"] = m.created_at;
    op["client_now_ms"] = neighbours::now_unix_millis();
    return op;
}

std::string CloudTarget::ack_entity_id(std::string_view result_entity_id, const std::vector<Mutation>& batch) const {
    if (result_entity_id == workspace_uid)
        for (const auto& row : batch)
            if (row.entity_type == "workspaces") return row.entity_id;
    return std::string(result_entity_id);
}

}  // namespace quorvy::sync

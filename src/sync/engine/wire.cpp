// The JSON shapes the sync service sends, with strict decoders.
#include "sync/engine/cloud_target.hpp"

#include <limits>

#include "common/json_read.hpp"

namespace quorvy::sync {

namespace {

using common::read_field;

template <class T>
std::expected<T, std::string> field_or(const Json& obj, std::string_view name, T fallback) {
    auto it = obj.find(name);
    if (it == obj.end()) return fallback;
    return common::FromJson<T>::read(*it);
}

std::expected<void, std::string> require_object(const Json& v) {
    if (!v.is_object()) return std::unexpected(common::invalid_type(v, "a map"));
    return {};
}

std::vector<Json> array_or_none(const Json& obj, std::string_view name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_array()) return {};
    return std::vector<Json>(it->begin(), it->end());
}

std::string text_or_empty(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::int64_t> fits_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> wire_id(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return fits_i64(v);
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Accumulate negatively so the minimum fits.
    std::int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

Json RemoteChange::to_json() const {
    Json j = Json::object();
    j["entity_type"] = entity_type;
    j["entity_id"] = entity_id;
    j["deleted"] = deleted;
    j["version"] = version;
    j["server_seq"] = server_seq ? Json(*server_seq) : Json(nullptr);
    j["updated_at"] = updated_at;
    j["data"] = data;
    return j;
}

#define QV_TRY(var, expr)                                       \
    auto var##_r = (expr);                                      \
    if (!var##_r) return std::unexpected(var##_r.error());      \
    auto var = std::move(*var##_r)

std::expected<RemoteChange, std::string> read_remote_change(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    RemoteChange c;
    QV_TRY(type, read_field<std::string>(v, "entity_type"));
    QV_TRY(id, read_field<std::string>(v, "entity_id"));
    QV_TRY(deleted, field_or<bool>(v, "deleted", false));
    QV_TRY(version, field_or<std::int64_t>(v, "version", 1));
    QV_TRY(seq, read_field<std::optional<std::int64_t>>(v, "server_seq"));
    QV_TRY(updated, field_or<std::int64_t>(v, "updated_at", 0));
    c.entity_type = std::move(type);
    c.entity_id = std::move(id);
    c.deleted = deleted;
    c.version = version;
    c.server_seq = seq;
    c.updated_at = updated;
    if (auto it = v.find("data"); it != v.end()) c.data = *it;
    return c;
}

std::expected<PushAckWire, std::string> read_push_ack(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    auto present = [&](std::string_view name) {
        auto it = v.find(name);
        return it != v.end() && !it->is_null();
    };
    PushAckWire a;
    if (!present("entity_id")) return std::unexpected(common::missing_field("entity_id"));
    if (!present("status")) return std::unexpected(common::missing_field("status"));
    QV_TRY(id, read_field<std::string>(v, "entity_id"));
    QV_TRY(status, read_field<std::string>(v, "status"));
    QV_TRY(version, read_field<std::optional<std::int64_t>>(v, "version"));
    QV_TRY(seq, read_field<std::optional<std::int64_t>>(v, "server_seq"));
    QV_TRY(error, read_field<std::optional<std::string>>(v, "error"));
    QV_TRY(skew, read_field<std::optional<std::int64_t>>(v, "clock_skew_ms"));
    a.entity_id = std::move(id);
    a.status = std::move(status);
    a.version = version;
    a.server_seq = seq;
    a.error = std::move(error);
    a.clock_skew_ms = skew;
    if (present("merged_fields")) a.merged_fields = v.at("merged_fields");
    return a;
}

std::expected<PushResponse, std::string> read_push_response(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    auto it = v.find("results");
    if (it == v.end()) return std::unexpected(common::missing_field("results"));
    if (!it->is_array()) return std::unexpected(common::invalid_type(*it, "a sequence"));
    PushResponse r;
    for (const auto& e : *it) {
        QV_TRY(ack, read_push_ack(e));
        r.results.push_back(std::move(ack));
    }
    QV_TRY(max_seq, field_or<std::int64_t>(v, "max_seq", 0));
    QV_TRY(atomic, read_field<std::optional<bool>>(v, "atomic_rejected"));
    r.max_seq = max_seq;
    r.atomic_rejected = atomic;
    return r;
}

std::expected<PullResponse, std::string> read_pull_response(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    auto it = v.find("changes");
    if (it == v.end()) return std::unexpected(common::missing_field("changes"));
    if (!it->is_array()) return std::unexpected(common::invalid_type(*it, "a sequence"));
    PullResponse r;
    for (const auto& e : *it) {
        QV_TRY(change, read_remote_change(e));
        r.changes.push_back(std::move(change));
    }
    QV_TRY(max_seq, field_or<std::int64_t>(v, "max_seq", 0));
    QV_TRY(has_more, field_or<bool>(v, "has_more", false));
    QV_TRY(passkeys, read_field<std::optional<bool>>(v, "passkey_records"));
    QV_TRY(access_rev, read_field<std::optional<std::int64_t>>(v, "access_rev"));
    r.max_seq = max_seq;
    r.has_more = has_more;
    r.passkey_records = passkeys;
    r.access_rev = access_rev;
    return r;
}

std::expected<MetaAnswer, std::string> read_meta_answer(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    MetaAnswer m;
    QV_TRY(found, read_field<bool>(v, "found"));
    m.found = found;
    if (!found) return m;
    QV_TRY(vault_id, read_field<std::optional<std::string>>(v, "vault_id"));
    QV_TRY(payload, read_field<std::optional<std::string>>(v, "payload"));
    QV_TRY(version, read_field<std::optional<std::int64_t>>(v, "version"));
    QV_TRY(seq, read_field<std::optional<std::int64_t>>(v, "server_seq"));
    m.vault_id = std::move(vault_id);
    m.payload = std::move(payload);
    m.version = version;
    m.server_seq = seq;
    return m;
}

std::expected<BootstrapAnswer, std::string> read_bootstrap_answer(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    BootstrapAnswer b;
    if (auto it = v.find("workspace"); it != v.end()) {
        b.workspace_id = text_or_empty(*it, "id");
        b.workspace_name = text_or_empty(*it, "name");
    }
    if (auto it = v.find("max_seq"); it != v.end()) b.max_seq = fits_i64(*it).value_or(0);
    b.collections = array_or_none(v, "collections");
    b.requests = array_or_none(v, "requests");
    b.environments = array_or_none(v, "environments");
    b.variable_scopes = array_or_none(v, "variable_scopes");
    b.schema_nodes = array_or_none(v, "schema_nodes");
    b.extension_documents = array_or_none(v, "extension_documents");
    return b;
}

std::expected<StaleAnswer, std::string> read_stale_answer(const Json& v) {
    if (auto ok = require_object(v); !ok) return std::unexpected(ok.error());
    StaleAnswer s;
    QV_TRY(epoch, read_field<std::int64_t>(v, "epoch"));
    auto it = v.find("rows");
    if (it == v.end()) return std::unexpected(common::missing_field("rows"));
    if (!it->is_array()) return std::unexpected(common::invalid_type(*it, "a sequence"));
    s.epoch = epoch;
    s.rows.assign(it->begin(), it->end());
    return s;
}

AccessAnswer read_access_answer(const Json& v) {
    AccessAnswer a;
    if (!v.is_object()) return a;
    if (auto it = v.find("access_rev"); it != v.end()) a.access_rev = wire_id(*it);
    if (auto it = v.find("areas"); it != v.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (!e.is_object()) continue;
            auto id = e.find("id");
            if (id == e.end()) continue;
            if (auto n = wire_id(*id)) a.areas.push_back(*n);
        }
    }
    return a;
}

AreaPage read_area_page(const Json& v) {
    AreaPage p;
    if (!v.is_object()) return p;
    p.extension_documents = array_or_none(v, "extension_documents");
    if (auto it = v.find("next"); it != v.end()) p.next = fits_i64(*it);
    return p;
}

#undef QV_TRY

}  // namespace quorvy::sync

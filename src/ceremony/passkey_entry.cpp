#include "ceremony/passkey_entry.hpp"

#include <set>

#include "vault_core/passkey_records.hpp"

namespace quorvy::ceremony {

namespace {

using Err = std::unexpected<std::string>;

enum class Kind { Text, NonEmptyText, Integer, Count, Stamp, StampOrNull };

struct Member {
    const char* name;
    Kind kind;
};

constexpr Member kMembers[] = {
    {"credentialId", Kind::NonEmptyText}, {"rpId", Kind::NonEmptyText},
    {"userHandle", Kind::Text},           {"userName", Kind::Text},
    {"userDisplayName", Kind::Text},      {"name", Kind::Text},
    {"publicKeyAlgorithm", Kind::Integer}, {"publicKeyDer", Kind::Text},
    {"privateKey", Kind::Text},           {"prfSecret", Kind::Text},
    {"signCount", Kind::Count},           {"createdAt", Kind::Stamp},
    {"lastUsedAt", Kind::StampOrNull},    {"updatedAtMs", Kind::Integer},
    {"lastUsedAtMs", Kind::Integer},
};

const char* fits(const Json& v, Kind kind) {
    switch (kind) {
        case Kind::Text:
            return v.is_string() ? nullptr : "must be text";
        case Kind::NonEmptyText:
            return v.is_string() && !v.get_ref<const std::string&>().empty() ? nullptr : "must be non-empty text";
        case Kind::Integer:
            return v.is_number_integer() ? nullptr : "must be an integer";
        case Kind::Count:
            return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)
                       ? nullptr
                       : "must be a non-negative integer";
        case Kind::StampOrNull:
            if (v.is_null()) return nullptr;
            [[fallthrough]];
        case Kind::Stamp:
            return v.is_string() && unix_from_iso8601(v.get_ref<const std::string&>())
                       ? nullptr
                       : "is not a readable time stamp";
    }
    return nullptr;
}

std::string invalid(std::string_view label, const std::string& what) {
    return "invalid_input: " + std::string(label) + what;
}

}  // namespace

std::expected<void, std::string> check_entry(const Json& entry, std::string_view label) {
    if (!entry.is_object()) return Err(invalid(label, " must be an object"));
    for (const Member& m : kMembers) {
        const auto it = entry.find(m.name);
        if (it == entry.end()) continue;
        if (const char* why = fits(*it, m.kind)) return Err(invalid(label, "." + std::string(m.name) + " " + why));
    }
    return {};
}

std::expected<void, std::string> check_passkeys(const Json& passkeys) {
    if (passkeys.is_null()) return {};
    if (!passkeys.is_array()) return Err(std::string("invalid_input: passkeys must be an array"));
    std::set<std::string> seen;
    for (std::size_t i = 0; i < passkeys.size(); ++i) {
        const std::string label = "passkeys[" + std::to_string(i) + "]";
        const Json& entry = passkeys[i];
        if (auto ok = check_entry(entry, label); !ok) return ok;
        const auto id = entry.find("credentialId");
        if (id != entry.end() && !seen.insert(id->get<std::string>()).second)
            return Err(invalid(label, " repeats the credentialId of an earlier passkey"));
    }
    return {};
}

std::expected<void, std::string> check_record(const Json& record) {
    if (auto ok = vault_core::passkey_records::validate_record(record); !ok) return ok;
    if (auto ok = check_entry(record, "passkey record"); !ok) return ok;
    return {};
}

}  // namespace quorvy::ceremony

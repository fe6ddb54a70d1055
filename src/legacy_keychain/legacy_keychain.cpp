/*
 * Reads, removes and stores desktop keychain entries through libsecret's blocking calls. The three
 * methods share one schema and look an entry up by its service and username attributes. Failures
 * come back as the library's message text, and a missing entry is not a failure.
 */
#include "legacy_keychain/legacy_keychain.hpp"

#include <libsecret/secret.h>

#include <cstring>

namespace quorvy::legacy_keychain {
namespace {

using Err = std::unexpected<std::string>;

// Matched by attributes only, whatever schema name the entry was stored under.
const SecretSchema* schema() {
    // The entry with the null name ends the attribute list.
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Takes ownership of the error and frees it, so the text is copied out first.
std::string message_of(GError* error) {
    std::string text = error && error->message ? error->message : "unknown Secret Service error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> OsKeychain::read(std::string_view service,
                                                                        std::string_view account) {
    // The C calls need null-terminated text, which a string_view does not guarantee.
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "username", a.c_str(), nullptr);
    // A null secret comes back both on failure and when nothing matches, so the error is tested
    // first.
    if (error) return Err(message_of(error));
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

std::expected<void, std::string> OsKeychain::remove(std::string_view service, std::string_view account) {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // The call also returns false when no entry matched, so only error tells a failure.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "username", a.c_str(), nullptr);
    if (error) return Err(message_of(error));
    return {};
}

std::expected<void, std::string> OsKeychain::store(std::string_view service, std::string_view account,
                                                   std::string_view secret) {
    const std::string s(service), a(account), v(secret);
    GError* error = nullptr;
    // The label is only for display; lookups go by the attributes.
    const std::string label = s + " " + a;
    secret_password_store_sync(schema(), SECRET_COLLECTION_SESSION, label.c_str(), v.c_str(), nullptr, &error,
                               "service", s.c_str(), "username", a.c_str(), nullptr);
    if (error) return Err(message_of(error));
    return {};
}

}  // namespace quorvy::legacy_keychain

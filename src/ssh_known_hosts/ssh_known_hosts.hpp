#pragma once
// The known SSH host keys: host names as the store keys them, fingerprints and
// key types, the refusals of a host-key check, the check itself and the trust
// generations that let a removal withdraw the trust of connections in flight.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

struct _LIBSSH2_SESSION;

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::ssh_known_hosts {

using Json = common::json::Json;

struct KnownHost {
    std::string host;
    std::uint16_t port = 0;
    std::string key_type;
    std::string fingerprint;
    std::uint64_t added_at_ms = 0;

    bool operator==(const KnownHost&) const = default;
};
Json to_json(const KnownHost& host);

// The refusals of a host-key check; text() is what every caller reports.
struct HostKeyError {
    struct Changed {
        std::string host;
        std::uint16_t port;
        KnownHost saved;
        std::string key_type;
        std::string fingerprint;
    };
    struct Untrusted {
        std::string host;
        std::uint16_t port;
        std::string key_type;
        std::string fingerprint;
    };
    struct Rejected {
        std::string host;
        std::uint16_t port;
    };
    struct StoreUnavailable {
        std::string detail;
    };
    std::variant<Changed, Untrusted, Rejected, StoreUnavailable> kind;

    std::string text() const;
};

// Trimmed, brackets stripped, ASCII lower case.
std::string normalize_host(std::string_view host);
// "<normalised host>:<port>".
std::string host_id(std::string_view host, std::uint16_t port);
// <account folder>/ssh/known_hosts.json.
std::expected<std::filesystem::path, std::string> store_path(const framework::AppHandle& app);

// "SHA256:" and the unpadded standard base64 of the blob's SHA-256.
std::string fingerprint(std::span<const unsigned char> blob);
// The blob's leading SSH string when it is a plausible algorithm name, else the fallback.
std::string key_type_of(std::span<const unsigned char> blob, std::string_view fallback);
// libssh2's LIBSSH2_HOSTKEY_TYPE_* as an algorithm name.
std::string_view libssh2_key_type_name(int type);

// ---- trust generations ------------------------------------------------------

struct TrustStamp {
    std::string host_id;
    std::uint64_t generation = 0;
};

std::string removed_while_connecting(std::string_view host_id);
TrustStamp current_trust(std::string_view host, std::uint16_t port);
void revoke_generation(const std::string& host_id);
// Runs register_step under the generation lock when the stamp is still current.
std::expected<void, std::string> cache_if_current(const TrustStamp& stamp,
                                                  const std::function<void()>& register_step = {});

// ---- verification -----------------------------------------------------------

std::expected<void, std::string> verify_session(framework::AppHandle& app, _LIBSSH2_SESSION* session,
                                                std::string_view host, std::uint16_t port, bool unattended);
std::expected<void, std::string> verify_blob(framework::AppHandle& app, std::span<const unsigned char> blob,
                                             std::string_view fallback_key_type, std::string_view host,
                                             std::uint16_t port, bool unattended);

// ---- removal hooks ----------------------------------------------------------

// What else must let go of a host when its saved key is removed (cached exec
// sessions, agent tabs, SFTP sessions). Hooks run in the order they were added,
// after the host's trust generation was raised.
using HostRevokedHook = std::function<void(const std::string& host_id)>;
void on_host_revoked(std::string name, HostRevokedHook hook);

// ---- commands ---------------------------------------------------------------

std::expected<Json, std::string> ssh_known_hosts_list(framework::AppHandle* app);
std::expected<bool, std::string> ssh_known_hosts_remove(framework::AppHandle* app, std::string host,
                                                        std::uint16_t port);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::ssh_known_hosts

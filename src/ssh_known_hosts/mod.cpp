// Host names, fingerprints, key types, refusal texts, trust generations and
// the removal hooks.
#include <openssl/evp.h>

#include <libssh2.h>

#include <map>
#include <mutex>
#include <optional>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "sync/db/db.hpp"

namespace quorvy::ssh_known_hosts {
namespace {

// The code points with Unicode's White_Space property, which reach beyond ASCII: a pasted host
// name may carry a no-break space (0xA0).
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at i and its length, or none for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return std::pair<char32_t, std::size_t>{b, 1};
    // The lead byte gives the length; 0 marks a stray continuation byte. Bytes too high for a
    // valid lead get 4 here and are left for the UTF-8 check to refuse.
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size() || !common::is_valid_utf8(s.substr(i, n))) return std::nullopt;
    // The mask drops the length bits: for E3 80 80 it keeps 3, and two shifts by 6 bits give
    // 0x3000, the ideographic space.
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return std::pair<char32_t, std::size_t>{c, n};
}

// Trims whole code points from both ends and stops at the first invalid sequence, which is kept.
// The result points into s, so it is valid only as long as the text behind s.
std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto cp = decode_at(s, start);
        if (!cp || !is_unicode_space(cp->first)) break;
        start += cp->second;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Walk back over continuation bytes, at most four bytes in all, to find where the last
        // character starts.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80 && end - back < 4) --back;
        auto cp = decode_at(s, back);
        // The decoded length must end exactly at end; otherwise the tail is a broken sequence and
        // stays.
        if (!cp || back + cp->second != end || !is_unicode_space(cp->first)) break;
        end = back;
    }
    return s.substr(start, end - start);
}

// Counts removals per host id. An id without an entry stands at generation 0, so looking one up
// adds nothing; lock guards the map.
struct TrustTable {
    std::mutex lock;
    std::optional<std::map<std::string, std::uint64_t>> generations;
};

TrustTable& trust_table() {
    static TrustTable table;
    return table;
}

// The caller must already hold t.lock.
std::uint64_t generation_of(const TrustTable& t, const std::string& id) {
    if (!t.generations) return 0;
    auto it = t.generations->find(id);
    return it == t.generations->end() ? 0 : it->second;
}

// Hooks by name, in order of first registration, guarded by lock.
struct Hooks {
    std::mutex lock;
    std::vector<std::pair<std::string, HostRevokedHook>> list;
};
Hooks& hooks() {
    static Hooks h;
    return h;
}

}  // namespace

Json to_json(const KnownHost& h) {
    Json j = Json::object();
    j["host"] = h.host;
    j["port"] = h.port;
    j["keyType"] = h.key_type;
    j["fingerprint"] = h.fingerprint;
    j["addedAtMs"] = h.added_at_ms;
    return j;
}

// Each text starts with a fixed code. An unavailable store shares HOST_KEY_REJECTED with a refused
// key, so only the words after it tell the two apart. std::visit needs an overload for each
// alternative of kind, so a new one does not compile until it has its text here.
std::string HostKeyError::text() const {
    struct {
        std::string operator()(const Changed& c) const {
            return "HOST_KEY_CHANGED: the host key of " + c.host + ":" + std::to_string(c.port) + " has changed (saved " +
                   c.saved.key_type + " " + c.saved.fingerprint + ", server now presents " + c.key_type + " " +
                   c.fingerprint +
                   "). This can mean someone is intercepting the connection, or the server was reinstalled. Nothing "
                   "was sent. If you are sure the change is expected, remove the saved key in Settings → Known hosts "
                   "(Terminal or FTP) and connect again.";
        }
        std::string operator()(const Untrusted& u) const {
            return "HOST_KEY_UNTRUSTED: the host key of " + u.host + ":" + std::to_string(u.port) + " (" + u.key_type +
                   " " + u.fingerprint +
                   ") has not been trusted on this device yet, and an agent may not accept it. Connect once yourself "
                   "(open a terminal tab or the SFTP browser for this connection) to review and accept the key, then "
                   "retry.";
        }
        std::string operator()(const Rejected& r) const {
            return "HOST_KEY_REJECTED: the host key of " + r.host + ":" + std::to_string(r.port) +
                   " was not accepted; the connection was cancelled before anything was sent.";
        }
        std::string operator()(const StoreUnavailable& s) const {
            return "HOST_KEY_REJECTED: the known-hosts store is unavailable (" + s.detail +
                   "); the connection was cancelled before anything was sent. Try again in a moment.";
        }
    } visitor;
    return std::visit(visitor, kind);
}

// Brings the spellings of one host to a single form: " [FE80::1] " becomes "fe80::1". Spaces go
// first, since they would hide the brackets; only ASCII letters are lowered.
std::string normalize_host(std::string_view host) {
    std::string_view s = trim_unicode(host);
    while (!s.empty() && s.front() == '[') s.remove_prefix(1);
    while (!s.empty() && s.back() == ']') s.remove_suffix(1);
    return common::ascii_lower(s);
}

// The key shared by trust stamps, generations and hooks. An IPv6 host loses its brackets, so
// "[::1]" on port 22 gives "::1:22"; compare ids whole and do not split them at the first colon.
std::string host_id(std::string_view host, std::uint16_t port) {
    return normalize_host(host) + ":" + std::to_string(port);
}

std::expected<std::filesystem::path, std::string> store_path(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "ssh" / "known_hosts.json";
}

// SHA-256 of the raw key blob in the form OpenSSH prints: the 32-byte digest becomes 43 Base64
// characters without padding.
std::string fingerprint(std::span<const unsigned char> blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
    return "SHA256:" + common::base64::encode(std::span<const std::uint8_t>(digest, len),
                                              common::base64::Alphabet::standard,
                                              common::base64::Padding::forbidden);
}

// An SSH key blob opens with a four-byte big-endian length and the type name: 00 00 00 0B, then
// the 11 bytes of "ssh-ed25519". The blob comes from the server, so the length is checked before
// use.
std::string key_type_of(std::span<const unsigned char> blob, std::string_view fallback) {
    if (blob.size() >= 4) {
        const std::size_t len = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) |
                                (std::size_t{blob[2]} << 8) | std::size_t{blob[3]};
        // The size is at least 4 here, so the subtraction cannot wrap. Names that are empty, over
        // 64 bytes, or hold spaces or control bytes give the fallback, which keeps such bytes out
        // of the messages.
        if (len >= 1 && len <= 64 && len <= blob.size() - 4) {
            bool printable = true;
            for (std::size_t i = 0; i < len; ++i) printable = printable && blob[4 + i] >= 0x21 && blob[4 + i] <= 0x7E;
            if (printable) return std::string(reinterpret_cast<const char*>(blob.data() + 4), len);
        }
    }
    return std::string(fallback);
}

// These are the names that the key blobs themselves carry, so both sources of a key type agree.
std::string_view libssh2_key_type_name(int type) {
    switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
    default: return "unknown";
    }
}

std::string removed_while_connecting(std::string_view id) {
    return "HOST_KEY_REJECTED: the saved host key for " + std::string(id) +
           " was removed while connecting; nothing was sent. Connect again to review the server's key.";
}

// Take the stamp before relying on a saved key and hand it to cache_if_current later; a removal in
// between shows as a changed generation.
TrustStamp current_trust(std::string_view host, std::uint16_t port) {
    TrustStamp stamp{host_id(host, port), 0};
    auto& t = trust_table();
    std::lock_guard guard(t.lock);
    stamp.generation = generation_of(t, stamp.host_id);
    return stamp;
}

// Only ever counts up, so a stamp from before a removal cannot match again, even if the host is
// trusted anew.
void revoke_generation(const std::string& id) {
    auto& t = trust_table();
    std::lock_guard guard(t.lock);
    if (!t.generations) t.generations.emplace();
    ++(*t.generations)[id];
}

// A stamp taken at generation 0 fails here once a removal has raised it to 1.
std::expected<void, std::string> cache_if_current(const TrustStamp& stamp, const std::function<void()>& register_step) {
    auto& t = trust_table();
    std::lock_guard guard(t.lock);
    if (generation_of(t, stamp.host_id) != stamp.generation)
        return std::unexpected(removed_while_connecting(stamp.host_id));
    // Runs under the lock, so no removal can fall between the check and the registration. The step
    // must not call current_trust, revoke_generation or this function, which would lock the same
    // mutex again.
    if (register_step) register_step();
    return {};
}

// Registering a name again replaces its hook in place, so repeated set-up does not make it run
// twice.
void on_host_revoked(std::string name, HostRevokedHook hook) {
    auto& h = hooks();
    std::lock_guard guard(h.lock);
    for (auto& [n, f] : h.list)
        if (n == name) {
            f = std::move(hook);
            return;
        }
    h.list.emplace_back(std::move(name), std::move(hook));
}

// Run by the removal command; hooks are copied out so none runs under the lock.
void run_revoked_hooks(const std::string& id) {
    std::vector<HostRevokedHook> copy;
    {
        auto& h = hooks();
        std::lock_guard guard(h.lock);
        for (auto& [n, f] : h.list) copy.push_back(f);
    }
    // Hooks run in order on the calling thread and may themselves call on_host_revoked; a change
    // made that way takes effect at the next removal. Empty hooks are skipped.
    for (auto& f : copy)
        if (f) f(id);
}

}  // namespace quorvy::ssh_known_hosts

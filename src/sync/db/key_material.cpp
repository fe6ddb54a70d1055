// The key material of an encrypted account database: sidecar, derivations,
// key check, key text and the calibration of the Argon2id costs.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "common/atomic_write.hpp"
#include "common/json_canonical.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/crypto.hpp"
#include "vault_core/normalize.hpp"
#include "vault_core/words.hpp"

namespace quorvy::sync::crypto {

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// vault_core words its Argon2 texts as libargon2 does ("Memory cost is too
// small"); ours start in lower case ("memory cost is too small").
std::string lower_first_after_colon(std::string text) {
    // Changes only the letter after the first ": "; a text without one, or ending in it, comes
    // back as it was.
    const auto at = text.find(": ");
    if (at != std::string::npos && at + 2 < text.size())
        text[at + 2] = common::ascii_lower(text[at + 2]);
    return text;
}

template <class T>
std::expected<T, std::string> field(const nlohmann::ordered_json& obj, std::string_view name) {
    return common::read_field<T>(obj, name);
}

// All three costs are required; the first that cannot be read ends the parse with its error.
std::expected<KdfParams, std::string> kdf_from_json(const nlohmann::ordered_json& v) {
    if (!v.is_object()) return std::unexpected(common::invalid_type(v, "struct KdfParams"));
    KdfParams out;
    auto m = field<std::uint32_t>(v, "m_cost_kib");
    if (!m) return std::unexpected(m.error());
    auto t = field<std::uint32_t>(v, "t_cost");
    if (!t) return std::unexpected(t.error());
    auto p = field<std::uint32_t>(v, "p_cost");
    if (!p) return std::unexpected(p.error());
    out.m_cost_kib = *m;
    out.t_cost = *t;
    out.p_cost = *p;
    return out;
}

}  // namespace

// "data/a.db" gives "data/a.db.keyparams"; a path without a file name falls back to "quorvy.db".
fs::path sidecar_path(const fs::path& db_path) {
    const std::string name = db_path.has_filename() ? db_path.filename().string() : std::string("quorvy.db");
    return db_path.parent_path() / (name + ".keyparams");
}

// The sidecar's presence alone decides, without a look at the database, so writing or removing the
// sidecar is what switches this answer. A failed status call counts as not enabled.
bool encryption_enabled(const fs::path& db_path) {
    std::error_code ec;
    const auto st = fs::status(sidecar_path(db_path), ec);
    return !ec && fs::exists(st);
}

// The member names must stay in step with parse_sidecar, which reads them back; ordered_json
// writes them in the order they are set here.
std::string sidecar_text(const Sidecar& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = s.version;
    out["kdf"] = vault_core::kdf::to_json(s.kdf);
    out["pass_salt"] = s.pass_salt;
    out["recovery_salt"] = s.recovery_salt;
    out["wrapped_key_recovery"] = s.wrapped_key_recovery;
    out["key_check"] = s.key_check;
    return out.dump(2);
}

std::expected<Sidecar, std::string> parse_sidecar(std::string_view text) {
    auto doc = common::json::read(text);
    if (!doc) return std::unexpected(doc.error());
    const auto& v = *doc;
    if (!v.is_object()) return std::unexpected(common::invalid_type(v, "struct Sidecar"));
    Sidecar out;
    auto version = field<std::uint32_t>(v, "version");
    if (!version) return std::unexpected(version.error());
    out.version = *version;
    auto kdf = v.find("kdf");
    if (kdf == v.end()) return std::unexpected(common::missing_field("kdf"));
    auto params = kdf_from_json(*kdf);
    if (!params) return std::unexpected(params.error());
    out.kdf = *params;
    // Pairs each text member with the field it fills. All four are required, and their hex is not
    // decoded until unlock_key needs it. Members not named in this function are ignored.
    std::pair<const char*, std::string*> texts[] = {{"pass_salt", &out.pass_salt},
                                                    {"recovery_salt", &out.recovery_salt},
                                                    {"wrapped_key_recovery", &out.wrapped_key_recovery},
                                                    {"key_check", &out.key_check}};
    for (auto& [name, target] : texts) {
        auto value = field<std::string>(v, name);
        if (!value) return std::unexpected(value.error());
        *target = std::move(*value);
    }
    return out;
}

std::expected<void, std::string> write_sidecar(const fs::path& db_path, const Sidecar& sidecar) {
    const std::string text = sidecar_text(sidecar);
    const fs::path target = sidecar_path(db_path);
    fs::path temp = target;
    temp += ".tmp";
    // The temporary file lies beside the target, so the last step is a rename within one folder,
    // and mode 0600 keeps the record to its owner. A failed rename gets its own wording.
    if (auto written = common::write_atomic_steps(target, text, 0600, temp); !written) {
        if (written.error().step == common::AtomicWriteError::Step::Rename)
            return std::unexpected("sidecar swap failed: " + written.error().system_text);
        return std::unexpected("sidecar write failed: " + written.error().text);
    }
    return {};
}

void remove_sidecar(const fs::path& db_path) {
    std::error_code ec;
    fs::remove(sidecar_path(db_path), ec);
}

// The same secret, salt and costs give the same key again, which is what lets unlock_key rebuild
// it from the sidecar. Changing any of the three gives an unrelated key.
std::expected<common::SecretBytes, std::string> derive_raw(std::span<const std::uint8_t> secret,
                                                           std::span<const std::uint8_t> salt, const KdfParams& params) {
    auto key = vault_core::kdf::derive_kek(secret, salt, params);
    if (!key) return std::unexpected(lower_first_after_colon(key.error().text()));
    return std::move(*key);
}

// SHA-256 over a fixed prefix followed by the key, as hex. It lets unlock_key recognize the right
// key without opening the database, and the prefix keeps the stored value different from a bare
// hash of the key. Changing the prefix would make every existing sidecar reject its correct
// secret.
std::string key_check(const common::SecretBytes& key) {
    static constexpr std::string_view kPrefix = "quorvy-sync-keycheck:";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, kPrefix.data(), kPrefix.size());
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return to_hex({digest, len});
}

// Writes the key as the blob literal x'...', which SQLCipher takes as a raw key instead of
// deriving one from a passphrase. Two digits per byte plus x and two quotes make the size: bytes
// 0A FF become x'0aff', 2 * 2 + 3 = 7 characters.
common::SecretBytes key_pragma(const common::SecretBytes& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    common::SecretBytes out(key.size() * 2 + 3);
    std::uint8_t* p = out.data();
    *p++ = 'x';
    *p++ = '\'';
    for (std::uint8_t b : key.span()) {
        *p++ = static_cast<std::uint8_t>(kDigits[b >> 4]);
        *p++ = static_cast<std::uint8_t>(kDigits[b & 0xF]);
    }
    *p = '\'';
    return out;
}

common::SecretBytes normalize_phrase(std::string_view text) { return vault_core::normalize::normalize_phrase(text); }

std::expected<std::vector<std::uint8_t>, std::string> random_salt() {
    auto bytes = common::random_bytes(kSaltSize);
    if (!bytes) return std::unexpected("OS RNG failed: " + bytes.error());
    return bytes;
}

// Picks costs by timing one pass at 65536 KiB and lowering the memory until a pass takes at most
// 500 ms or the floor is reached, then adds passes to fill about 350 ms. If 65536 takes 800 ms and
// 32768 takes 400, the result is 32768 KiB with one pass. Memory shrinks on every round, so the
// loop ends.
KdfParams calibrate_kdf_params_with(const KdfProbe& probe) {
    constexpr std::uint32_t kFloor = 19456;
    std::uint32_t memory = 65536;
    for (;;) {
        const auto elapsed = probe(KdfParams{memory, 1, 1});
        if (!elapsed) {
            // Even the smallest try failed, so there is no timing to go by and fixed costs are
            // returned.
            if (memory <= kFloor) return KdfParams{kFloor, 3, 1};
            memory /= 2;
            continue;
        }
        // A run under one millisecond counts as 0, which would divide by zero below.
        const std::int64_t ms = std::max<std::int64_t>(1, elapsed->count());
        if (ms <= 500 || memory <= kFloor) {
            // Rounds 350 / ms up: 90 ms gives (350 + 89) / 90 = 4 passes. The clamp holds a very
            // fast machine to 20, as 1 ms would ask for 350.
            const std::int64_t t = std::clamp<std::int64_t>((350 + ms - 1) / ms, 1, 20);
            return KdfParams{memory, static_cast<std::uint32_t>(t), 1};
        }
        // Halving stops at the floor on this branch: 32768 would give 16384 and is raised to
        // 19456.
        memory = std::max(memory / 2, kFloor);
    }
}

KdfParams calibrate_kdf_params() {
    static constexpr std::string_view kInput = "quorvy-kdf-calibration";
    static constexpr std::array<std::uint8_t, 16> kSalt = {'q', 'u', 'o', 'r', 'v', 'y', '-', 'c',
                                                           'a', 'l', 'i', 'b', 'r', 'a', 't', 'e'};
    // Input and salt are fixed, so runs differ only in their costs, and the steady clock is not
    // moved by changes to the system time. A failed derivation returns nullopt, which the
    // calibration answers by trying less memory.
    return calibrate_kdf_params_with([](const KdfParams& params) -> std::optional<std::chrono::milliseconds> {
        const auto start = std::chrono::steady_clock::now();
        auto key = derive_raw({reinterpret_cast<const std::uint8_t*>(kInput.data()), kInput.size()}, kSalt, params);
        const auto end = std::chrono::steady_clock::now();
        if (!key) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
    });
}

// Takes either the passphrase or the recovery phrase, without being told which. The passphrase is
// tried first, so a recovery phrase or a wrong secret costs two full derivations.
std::expected<common::SecretBytes, std::string> unlock_key(const fs::path& db_path, std::string_view secret) {
    std::string text;
    {
        // At most 16 MiB: one small record this program wrote.
        fs_guard::RegularFileStream in(sidecar_path(db_path), std::uint64_t{16} << 20);
        // When the stream fails without setting errno, "not found" stands in, so the message does
        // not report success as its cause.
        if (!in) return std::unexpected("keyparams sidecar unreadable: " + os_error(errno ? errno : ENOENT));
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::unexpected("keyparams sidecar unreadable: " + os_error(errno));
    }
    auto sidecar = parse_sidecar(text);
    if (!sidecar) return std::unexpected("keyparams sidecar corrupt: " + sidecar.error());

    auto pass_salt = from_hex(sidecar->pass_salt);
    if (!pass_salt) return std::unexpected("pass_salt: " + pass_salt.error());
    auto recovery_salt = from_hex(sidecar->recovery_salt);
    if (!recovery_salt) return std::unexpected("recovery_salt: " + recovery_salt.error());
    auto wrapped = from_hex(sidecar->wrapped_key_recovery);
    if (!wrapped) return std::unexpected("wrapped key not hex: " + wrapped.error());
    // The XOR below reads kKeySize bytes of the wrapped key, so a shorter one must be refused
    // here.
    if (wrapped->size() != kKeySize) return std::unexpected(std::string("wrapped key wrong length"));

    auto by_passphrase =
        derive_raw({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}, *pass_salt, sidecar->kdf);
    if (!by_passphrase) return std::unexpected(by_passphrase.error());
    // The secret is used as typed here, byte for byte as in enable_at; only the recovery phrase is
    // normalized.
    if (common::ct_equal(key_check(*by_passphrase), sidecar->key_check)) return std::move(*by_passphrase);

    const common::SecretBytes phrase = normalize_phrase(secret);
    auto by_phrase = derive_raw(phrase.span(), *recovery_salt, sidecar->kdf);
    if (!by_phrase) return std::unexpected(by_phrase.error());
    // Undoes the XOR of enable_at in place. A wrong phrase still produces bytes here, so only the
    // key check that follows tells whether they are the database key.
    for (std::size_t i = 0; i < kKeySize; ++i) by_phrase->data()[i] ^= (*wrapped)[i];
    if (common::ct_equal(key_check(*by_phrase), sidecar->key_check)) return std::move(*by_phrase);
    // One message for both cases, since nothing shows which of the two the user meant to enter.
    return std::unexpected(std::string("incorrect passphrase or recovery phrase"));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Strict decoding: an odd length or a character that is not a hex digit is an error, and empty
// text gives no bytes. "4g" reports 'g' at position 1, counted from zero in the text.
std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    const auto digit = common::hex_value;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Both digits are checked before they are combined, since a negative digit value would
        // corrupt the byte. "4f" then gives 4 << 4 | 15 = 79.
        for (std::size_t k = i; k < i + 2; ++k)
            if (digit(text[k]) < 0)
                return std::unexpected("Invalid character '" + std::string(1, text[k]) + "' at position " +
                                       std::to_string(k));
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    return out;
}

// enable_at draws its words from this list by index and refuses any size other than 2048.
const std::vector<std::string_view>& recovery_word_list() { return vault_core::words::word_list(); }

}  // namespace quorvy::sync::crypto

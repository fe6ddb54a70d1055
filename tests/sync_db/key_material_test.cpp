// Key material: the sidecar file, derivations, key check and key text, the
// recovery phrase and the calibration of the Argon2id costs.
#include "support.hpp"

namespace quorvy::sync::testing {
namespace {

using namespace crypto;
// The smallest costs that keep the tests quick: 1024 KiB of memory, one pass, one lane.
constexpr KdfParams kFast{1024, 1, 1};

// A view without a copy, so the text must outlive the span. The callers pass literals.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Sidecar, PathTextAndExistence) {
    EXPECT_EQ(sidecar_path("users/u1/quorvy.db"), fs::path("users/u1/quorvy.db.keyparams"));
    // A path ending in a slash has no file name, so the standard database name is filled in before
    // the suffix is added.
    EXPECT_EQ(sidecar_path("users/u1/"), fs::path("users/u1/quorvy.db.keyparams"));

    TempDir dir;
    const fs::path db = dir.path() / "quorvy.db";
    EXPECT_FALSE(encryption_enabled(db));
    // Only the existence of the file counts, not its content. A damaged sidecar therefore still
    // marks the database as encrypted and doesn't let it pass for a plain one.
    write_file(sidecar_path(db), "");
    EXPECT_TRUE(encryption_enabled(db)) << "an empty sidecar still marks the file encrypted";
    remove_sidecar(db);
    remove_sidecar(db);  // a missing file is fine
    EXPECT_FALSE(encryption_enabled(db));

    Sidecar s{1, {65536, 3, 1}, std::string(32, 'a'), std::string(32, 'b'), std::string(64, 'c'), std::string(64, 'd')};
    ASSERT_TRUE(write_sidecar(db, s).has_value());
    // Compared byte for byte, which fixes the order of the keys, the two-space indent and the
    // missing final newline.
    EXPECT_EQ(read_file(sidecar_path(db)),
              "{\n  \"version\": 1,\n  \"kdf\": {\n    \"m_cost_kib\": 65536,\n    \"t_cost\": 3,\n    \"p_cost\": 1\n  },\n"
              "  \"pass_salt\": \"" + std::string(32, 'a') + "\",\n  \"recovery_salt\": \"" + std::string(32, 'b') +
                  "\",\n  \"wrapped_key_recovery\": \"" + std::string(64, 'c') + "\",\n  \"key_check\": \"" +
                  std::string(64, 'd') + "\"\n}");
    // The write goes through a temporary name, which must be gone once it has succeeded.
    EXPECT_FALSE(fs::exists(db.string() + ".keyparams.tmp"));
    auto back = parse_sidecar(read_file(sidecar_path(db)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kdf, s.kdf);
    EXPECT_EQ(back->key_check, s.key_check);
}

TEST(Derivation, ParameterChecksKeyCheckAndKeyText) {
    const std::vector<std::uint8_t> salt(16, 7);
    // Argon2 needs at least 8 KiB for each lane, so 16 KiB is too little for 4 lanes (32 needed)
    // and 4 KiB too little for one. The lane limit is 2^24 - 1 = 16777215, and the last row is one
    // above it; its huge memory cost passes the memory check, so the lanes are what gets reported.
    const std::pair<KdfParams, std::string> bad[] = {
        {{16, 1, 4}, "argon2 params invalid: memory cost is too small"},
        {{4, 1, 1}, "argon2 params invalid: memory cost is too small"},
        {{1024, 0, 1}, "argon2 params invalid: time cost is too small"},
        {{1024, 1, 0}, "argon2 params invalid: not enough threads"},
        {{0xFFFFFFFFu, 1, 16777216}, "argon2 params invalid: too many threads"},
    };
    for (const auto& [params, text] : bad) {
        auto r = derive_raw(bytes("secret"), salt, params);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), text);
    }
    // The costs are valid here, so the refusal comes from the derivation itself and carries
    // another prefix. Argon2 wants a salt of at least 8 bytes.
    auto short_salt = derive_raw(bytes("secret"), std::vector<std::uint8_t>(4, 1), kFast);
    EXPECT_EQ(short_salt.error(), "argon2 derive failed: salt is too short");

    // Equal secret, salt and costs must give the same 32 bytes, otherwise a stored database could
    // not be unlocked again.
    auto a = derive_raw(bytes("secret"), salt, kFast);
    auto b = derive_raw(bytes("secret"), salt, kFast);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->view(), b->view());

    common::SecretBytes key(32);
    // Gives 1, 9, 17 and so on up to 31 * 8 + 1 = 249, which still fits a byte. The first bytes,
    // 01 and 09, show that leading zeros are kept in the hex text.
    for (int i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(i * 8 + 1);
    const auto text = key_pragma(key);
    EXPECT_EQ(text.view(), "x'0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9'");
    // 64 hex digits plus the x and two quotes of an SQL blob literal.
    EXPECT_EQ(text.size(), 67u);
    // SHA-256 of "quorvy-sync-keycheck:" followed by the 32 key bytes.
    common::SecretBytes zero(32);
    EXPECT_EQ(key_check(zero).size(), 64u);
    EXPECT_NE(key_check(zero), key_check(key));
}

// Runs of spaces, tabs and newlines shrink to one space, the ends are trimmed and letters are
// lowered, so a phrase can be typed loosely and still give the same text.
TEST(Phrase, NormalisationAndTheWordList) {
    EXPECT_EQ(normalize_phrase("  Abandon\tABILITY\n\n able  ").view(), "abandon ability able");
    EXPECT_EQ(normalize_phrase(" \t\n ").view(), "");
    EXPECT_EQ(normalize_phrase("ÀÉ İ").view(), "àé i̇");
    const auto& list = recovery_word_list();
    // 2048 is 2^11, so a word stands for 11 bits; a list of another length would break that
    // mapping.
    ASSERT_EQ(list.size(), 2048u);
    EXPECT_EQ(list.front(), "abandon");
    EXPECT_EQ(list.back(), "zoo");
}

TEST(Calibration, PicksCostsFromTheTimings) {
    // Makes a fake timer that replays the scripted milliseconds, repeating the last entry once
    // they run out, and notes the memory cost of each probe. An empty entry stands for a probe
    // that failed. The notes go through a pointer so that they survive if the callable is copied.
    const auto timed = [](std::vector<std::optional<int>> ms, std::vector<std::uint32_t>* seen) {
        return [ms, seen, i = std::size_t{0}](const KdfParams& p) mutable -> std::optional<std::chrono::milliseconds> {
            seen->push_back(p.m_cost_kib);
            // Probes must use a single pass, because the number of passes is worked out from that
            // one timing.
            EXPECT_EQ(p.t_cost, 1u);
            const auto v = ms[std::min(i++, ms.size() - 1)];
            if (!v) return std::nullopt;
            return std::chrono::milliseconds(*v);
        };
    };
    struct Case {
        std::vector<std::optional<int>> ms;
        KdfParams expected;
        std::vector<std::uint32_t> memories;
    };
    // A 100 ms pass gives 4 passes and a 120 ms pass gives 3; a 0 ms timing ends at the cap of 20.
    // When 64 MiB is too slow (800 ms) the memory is halved, and 420 ms is then accepted with one
    // pass. Slow probes stop at 19456 KiB, while failed ones go on to 16384. If no probe succeeds,
    // the fixed fallback of 19456 KiB and 3 passes is used.
    const Case cases[] = {
        {{100}, {65536, 4, 1}, {65536}},
        {{120}, {65536, 3, 1}, {65536}},
        {{0}, {65536, 20, 1}, {65536}},
        {{800, 420}, {32768, 1, 1}, {65536, 32768}},
        {{2000}, {19456, 1, 1}, {65536, 32768, 19456}},
        {{std::nullopt, std::nullopt, 10}, {16384, 20, 1}, {65536, 32768, 16384}},
        {{std::nullopt}, {19456, 3, 1}, {65536, 32768, 16384}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> seen;
        EXPECT_EQ(calibrate_kdf_params_with(timed(c.ms, &seen)), c.expected);
        // The order of the probes matters as well as the result: a good first timing must end the
        // search.
        EXPECT_EQ(seen, c.memories);
    }
}

// Starts each test from a freshly encrypted database and keeps the words and the key that
// enable_at returned, so that later unlocks can be compared with them. A failed assertion in SetUp
// skips the test body.
class Unlock : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = open_ok(db);
        // The file is closed before enable_at works on it.
        conn.close();
        auto enabled = enable_at(db, "passphrase!", kFast);
        ASSERT_TRUE(enabled.has_value()) << enabled.error();
        words = enabled->words;
        key = enabled->key;
        for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w;
    }
    std::string sidecar_json() { return read_file(sidecar_path(db)); }
    // Loads the sidecar, lets the caller change it and writes it back. The ordered JSON type keeps
    // the order of the keys, which the reordering test depends on.
    void rewrite_sidecar(const std::function<void(nlohmann::ordered_json&)>& edit) {
        auto doc = nlohmann::ordered_json::parse(sidecar_json());
        edit(doc);
        write_file(sidecar_path(db), doc.dump());
    }

    // Must be declared before db, whose initialiser uses it.
    TempDir dir;
    fs::path db = dir.path() / "quorvy.db";
    std::vector<std::string> words;
    common::SecretBytes key;
    std::string phrase;
};

TEST_F(Unlock, AcceptsThePassphraseAsTypedAndThePhraseInAnyCaseAndSpacing) {
    ASSERT_EQ(words.size(), 12u);
    for (const auto& w : words) EXPECT_TRUE(std::count(recovery_word_list().begin(), recovery_word_list().end(), w)) << w;
    // The phrase in capitals, with tabs and spaces mixed before and between the words; the loop
    // below also adds a newline at the end.
    std::string shouted;
    for (const auto& w : words) {
        std::string up = w;
        for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        shouted += (shouted.empty() ? "\t " : "  \t") + up;
    }
    for (const std::string& secret : {std::string("passphrase!"), phrase, shouted + "\n"}) {
        auto k = unlock_key(db, secret);
        ASSERT_TRUE(k.has_value()) << secret << ": " << k.error();
        // Passphrase and phrase are two ways to the same database key, not two keys.
        EXPECT_EQ(k->view(), key.view());
    }
    // The passphrase isn't normalised: a trailing space or another case makes it wrong. One
    // message covers both kinds of secret.
    for (const std::string& secret : {std::string("passphrase! "), std::string("PASSPHRASE!"), std::string("wrong")})
        EXPECT_EQ(unlock_key(db, secret).error(), "incorrect passphrase or recovery phrase") << secret;
}

TEST_F(Unlock, ReadsReorderedSidecarsAndRefusesBrokenOnesBeforeDeriving) {
    rewrite_sidecar([](auto& doc) {
        // Puts an unknown field first, reverses the others and does the same inside kdf, so the
        // reader must go by name and ignore what it doesn't know.
        nlohmann::ordered_json reordered = {{"extra", true}};
        for (auto it = doc.rbegin(); it != doc.rend(); ++it) reordered[it.key()] = it.value();
        reordered["kdf"] = {{"p_cost", doc["kdf"]["p_cost"]}, {"t_cost", doc["kdf"]["t_cost"]},
                            {"m_cost_kib", doc["kdf"]["m_cost_kib"]}, {"x", 1}};
        doc = reordered;
    });
    EXPECT_TRUE(unlock_key(db, "passphrase!").has_value());
    const std::string good = sidecar_json();

    struct Case {
        const char* name;
        std::function<void(nlohmann::ordered_json&)> edit;
        std::string error;
    };
    // The passphrase used below is the right one, so each error comes from the sidecar alone. Hex
    // is decoded before the length is checked: 63 digits are reported as odd, while 62 decode to
    // 31 bytes and fail on length. Digit positions count from 0.
    const Case cases[] = {
        {"no key_check", [](auto& d) { d.erase("key_check"); }, "keyparams sidecar corrupt: missing field `key_check`"},
        {"short wrapped key", [](auto& d) { d["wrapped_key_recovery"] = std::string(62, 'a'); }, "wrapped key wrong length"},
        {"odd wrapped key", [](auto& d) { d["wrapped_key_recovery"] = std::string(63, 'a'); },
         "wrapped key not hex: Odd number of digits"},
        {"bad salt digit", [](auto& d) { d["pass_salt"] = "0g"; }, "pass_salt: Invalid character 'g' at position 1"},
        {"odd recovery salt", [](auto& d) { d["recovery_salt"] = "abc"; }, "recovery_salt: Odd number of digits"},
        {"kdf too small", [](auto& d) { d["kdf"] = {{"m_cost_kib", 16}, {"t_cost", 1}, {"p_cost", 4}}; },
         "argon2 params invalid: memory cost is too small"},
        {"kdf no passes", [](auto& d) { d["kdf"]["t_cost"] = 0; }, "argon2 params invalid: time cost is too small"},
        {"version as text", [](auto& d) { d["version"] = "1"; },
         "keyparams sidecar corrupt: invalid type: string \"1\", expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the good text first, so that a case never sees the damage done by the one
        // before.
        write_file(sidecar_path(db), good);
        rewrite_sidecar(c.edit);
        EXPECT_EQ(unlock_key(db, "passphrase!").error(), c.error);
    }
    // Text after a complete JSON document is refused, not ignored.
    write_file(sidecar_path(db), good + "x");
    EXPECT_TRUE(unlock_key(db, "passphrase!").error().starts_with("keyparams sidecar corrupt: "));
    fs::remove(sidecar_path(db));
    EXPECT_EQ(unlock_key(db, "passphrase!").error(), "keyparams sidecar unreadable: No such file or directory");
}

TEST(Enable, RefusesShortPassphrasesAndASecondEnable) {
    TempDir dir;
    const fs::path db = dir.path() / "quorvy.db";
    open_ok(db).close();
    // The limit counts characters, not bytes: six euro signs take 18 bytes in UTF-8 and are still
    // too short. The accepted passphrase must stay last, because it encrypts the file that the
    // rows share.
    const std::pair<std::string, bool> passphrases[] = {
        {"1234567", false}, {"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", false}, {"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", true}};
    for (const auto& [p, ok] : passphrases) {
        auto r = enable_at(db, p, kFast);
        EXPECT_EQ(r.has_value(), ok) << p;
        if (!ok) {
            EXPECT_EQ(r.error(), "passphrase must be at least 8 characters");
            EXPECT_FALSE(encryption_enabled(db));
        }
    }
    // This passphrase is long enough, so only the existing encryption can be the reason for the
    // refusal.
    EXPECT_EQ(enable_at(db, "another passphrase", kFast).error(), "encryption is already enabled");
}

}  // namespace
}  // namespace quorvy::sync::testing

/*
 * Supplies the passphrases, the cost rule, small text and Json helpers, and the fixture that the
 * master-key tests share. Commands go through ok or refused, which check the outcome and hand back
 * the answer, and the named command helpers are built on these two. Other helpers go round the
 * commands and read the database, the VaultState or the emitted events, so that a test can compare
 * an answer with what was really stored. The cost rule is shared state: a test may replace it
 * halfway, and TearDown clears it.
 */
#pragma once
// The master-key commands through the real dispatcher, with Argon2id costs
// cheap enough for a test (16 KiB, 2 passes) in place of this machine's.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app_support.hpp"
#include "common/json_canonical.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault::test {

inline constexpr const char* kPass = "tangerine orbit cascade";
inline constexpr const char* kNext = "marble lantern equinox";

// The calibration returns the rule's own numbers, so new wraps get exactly these costs. Raising
// memory_kib from 16 to 32 later makes wraps that are already stored count as weak.
inline KdfCostRule cheap_rule(std::uint32_t memory_kib = 16, std::uint32_t min_time = 2) {
    KdfCostRule rule;
    rule.calibrate = [memory_kib, min_time] { return KdfParams{memory_kib, min_time, 1}; };
    rule.memory_kib = memory_kib;
    rule.min_time = min_time;
    return rule;
}

// A nullptr value is sent as a JSON null and not left out, and a repeated name keeps the last
// value.
inline Json args(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

inline std::string joined(const std::vector<std::string>& words, const std::string& sep = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

inline std::string upper(std::string text) {
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

class MasterApp : public VaultApp {
protected:
    void SetUp() override {
        VaultApp::SetUp();
        set_kdf_cost_rule(cheap_rule());
    }
    void TearDown() override {
        set_kdf_cost_rule({});
        VaultApp::TearDown();
    }

    // A failed expectation does not stop the test, so after a refusal the caller goes on with the
    // error value.
    Json ok(const std::string& cmd, Json a = Json::object()) {
        auto r = shell->invoke(cmd, std::move(a));
        EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
        return r.value;
    }
    // An error that is not a plain string comes back as its JSON text, so it can still be compared
    // or searched.
    std::string refused(const std::string& cmd, Json a = Json::object()) {
        auto r = shell->invoke(cmd, std::move(a));
        EXPECT_FALSE(r.ok) << cmd << " answered " << r.value.dump();
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }

    Json bootstrap_prepare(const std::string& pass = kPass) {
        return ok("vault_bootstrap_prepare", args({{"passphrase", pass}, {"confirm", pass}}));
    }
    // A protected, locked vault; its recovery words.
    std::vector<std::string> bootstrap(const std::string& pass = kPass) {
        // The words are in the answer to the prepare alone, since the commit answers null, so they
        // are taken from there.
        Json prepared = bootstrap_prepare(pass);
        EXPECT_TRUE(ok("vault_bootstrap_commit", args({{"handle", prepared["handle"]}})).is_null());
        return prepared["words"].get<std::vector<std::string>>();
    }
    Json unlock_with(const std::string& secret) {
        return ok("vault_unlock_with_secret", args({{"secret", secret}}));
    }
    // A wrong secret is a successful answer of false here; a refused command would fail the
    // expectation in ok.
    bool verifies(const std::string& secret) {
        return ok("vault_verify_secret", args({{"secret", secret}})).get<bool>();
    }
    Json change(const std::string& current, const std::string& next, bool rotate) {
        return ok("vault_master_change",
                  args({{"current", current}, {"next", next}, {"confirm", next}, {"rotateRecovery", rotate}}));
    }
    std::string change_refused(const std::string& current, const std::string& next, const std::string& confirm,
                               Json email = nullptr) {
        return refused("vault_master_change", args({{"current", current},
                                                    {"next", next},
                                                    {"confirm", confirm},
                                                    {"rotateRecovery", false},
                                                    {"accountEmail", email}}));
    }

    // NULL is shown as "<null>" to keep it apart from an empty text. block() parses this result
    // and needs a stored block.
    std::string kdf() { return one("SELECT ifnull(kdf, '<null>') FROM vault_meta"); }
    Json block() { return J(kdf()); }
    std::string vault_id() { return one("SELECT vault_id FROM vault_meta"); }
    bool locked() {
        return with_state([](VaultState& s) { return !s.unlocked(); });
    }
    std::size_t pending() {
        return with_state([](VaultState& s) { return s.pending.size(); });
    }
    // Keeps the order in which the events were sent, so tests can compare whole sequences.
    std::vector<std::string> master_ops() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : shell->events())
            if (name == "vault:master-changed") out.push_back(payload["op"].get<std::string>());
        return out;
    }
    // An item row sealed under the key, written with the given vault id.
    void put_item(const std::string& id, const std::string& type, const Json& body, const Dek& key,
                  bool deleted = false) {
        // The vault id comes from the meta row, so that row must exist before an item is put. The
        // body is sealed before the deleted flag is set, so a deleted row still carries
        // ciphertext.
        VaultItemRow row = item(id, type, body, &key, vault_id());
        row.deleted = deleted;
        auto r = db().with_conn([&](Connection& c) { return upsert_item_row(c, row, nullptr); });
        ASSERT_TRUE(r.has_value()) << r.error();
    }
};

}  // namespace quorvy::vault::test

// Settings: the settings_extra decode table, the write-back, the patch check
// and the loosening rule.
#include "support.hpp"

namespace quorvy::vault::test {
namespace {

// Fills in the two ids and the JSON text only; the other columns keep the defaults of
// VaultMetaRow, which the tests then change one by one.
VaultMetaRow meta_with(std::string extra) {
    VaultMetaRow row;
    row.workspace_id = "vault:local";
    row.vault_id = "v";
    row.settings_extra = std::move(extra);
    return row;
}

TEST(Settings, SettingsExtraDecodes) {
    struct Case {
        std::string extra;
        // Whole minutes from 0 to 1440, where 0 means never. Anything else in the text decodes to
        // 60.
        std::uint32_t minutes;
        // Tells a timeout somebody picked from the plain default. It is true for a value other
        // than 60, for an explicit true flag, and also when the timeout or the whole text is
        // unusable. A flag that is not a boolean is ignored.
        bool chosen;
        // Only a JSON false switches this off, and the same holds for the screen lock: 0 and null
        // leave both on.
        bool on_suspend;
        bool on_screen_lock;
    };
    // Blank text counts as an empty object and gives an unchosen 60, while text that is not an
    // object gives a chosen 60. Within an object, 15 is kept and counts as chosen without a flag,
    // 60 needs the flag to count, and 5000 is over the limit, so it becomes 60 but stays chosen.
    const std::vector<Case> cases = {
        {"{}", 60, false, true, true},
        {"", 60, false, true, true},
        {"   ", 60, false, true, true},
        {R"({"lockTimeoutMinutes":15})", 15, true, true, true},
        {R"({"lockTimeoutMinutes":60})", 60, false, true, true},
        {R"({"lockTimeoutMinutes":60,"lockTimeoutChosen":true})", 60, true, true, true},
        {R"({"lockTimeoutMinutes":0,"lockTimeoutChosen":true})", 0, true, true, true},
        {R"({"lockTimeoutMinutes":0})", 0, true, true, true},
        {R"({"lockTimeoutMinutes":1440})", 1440, true, true, true},
        {R"({"lockTimeoutMinutes":5000})", 60, true, true, true},
        {R"({"lockTimeoutMinutes":-5})", 60, true, true, true},
        {R"({"lockTimeoutMinutes":7.5})", 60, true, true, true},
        {R"({"lockTimeoutMinutes":"30"})", 60, true, true, true},
        {R"({"lockTimeoutChosen":true})", 60, true, true, true},
        {R"({"lockTimeoutChosen":"yes"})", 60, false, true, true},
        {R"({"lockOnSuspend":false,"lockOnScreenLock":false})", 60, false, false, false},
        {R"({"lockOnSuspend":0,"lockOnScreenLock":null})", 60, false, true, true},
        {"[1]", 60, true, true, true},
        {"not json", 60, true, true, true},
        {R"("text")", 60, true, true, true},
    };
    for (const auto& c : cases) {
        // Each check prints the JSON text, since a line number alone would not tell which row
        // failed.
        const auto s = settings_of(meta_with(c.extra));
        EXPECT_EQ(s.lock_timeout_minutes, c.minutes) << c.extra;
        EXPECT_EQ(s.lock_timeout_chosen, c.chosen) << c.extra;
        EXPECT_EQ(s.lock_on_suspend, c.on_suspend) << c.extra;
        EXPECT_EQ(s.lock_on_screen_lock, c.on_screen_lock) << c.extra;
    }
}

TEST(Settings, ColumnsAndAnswerForms) {
    auto row = meta_with("{}");
    row.sync_default = "sometimes";
    row.passkeys_enabled = false;
    row.passkey_approval = "Browser";
    row.bridge_enabled = true;
    row.bridge_token_hash = "hash";
    const auto s = settings_of(row);
    // Only the three settings kept in columns belong to the synced form. They go out as stored, so
    // the odd spellings survive, while lock and bridge settings stay out.
    EXPECT_EQ(compact(syncable_settings(s)),
              R"({"syncDefault":"sometimes","passkeysEnabled":false,"passkeyApproval":"Browser"})");
    // Here the approval is reduced to a known value: "Browser" with a capital is not an exact
    // match and becomes "app". The token hash is in neither form.
    EXPECT_EQ(compact(settings_out(s)),
              R"({"syncDefault":"sometimes","passkeysEnabled":false,"passkeyApproval":"app","lockTimeoutMinutes":60,)"
              R"("lockOnSuspend":true,"lockOnScreenLock":true,"lockTimeoutChosen":false,"screenLockSignal":false,)"
              R"("suspendSignal":false})");
    row.passkey_approval = "browser";
    EXPECT_EQ(settings_out(settings_of(row))["passkeyApproval"], "browser");
}

TEST(Settings, WriteBackKeepsOtherKeysAndDropsAnUnchosenTimeout) {
    auto row = meta_with(R"({"theme":"dark","lockTimeoutMinutes":15,"lockTimeoutChosen":true})");
    auto s = settings_of(row);
    // An unchosen timeout is not written at all: both timeout members leave the JSON, so the next
    // read falls back to the default. "theme" is unknown to the settings but must survive.
    s.lock_timeout_chosen = false;
    s.lock_on_suspend = false;
    // The hash has its own column and must not end up in the JSON text.
    s.bridge_token_hash = "kept";
    apply_settings_to_meta(s, row);
    EXPECT_EQ(row.settings_extra, R"({"theme":"dark","lockOnSuspend":false,"lockOnScreenLock":true})");
    EXPECT_EQ(row.bridge_token_hash, "kept");

    s.lock_timeout_chosen = true;
    s.lock_timeout_minutes = 0;
    apply_settings_to_meta(s, row);
    // Members already present keep their place and new ones go to the end. The timeout was dropped
    // by the write before, so it now comes last.
    EXPECT_EQ(row.settings_extra,
              R"({"theme":"dark","lockOnSuspend":false,"lockOnScreenLock":true,"lockTimeoutMinutes":0,"lockTimeoutChosen":true})");
    // Writing and reading back must give equal settings, including a timeout of 0, which must not
    // be taken for a missing one.
    EXPECT_EQ(settings_of(row), s);

    row.settings_extra = "[1]";  // replaced by a fresh object
    apply_settings_to_meta(s, row);
    // With no old members to keep in place, the timeout pair is written first, which is why the
    // order differs from the text above.
    EXPECT_EQ(row.settings_extra,
              R"({"lockTimeoutMinutes":0,"lockTimeoutChosen":true,"lockOnSuspend":false,"lockOnScreenLock":true})");
}

TEST(Settings, PatchRefusals) {
    const std::string minutes = "lockTimeoutMinutes must be an integer 0-1440 (0 = never)";
    // Wrong types are refused rather than converted, and 30.0 fails because it is a floating-point
    // number in JSON even though its value is whole. Decoding stored text is lenient instead and
    // falls back to defaults.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[]", "patch must be a JSON object"},
        {"null", "patch must be a JSON object"},
        {R"("x")", "patch must be a JSON object"},
        {R"({"syncDefault":1})", "syncDefault must be a string"},
        {R"({"passkeysEnabled":"true"})", "passkeysEnabled must be a boolean"},
        {R"({"passkeyApproval":"APP"})", R"(passkeyApproval must be "app" or "browser")"},
        {R"({"passkeyApproval":null})", R"(passkeyApproval must be "app" or "browser")"},
        {R"({"lockTimeoutMinutes":1441})", minutes},
        {R"({"lockTimeoutMinutes":-1})", minutes},
        {R"({"lockTimeoutMinutes":5.5})", minutes},
        {R"({"lockTimeoutMinutes":30.0})", minutes},
        {R"({"lockTimeoutMinutes":"30"})", minutes},
        {R"({"lockOnSuspend":1})", "lockOnSuspend must be a boolean"},
        {R"({"lockOnScreenLock":"no"})", "lockOnScreenLock must be a boolean"},
        // The first failing member in the table's order wins, whatever the patch's order.
        {R"({"lockOnSuspend":1,"syncDefault":2})", "syncDefault must be a string"},
    };
    for (const auto& [patch, error] : refused) {
        auto p = parse_patch(J(patch));
        // This has to stop the test, because calling error() on a result that holds a value is
        // undefined.
        ASSERT_FALSE(p.has_value()) << patch;
        EXPECT_EQ(p.error(), error) << patch;
    }
    // An unknown member such as "other" is ignored, and syncDefault takes any string. 1440 is the
    // highest timeout accepted.
    auto ok = parse_patch(J(R"({"lockTimeoutMinutes":1440,"syncDefault":"sometimes","other":1})")).value();
    EXPECT_EQ(ok.lock_timeout_minutes, 1440u);
    // Naming a timeout in a patch makes it chosen even when it equals the default of 60.
    EXPECT_EQ(patched(VaultSettings{}, parse_patch(J(R"({"lockTimeoutMinutes":60})")).value()).lock_timeout_chosen,
              true);
}

TEST(Settings, LooseningRule) {
    // Sets both fields, because a real choice is a number together with its flag; a plain
    // VaultSettings{} stands for the unchosen 60.
    auto chosen = [](std::uint32_t m) {
        VaultSettings s;
        s.lock_timeout_minutes = m;
        s.lock_timeout_chosen = true;
        return s;
    };
    struct Case {
        VaultSettings current;
        std::string patch;
        bool loosens;
    };
    // A longer timeout loosens, and 0 counts as longer than any number: 30 to 0 loosens, while 0
    // to 1440 does not. The default counts as 60, so 61 loosens it. Switching off either lock
    // trigger loosens too, but the sync and passkey changes tried here do not.
    const std::vector<Case> cases = {
        {chosen(30), R"({"lockTimeoutMinutes":15})", false},
        {chosen(30), R"({"lockTimeoutMinutes":30})", false},
        {chosen(30), R"({"lockTimeoutMinutes":45})", true},
        {chosen(30), R"({"lockTimeoutMinutes":0})", true},
        {chosen(0), R"({"lockTimeoutMinutes":0})", false},
        {chosen(0), R"({"lockTimeoutMinutes":1440})", false},
        {VaultSettings{}, R"({"lockTimeoutMinutes":60})", false},
        {VaultSettings{}, R"({"lockTimeoutMinutes":30})", false},
        {VaultSettings{}, R"({"lockTimeoutMinutes":61})", true},
        {VaultSettings{}, R"({"lockTimeoutMinutes":0})", true},
        {VaultSettings{}, R"({"lockOnScreenLock":false})", true},
        {VaultSettings{}, R"({"lockOnSuspend":false})", true},
        {VaultSettings{}, R"({"lockOnSuspend":true,"syncDefault":"off","passkeysEnabled":false})", false},
        {VaultSettings{}, "{}", false},
    };
    // The rule compares the settings before and after the patch, not the patch itself, so a patch
    // that repeats the current value is not a loosening.
    for (const auto& c : cases)
        EXPECT_EQ(loosens(c.current, patched(c.current, parse_patch(J(c.patch)).value())), c.loosens) << c.patch;
}

}  // namespace
}  // namespace quorvy::vault::test

// The browser tools' checks and maps that need no page: the reading of a
// script's answer, argument forms, the owner of a call, the screen capture
// caller's label, the operation records and the reason maps.
#include <gtest/gtest.h>

#include "browser/owner.hpp"
#include "mcp_browser/browser_act.hpp"
#include "mcp_browser/browser_fields.hpp"
#include "mcp_browser/mcp_browser.hpp"

namespace bt = quorvy::mcp::browser_tools;
namespace act = quorvy::mcp::browser_act;
namespace fields = quorvy::mcp::browser_fields;
using quorvy::browser::owner::Owner;
using quorvy::mcp::ToolCaller;
using json = quorvy::common::json::Json;

namespace {

// Joins code and message so that one comparison covers both. An error without a code reads
// "(bare)", which keeps it apart from one whose code is an empty string.
std::string text_of(const bt::NativeError& e) { return e.code.value_or("(bare)") + ": " + e.message; }

// An answer has two layers: the outer JSON must be a string, and the text in that string must be
// JSON again. "[1,2]" in quotes is first the string [1,2] and then the array, while a bare object
// stops at the first layer.
TEST(BrowserToolsAnswer, OnlyAStringHoldingJsonReads) {
    struct Case {
        std::string text;
        std::optional<json> want;
    } cases[] = {
        {R"("{\"ok\":true}")", json{{"ok", true}}},
        {R"("\"inner\"")", json("inner")},
        {R"("[1,2]")", json{1, 2}},
        {R"({"ok":true})", std::nullopt},  // an object, not JSON.stringify of it
        {R"("not json")", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {R"("{\"a\":)", std::nullopt},
    };
    // Nesting past the common depth, down to a million levels in a string
    // within the page's bound, is no answer (and crashes nothing).
    for (std::size_t levels : {257u, 1'000'000u}) {
        // dump() adds the outer string layer, so the brackets are met in the second parse. A
        // million levels make 2,000,000 characters, still below the 2,097,152 that an answer may
        // have, so the refusal comes from the depth and not from the length.
        const std::string inner = std::string(levels, '[') + std::string(levels, ']');
        auto r = bt::read_answer(json(inner).dump());
        ASSERT_FALSE(r) << levels;
        EXPECT_EQ(text_of(r.error()), "page_unreadable: The page did not answer.");
    }
    // 256 levels are the deepest that still read; with the 257 above this pins the limit from both
    // sides.
    EXPECT_TRUE(bt::read_answer(json(std::string(256, '[') + std::string(256, ']')).dump()));
    for (const auto& c : cases) {
        auto r = bt::read_answer(c.text);
        if (c.want) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(text_of(r.error()), "page_unreadable: The page did not answer.");
        }
    }
}

// What the page answers for a script past its bounds: lengths, and what it threw.
TEST(BrowserToolsAnswer, LengthsAndThrownTextsFromTheBoundedScript) {
    // A bare number is the length of an answer that was too long to send: 2097153 is one more than
    // 2 * 1024 * 1024 and is reported as a size, while 2097152 would have fitted and so makes no
    // sense as an answer. Under "thrown", a string is the message itself and a number the length
    // of a message that was too long. An empty message gets a general text, and an extra key makes
    // the object unrecognised.
    const std::pair<std::string, std::string> cases[] = {
        {"2097153", "page_unreadable: " + bt::answer_too_large(2097153)},
        {"2097152", "page_unreadable: The page did not answer."},  // no script answers its length within the bound
        {R"({"thrown":"TypeError: no such thing"})", "page_unreadable: TypeError: no such thing"},
        {R"({"thrown":1001})", "page_unreadable: " + bt::thrown_too_large(1001)},
        {R"({"thrown":""})", "page_unreadable: The page's script failed."},
        {R"({"thrown":"x","more":1})", "page_unreadable: The page did not answer."},
    };
    for (const auto& [text, want] : cases) {
        auto r = bt::read_answer(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(text_of(r.error()), want) << text;
    }
    // The script stays one expression whatever ends it.
    EXPECT_EQ(bt::bounded_script("f(1);\n  "), bt::bounded_script("f(1)"));
    // The closing parenthesis has to stand on a line of its own. On the same line, the script's
    // trailing // note would swallow it and the expression would not end.
    EXPECT_NE(bt::bounded_script("f(1) // a note").find("f(1) // a note\n)"), std::string::npos);
}

// Both forms are strict: a tab id is a string of one to six digits, a ref a lower-case e followed
// by one to six digits. "123456" and "e999999" pass, and one digit more is refused.
TEST(BrowserToolsArgs, TabIdsAndRefsHaveOneForm) {
    // Two optionals are nested here. An empty outer one means that the argument is refused; a
    // filled outer one around an empty inner one means that it is accepted and names no tab, as
    // for a missing or null tab_id.
    struct TabCase {
        json args;
        std::optional<std::optional<std::string>> want;  // none: refused
    } tabs[] = {
        {json::object(), std::optional<std::string>{}},
        {{{"tab_id", nullptr}}, std::optional<std::string>{}},
        {{{"tab_id", "0"}}, std::optional<std::string>{"0"}},
        {{{"tab_id", "123456"}}, std::optional<std::string>{"123456"}},
        {{{"tab_id", "1234567"}}, std::nullopt},
        {{{"tab_id", 3}}, std::nullopt},
        {{{"tab_id", ""}}, std::nullopt},
        {{{"tab_id", "1a"}}, std::nullopt},
    };
    // The number 3 is refused although the string "3" has the right form: a JSON number is not
    // converted.
    for (const auto& c : tabs) {
        auto r = bt::tab_id_arg(c.args);
        if (c.want) {
            ASSERT_TRUE(r) << c.args.dump();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << c.args.dump();
            EXPECT_EQ(text_of(r.error()), "invalid_arguments: `tab_id` is a tab id from browser_tabs_list.");
        }
    }
    for (std::string ok : {"e0", "e12", "e999999"}) EXPECT_TRUE(act::is_ref(ok)) << ok;
    // Every bad form goes through both is_ref and ref_arg, so that the check on the text and the
    // check on the argument cannot drift apart.
    for (std::string bad : {"e1234567", "E12", "e12a", "12", "", "e", "e-1"}) {
        EXPECT_FALSE(act::is_ref(bad)) << bad;
        EXPECT_FALSE(fields::ref_arg(json{{"ref", bad}})) << bad;
    }
    // A ref of the wrong JSON type gets the ordinary argument error and does not throw.
    EXPECT_EQ(text_of(fields::ref_arg(json{{"ref", 12}}).error()),
              "invalid_arguments: `ref` must be a ref from browser_read_page, like e12.");
}

// Wrong numbers do not fail a call. They are clamped, replaced by a default or left out, depending
// on the function.
TEST(BrowserToolsArgs, NumbersAreClampedOrDefaulted) {
    struct Case {
        json args;
        std::uint64_t want;
    } cases[] = {
        {json::object(), 20000}, {{{"max_chars", 100}}, 500},    {{{"max_chars", 1000000}}, 100000},
        {{{"max_chars", -5}}, 20000}, {{{"max_chars", 1.5}}, 20000}, {{{"max_chars", "900"}}, 20000},
        {{{"max_chars", 7777}}, 7777},
    };
    // A whole number is clamped to 500 through 100000, so 100 becomes 500 and 1000000 becomes
    // 100000. A negative, a fraction or a string does not count as a number here and gives the
    // default: -5 becomes 20000, not 500.
    for (const auto& c : cases) EXPECT_EQ(bt::text_limit(c.args), c.want) << c.args.dump();

    // Arguments of the wrong kind are left out of the operation and the rest is kept: to_line -1
    // and max_chars "x" vanish, from_line 2 stays.
    EXPECT_EQ(fields::read_op({{"from_line", 2}, {"to_line", -1}, {"max_chars", "x"}}), (json{{"op", "read"}, {"from_line", 2}}));
    // from_line 0 survives, so zero is a value and not the same as absent. The number given for
    // find and the string given for all are dropped.
    EXPECT_EQ(fields::edit_op({{"text", "t"}, {"find", 3}, {"all", "yes"}, {"from_line", 0}}),
              (json{{"op", "edit"}, {"text", "t"}, {"from_line", 0}}));
    EXPECT_EQ(fields::edit_op({{"find", "a"}, {"all", true}}), (json{{"op", "edit"}, {"find", "a"}, {"all", true}}));
    // Without `to` the direction is down, and a text is passed on beside it. A direction outside
    // the list is one of the few wrong values that is refused and not dropped, as the next check
    // shows.
    EXPECT_EQ(*fields::scroll_op({{"text", "x"}}), (json{{"op", "scroll"}, {"to", "down"}, {"text", "x"}}));
    EXPECT_EQ(text_of(fields::scroll_op({{"to", "left"}}).error()), "invalid_arguments: `to` is up, down, top, bottom or text.");

    // Null stands for no instruction about dialogs. It results from a missing argument and also
    // from one that is not an object, such as a plain true.
    EXPECT_EQ(act::dialog_answer(json::object()), nullptr);
    EXPECT_EQ(act::dialog_answer({{"dialog", true}}), nullptr);
    // Once there is an object, both keys are filled in. accept needs a real boolean, so "yes"
    // counts as false, and a text that is not a string becomes null.
    EXPECT_EQ(act::dialog_answer({{"dialog", {{"accept", "yes"}, {"text", 5}}}}),
              (json{{"accept", false}, {"text", nullptr}}));
    EXPECT_EQ(act::dialog_answer({{"dialog", {{"accept", true}, {"text", "Bo"}}}}), (json{{"accept", true}, {"text", "Bo"}}));
}

// The sources are asked in order: the browser's own session record, then the orchestrator, then
// the list of terminal panes. A call without a session belongs to the user.
TEST(BrowserToolsHost, OwnerOfACall) {
    namespace owner = quorvy::browser::owner;
    // term-3 gets two claims, a chat here and a pane below, so that the table can show which of
    // them wins.
    owner::remember_session("term-3", Owner::chat("mine"));
    owner::sessions().remember_terminal_pane("term-3");
    owner::sessions().remember_terminal_pane("term-1");
    owner::sessions().remember_terminal_pane("term-2");
    // The seam takes the orchestrator's place for the whole process until it is set again. "no
    // way" is there as a chat name that does not parse; term-2 and s-bad both get it, and only
    // term-2 also has a pane to fall back on.
    bt::orchestrator::set_seam({[](const std::optional<std::string>& s) -> std::optional<bt::orchestrator::SessionInfo> {
                                    if (s == "child-run:4" || s == "s-known") return bt::orchestrator::SessionInfo{"c7", {}};
                                    if (s == "term-2" || s == "s-bad") return bt::orchestrator::SessionInfo{"no way", {}};
                                    return std::nullopt;
                                },
                                nullptr, nullptr});
    // child-run:4 is refused although the seam gives it the same chat, c7, as s-known: a
    // sub-agent's session does not borrow its parent's browser. s-bad ends in the general refusal
    // because after the unparsable chat there is no pane left to try.
    struct Case {
        std::optional<std::string> session;
        std::string want;
    } cases[] = {
        {std::nullopt, "user"},
        {"term-3", "chat:mine"},  // the browser's own record wins over the pane
        {"child-run:4",
         "no_browser: This sub-agent has no browser of its own. Ask the agent that started you to do the browser part."},
        {"s-known", "chat:c7"},
        {"term-2", "user"},  // an unparsable chat falls through to the pane
        {"s-bad", "no_browser: This session has no browser of its own in Quorvy."},
        {"term-1", "user"},
        {"s-nobody", "no_browser: This session has no browser of its own in Quorvy."},
    };
    for (const auto& c : cases) {
        // The client name is left empty throughout, so the owner is found from the session alone.
        auto r = bt::BrowserTools::owner_of(ToolCaller{c.session, std::nullopt});
        EXPECT_EQ(r ? r->key() : text_of(r.error()), c.want) << c.session.value_or("(none)");
    }
    bt::orchestrator::set_seam({});
    auto unknown = bt::BrowserTools::owner_of(ToolCaller{"s-known", std::nullopt});
    EXPECT_FALSE(unknown) << "without the orchestrator nothing is found";
}

TEST(BrowserToolsHost, ScreenCaptureLabels) {
    struct Case {
        std::optional<std::string> known, client;
        std::string want;
    } cases[] = {
        {" Lead ", "x", "Lead"},
        {"  ", " codex ", "External MCP client (claims: codex)"},
        {std::nullopt, std::nullopt, "unknown"},
        {std::nullopt, "  ", "unknown"},
    };
    // The known name comes first and is used trimmed. A blank one counts as missing, and the
    // client's own name is then marked as a claim, since nothing confirms it. With both blank or
    // missing the label is "unknown".
    for (const auto& c : cases) EXPECT_EQ(bt::client_label(c.known, c.client), c.want);

    quorvy::browser::owner::sessions().remember_terminal_pane("term-9");
    // This seam gives every session the same chat and parent, and its second function answers true
    // for all. The empty fields of the pane below therefore show that a terminal pane takes
    // nothing from the orchestrator.
    bt::orchestrator::set_seam({[](const std::optional<std::string>&) -> std::optional<bt::orchestrator::SessionInfo> {
                                    return bt::orchestrator::SessionInfo{"c1", bt::orchestrator::Parent{"Lead", "plan"}};
                                },
                                [](const std::optional<std::string>&) { return true; }, nullptr});
    auto pane = bt::BrowserTools::capture_caller(ToolCaller{"term-9", "claude"});
    EXPECT_EQ(pane.label, "External MCP client (claims: claude)");
    EXPECT_FALSE(pane.chat_id);
    EXPECT_FALSE(pane.mode);
    EXPECT_FALSE(pane.attended);
    // The child takes the chat c1 from the seam, but not the label Lead: it is shown as a
    // delegated sub-agent and does not count as attended.
    auto child = bt::BrowserTools::capture_caller(ToolCaller{"child-run:2", std::nullopt});
    EXPECT_EQ(child.label, "Agent (delegated sub-agent)");
    EXPECT_EQ(child.chat_id, "c1");
    EXPECT_TRUE(child.sub_agent);
    EXPECT_FALSE(child.attended);
    // The seam is shared by the whole process; left in place, it would answer for sessions in
    // later tests.
    bt::orchestrator::set_seam({});
}

// The same page answer goes through two maps, one for actions and one for text fields, and each
// has its own wording and its own fallback. find_empty is known to the fields map and falls
// through in the other, and an answer that is not an object reaches the fallback of both. From the
// options A, 2, B the number is skipped, which leaves "A | B".
TEST(BrowserToolsMaps, ReasonsBecomeTheToolsErrors) {
    struct Case {
        json answer;
        std::string act, fields;
    } cases[] = {
        {{{"ok", false}, {"reason", "ref_ambiguous"}},
         "ref_not_found: The page changed and several elements now look like that one. Call browser_read_page again "
         "for fresh refs.",
         "ref_ambiguous: Several elements match that ref now; read the page again."},
        {{{"ok", false}, {"reason", "not_a_text_field"}}, "action_failed: That element does not take text.",
         "not_a_text_field: That element is not a text field or code editor. Use the ref browser_read_page gives the "
         "editor (tag \"editor\")."},
        {{{"ok", false}, {"reason", "no_such_option"}, {"options", {"A", 2, "B"}}},
         "action_failed: That dropdown has no such option. Its options: A | B",
         "ref_not_found: The element is gone; read the page again."},
        {{{"ok", false}, {"reason", "find_empty"}}, "action_failed: The page did not do it.",
         "invalid_arguments: `find` is empty."},
        {json("text"), "action_failed: The page did not do it.", "ref_not_found: The element is gone; read the page again."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(act::act_failure(c.answer)), c.act) << c.answer.dump();
        EXPECT_EQ(text_of(fields::reason_error(c.answer)), c.fields) << c.answer.dump();
    }
}

// There is room for one note, so the rows settle which goes first. A dialog that was cancelled
// without the caller having said how to answer outranks the hint about stale refs.
TEST(BrowserToolsMaps, ClickResultNotes) {
    const std::string cancel =
        "The click opened a dialog (see dialogs) and it was answered Cancel. To accept it, click again with dialog: "
        "{\"accept\": true} (for a prompt add \"text\").";
    const std::string stale =
        "The page had changed; the same element was found again. Refs from before may be stale: read the page again "
        "before the next steps.";
    // A confirm carries the answer it was given and an alert has none, so an alert is listed in
    // the result but calls for no note.
    const json confirm = {{"type", "confirm"}, {"message", "m"}, {"answer", false}};
    const json alert = {{"type", "alert"}, {"message", "m"}};
    // The second and third rows have the same answer from the page. Passing a dialog argument
    // makes the cancel note pointless, and the stale note takes its place. An empty list of
    // dialogs is left out of the result altogether.
    struct Case {
        json args, answer;
        std::optional<std::string> note;
        bool dialogs;
    } cases[] = {
        {{{"tab_id", "4"}}, {{"ok", true}, {"dialogs", json::array()}}, std::nullopt, false},
        {{{"tab_id", "4"}}, {{"ok", true}, {"refound", true}, {"dialogs", {confirm}}}, cancel, true},
        {{{"tab_id", "4"}, {"dialog", {{"accept", true}}}}, {{"ok", true}, {"refound", true}, {"dialogs", {confirm}}},
         stale, true},
        {{{"tab_id", "4"}}, {{"ok", true}, {"dialogs", {alert}}}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = act::act_result(c.args, "e3", c.answer);
        EXPECT_EQ(r["tab_id"], "4");
        EXPECT_EQ(r["ref"], "e3");
        EXPECT_EQ(r["done"], true);
        EXPECT_EQ(r.contains("dialogs"), c.dialogs) << r.dump();
        // A missing note is turned into an empty optional before it is compared, so that an
        // unexpected note fails the check just as a missing one does.
        EXPECT_EQ(r.contains("note") ? std::optional<std::string>(r["note"].get<std::string>()) : std::nullopt, c.note) << r.dump();
    }
}

TEST(BrowserToolsMaps, RichCheckProbeIsTheFirst24CharactersAfterTrimming) {
    // The leading blanks and the line break do not count towards the 24: "## Heading text that
    // run" is exactly 24 characters, and the cut may fall inside a word.
    const auto script = act::rich_check_script("e5", "  \n## Heading text that runs past twenty-four");
    EXPECT_TRUE(script.ends_with(R"(("e5", "## Heading text that run"))")) << script;
    // The accented letter takes two bytes in UTF-8, so thirty of them are 60 bytes. A cut after 24
    // bytes would keep 12 letters; the expected 24 letters, 48 bytes, show that characters are
    // counted.
    const auto accented = act::rich_check_script("e5", [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "\u00e9";
        return s;
    }());
    std::string want;
    for (int i = 0; i < 24; ++i) want += "\u00e9";
    EXPECT_TRUE(accented.ends_with("(\"e5\", \"" + want + "\")")) << accented;
}

}  // namespace

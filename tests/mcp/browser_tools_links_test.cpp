// The shell links the browser tools to the real orchestrator and screenshot
// gate: a registered parent's session drives its chat's browser, a child's
// session finds its parent's chat, and screen_capture reaches the gate.
#include <gtest/gtest.h>

#include "agent_code/orchestrate/orchestrate.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "mcp_browser/browser_shot/browser_shot.hpp"
#include "mcp_browser/mcp_browser.hpp"
#include "screen_capture/screen_capture.hpp"
#include "support/headless_app.hpp"

namespace bt = quorvy::mcp::browser_tools;
namespace orch = quorvy::agent_code::orchestrate;
using quorvy::mcp::ToolCaller;
using json = quorvy::common::json::Json;

// The two registries are filled by hand first, the parent by session id and the child in the
// orchestrator's table, and then the tools are asked who is calling.
TEST(BrowserToolsLinks, SessionsAndScreenshotsGoThroughTheOrchestrator) {
    quorvy::testing::HeadlessApp shell;
    quorvy::agent_code::orchestrate_run::remember_parent("sess-a", orch::Parent{"edits", "Codex", "chat-1", std::nullopt});
    {
        // The braces end the lock's life before the lookups below, which have to find this child
        // again: "chat-2" is recorded nowhere else.
        auto table = orch::state::S().lock();
        ASSERT_TRUE(table);
        orch::Child child;
        child.task_id = "dlg-00000000aa";
        child.parent = orch::Parent{"plan", "Codex", "chat-2", std::nullopt};
        ASSERT_TRUE((*table)->reserve(child));
    }

    // The owner's key is the chat id behind a "chat:" prefix, so a session registered for chat-1
    // gives "chat:chat-1".
    auto owner = bt::BrowserTools::owner_of(ToolCaller{"sess-a", std::nullopt});
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->key(), "chat:chat-1");
    auto parent = bt::BrowserTools::capture_caller(ToolCaller{"sess-a", "codex"});
    EXPECT_EQ(parent.label, "Codex");
    EXPECT_EQ(parent.mode, "edits");
    EXPECT_EQ(parent.chat_id, "chat-1");
    EXPECT_EQ(parent.session_key, "mcp:sess-a");
    // A child's session is "child-run:" followed by its task id. The chat comes from the parent
    // stored with the child, here chat-2.
    auto child = bt::BrowserTools::capture_caller(ToolCaller{"child-run:dlg-00000000aa", std::nullopt});
    EXPECT_EQ(child.chat_id, "chat-2");
    EXPECT_TRUE(child.sub_agent);
    EXPECT_FALSE(bt::BrowserTools::owner_of(ToolCaller{"sess-unknown", std::nullopt}));

    bt::BrowserTools host(shell.app());
    // "screen" is a valid target, so the refusal carries the gate's own code and text. "moon"
    // fails as an argument, even for a caller without session or client.
    auto shot = host.call_from("screen_capture", {{"target", "screen"}}, ToolCaller{"sess-a", "codex"});
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().code, std::string(quorvy::screen_capture::kNotSupported));
    EXPECT_EQ(shot.error().message, quorvy::screen_capture::kNotSupportedText);
    auto bad = host.call_from("screen_capture", {{"target", "moon"}}, ToolCaller{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_arguments");

    // Dropping the registration takes the browser away at once: the session that owned chat-1
    // above is now as unknown as "sess-unknown".
    quorvy::agent_code::orchestrate_run::forget_parent("sess-a");
    EXPECT_FALSE(bt::BrowserTools::owner_of(ToolCaller{"sess-a", std::nullopt}));
}

TEST(BrowserToolsLinks, ScreenshotsReachTheAttachmentChecks) {
    quorvy::testing::HeadlessApp shell;
    const quorvy::mcp::browser_shot::Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    // Not signed in: the attachment store refuses, so the call reached it.
    auto r = quorvy::mcp::browser_shot::attach_jpeg(shell.app(), "chat-1", jpeg, "");
    ASSERT_FALSE(r);
    // A not-ready error would mean the call stopped early; a refusal with a code of its own shows
    // that it got further.
    EXPECT_FALSE(r.error().is_not_ready());
    EXPECT_TRUE(r.error().code && !r.error().code->empty());
}

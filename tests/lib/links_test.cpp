/*
 * Checks how links are read and what the application does with them. The first tests are plain
 * string work: cl::parse turns a content link into a record, and the lib extractors pull a token,
 * slug, code or pair of parameters out of the other forms, each giving nothing on a mismatch. The
 * later tests route links through a headless application. There a share, reset, callback, join or
 * network link becomes an event with its payload, while a content link is stored in the inbox and
 * announced by an event without data; deep_link_take_pending then returns the stored links and
 * empties the inbox.
 */
#include <gtest/gtest.h>

#include <thread>

#include "content_link/content_link.hpp"
#include "lib/deep_link.hpp"
#include "support/headless_app.hpp"

namespace cl = quorvy::content_link;
namespace lib = quorvy::lib;
using json = quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;

namespace {

// Makes ids of an exact length for the rows that sit on a length limit.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// Several rows stand on either side of a limit: a document id of 200 characters is accepted and
// one of 201 refused, and a shared public id passes with 16 but not with 15 or 41. An escaped
// slash splits personal%2Fproj into scope and scope id, yet inside a document id it refuses the
// link, as does %FF, which is not valid UTF-8.
TEST(ContentLinks, FormsAndTheirRecords) {
    // The kinds do not share one set of rules. A dot in a team name is accepted for boards and
    // refused for documents, and surrounding white space is trimmed for documents but refuses a
    // board link. Artifacts are refused in the personal scope.
    struct Case {
        std::string link;
        std::optional<std::string> json;  // none: not a content link
    } cases[] = {
        {"quorvy://documents/personal/doc-1", R"({"kind":"document","scope":"personal","scopeId":null,"docId":"doc-1"})"},
        {"quorvy://documents/personal%2Fproj/doc-1", R"({"kind":"document","scope":"personal","scopeId":"proj","docId":"doc-1"})"},
        {"quorvy://documents/personal/proj/doc-1", R"({"kind":"document","scope":"personal","scopeId":"proj","docId":"doc-1"})"},
        {"quorvy://documents/team:acme/a:b.c?x=1#y", R"({"kind":"document","scope":"team:acme","scopeId":null,"docId":"a:b.c"})"},
        {"quorvy://documents/team:acme.inc/x", {}},
        {"quorvy://documents/device/x", R"({"kind":"document","scope":"device","scopeId":null,"docId":"x"})"},
        {"quorvy://documents/device/p/x", {}},
        {"quorvy://documents/personal/" + repeat('d', 200), "{\"kind\":\"document\",\"scope\":\"personal\",\"scopeId\":null,\"docId\":\"" + repeat('d', 200) + "\"}"},
        {"quorvy://documents/personal/" + repeat('d', 201), {}},
        {"quorvy://documents/personal/a%2Fb", {}},
        {"quorvy://documents/personal/%FF", {}},
        {" quorvy://documents/personal/x\t", R"({"kind":"document","scope":"personal","scopeId":null,"docId":"x"})"},
        {"quorvy-e2e://documents/personal/x", R"({"kind":"document","scope":"personal","scopeId":null,"docId":"x"})"},
        {"QUORVY://documents/personal/x", {}},
        {"quorvy://boards/team:acme.inc/b1", R"({"kind":"board","scope":"team:acme.inc","boardId":"b1","taskId":null})"},
        {"quorvy://boards/personal/b1/tasks/t-1.2", R"({"kind":"board","scope":"personal","boardId":"b1","taskId":"t-1.2"})"},
        {"quorvy://boards/personal/b1/tasks", {}},
        {"quorvy://boards/personal/b1///", R"({"kind":"board","scope":"personal","boardId":"b1","taskId":null})"},
        {" quorvy://boards/personal/b1", {}},
        {"quorvy://boards/team:/b1", {}},
        {"quorvy://artifacts/team:acme/art_abc123", R"({"kind":"artifact","scope":"team:acme","artifactId":"art_abc123"})"},
        {"quorvy://artifacts/personal/art_abc", {}},
        {"quorvy://artifacts/personal/art_ab-c12", {}},
        {"quorvy://a/" + repeat('a', 16), "{\"kind\":\"sharedArtifact\",\"publicId\":\"" + repeat('a', 16) + "\"}"},
        {"quorvy://a/" + repeat('a', 15), {}},
        {"quorvy://a/" + repeat('a', 41), {}},
        {"quorvy://d/Abc-def_0123456789", R"({"kind":"sharedDriveFile","publicId":"Abc-def_0123456789"})"},
        {"quorvy://a/abcdefghijklmnop/x", {}},
        {"quorvy://share/abc", {}},
        {"https://documents/personal/x", {}},
    };
    for (const auto& c : cases) {
        auto link = cl::parse(c.link);
        if (!c.json) {
            EXPECT_FALSE(link) << c.link;
        } else {
            // Stops the test on an empty result, which the next line would otherwise dereference.
            ASSERT_TRUE(link) << c.link;
            // Compares the serialised text, so the order of the keys and the members that are null
            // have to match as well.
            EXPECT_EQ(link->to_json().dump(), *c.json) << c.link;
        }
    }
}

TEST(DeepLinks, Extractors) {
    EXPECT_EQ(lib::extract_share_token("quorvy://share/abc%20def"), "abc def");
    // A token whose decoded bytes are not valid UTF-8 is returned undecoded rather than dropped.
    EXPECT_EQ(lib::extract_share_token("quorvy://share/%FF"), "%FF");
    EXPECT_EQ(lib::extract_share_token("quorvy://share/"), std::nullopt);
    EXPECT_EQ(lib::extract_share_token("quorvy://share"), std::nullopt);
    EXPECT_EQ(lib::extract_share_token("quorvy://share/abc/def"), "abc");
    // The scheme may be repeated or, as in the next line, absent; both still lead to the token.
    EXPECT_EQ(lib::extract_share_token("quorvy://quorvy://share/x"), "x");
    EXPECT_EQ(lib::extract_share_token("share/x"), "x");
    // A slash or a question mark ends the token, but a number sign stays part of it.
    EXPECT_EQ(lib::extract_share_token("quorvy://share/abc#frag"), "abc#frag");
    EXPECT_EQ(lib::extract_share_token("quorvy://share/abc?x=1"), "abc");
    EXPECT_EQ(lib::extract_share_token("quorvy://Share/abc"), std::nullopt);
    EXPECT_EQ(lib::extract_network_slug("quorvy://network/devs"), "devs");
    EXPECT_EQ(lib::extract_join_code("quorvy://join/K3Y"), "K3Y");

    EXPECT_EQ(lib::extract_reset_password("quorvy://reset-password/?token=a&email=x%2Ey"), (lib::ResetPasswordPayload{"a", "x.y"}));
    // Both parameters must be present and not empty, so an empty token refuses the whole link.
    EXPECT_EQ(lib::extract_reset_password("quorvy://reset-password?token=&email=x"), std::nullopt);
    EXPECT_EQ(lib::extract_reset_password("quorvy://reset-password?token=a"), std::nullopt);
    // The first of two equal names wins, and the order of token and email does not matter.
    EXPECT_EQ(lib::extract_reset_password("quorvy://reset-password?email=x&token=a&token=b"), (lib::ResetPasswordPayload{"a", "x"}));
    EXPECT_EQ(lib::extract_team_invite_token("  quorvy://join-team?token=t1 \n"), "t1");
    EXPECT_EQ(lib::extract_team_invite_token("QUORVY://join-team?token=t1"), std::nullopt);
    EXPECT_EQ(lib::extract_team_invite_token("quorvy://join-team?token"), std::nullopt);
    // Only percent escapes are decoded; a plus sign stays a plus and does not become a space.
    EXPECT_EQ(lib::extract_oauth_callback("quorvy://auth/callback?handoff=h&state=s+t"), (lib::OAuthCallbackPayload{"h", "s+t"}));
    EXPECT_EQ(lib::extract_oauth_callback("quorvy://auth/callback/?state=s&handoff=h"), (lib::OAuthCallbackPayload{"h", "s"}));
    // A name without an equals sign counts as present with an empty value, unlike a missing name,
    // which gives nothing. The empty part between the two ampersands is skipped.
    EXPECT_EQ(lib::query_param("a=1&&b&c=%41", "b"), "");
    EXPECT_EQ(lib::query_param("a=1&&b&c=%41", "c"), "A");
    EXPECT_EQ(lib::query_param("A=1", "a"), std::nullopt);
}

// The events links raise, without those of the shell's background workers.
auto link_events(HeadlessApp& app) {
    // A copy, so the filter below leaves the application's own record of events whole.
    auto events = app.events();
    std::erase_if(events, [](const auto& e) { return e.first.starts_with("palette-index:"); });
    return events;
}

TEST(DeepLinks, RoutingRaisesOneEventPerLinkAndQueuesContent) {
    // Starts with the window hidden, without which the visibility check at the end would prove
    // nothing.
    HeadlessApp app({"--autostart"});
    lib::route_link(app.app(), "quorvy://share/tok");
    lib::route_link(app.app(), "quorvy://reset-password?token=a&email=b");
    lib::route_link(app.app(), "quorvy://auth/callback?handoff=h&state=s");
    lib::route_link(app.app(), "quorvy://documents/personal/d1");
    // The same link again: it raises a second event, but the inbox keeps one entry, so the test
    // ends with two announcements and one stored link.
    lib::route_link(app.app(), "quorvy://documents/personal/d1");
    // Matches no form and must leave no trace in the event list compared below.
    lib::route_link(app.app(), "not a link");
    auto events = link_events(app);
    std::vector<std::string> seen;
    for (auto& [name, payload] : events) seen.push_back(name + " " + payload.dump());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "share-link-opened \"tok\"",
                        "reset-password-opened {\"token\":\"a\",\"email\":\"b\"}",
                        "github-oauth-callback {\"handoff\":\"h\",\"state\":\"s\"}",
                        "content-link-pending null",
                        "content-link-pending null",
                    }));
    EXPECT_TRUE(app.app().get_window("main")->is_visible()) << "a content link brings the window forward";
    EXPECT_EQ(app.invoke("deep_link_take_pending").value.size(), 1u) << "duplicates are dropped";
}

TEST(DeepLinks, TheInboxHoldsAtMost32InArrivalOrder) {
    HeadlessApp app;
    // The 40 ids all differ, so only the limit can drop any. The inbox keeps d0 to d31 and turns
    // away d32 to d39: a full inbox refuses new links instead of pushing out old ones.
    for (int i = 0; i < 40; ++i) cl::receive(app.app(), "quorvy://documents/personal/d" + std::to_string(i));
    auto taken = app.invoke("deep_link_take_pending").value;
    ASSERT_EQ(taken.size(), 32u);
    EXPECT_EQ(taken[0]["docId"], "d0");
    EXPECT_EQ(taken[31]["docId"], "d31");
    EXPECT_EQ(app.invoke("deep_link_take_pending").value, json::array());
}

TEST(DeepLinks, SecondStartAndOpenUrls) {
    HeadlessApp app({"--autostart"});
    // The list holds only the program's path, so no link is routed, yet the hidden window is
    // brought forward.
    lib::handle_second_start(app.app(), {"/usr/bin/Quorvy"}, "/");
    EXPECT_TRUE(link_events(app).empty());
    EXPECT_TRUE(app.app().get_window("main")->is_visible());
    // The argument has no scheme and still counts as a share link.
    lib::handle_second_start(app.app(), {"/usr/bin/Quorvy", "share/x"}, "/");
    lib::handle_open_urls(app.app(), json::parse(R"(["quorvy://join/c1", "quorvy://network/n1"])"));
    // A payload that is not a list is ignored, which is why the count below stays at three.
    lib::handle_open_urls(app.app(), json::parse(R"({"not": "a list"})"));
    auto events = link_events(app);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, "share-link-opened");
    EXPECT_EQ(events[1].first, "join-code-opened");
    EXPECT_EQ(events[2].first, "network-link-opened");
}

TEST(DeepLinks, LaunchLinksQueueAtOnceAndAnnounceLater) {
    HeadlessApp app;
    // Taken before the links are routed, so the time measured at the end cannot come out shorter
    // than the real delay.
    auto start = std::chrono::steady_clock::now();
    lib::route_launch_link(app.app(), "quorvy://share/late");
    lib::route_launch_link(app.app(), "quorvy://documents/personal/now");
    // The content link can be taken at once, before the share event has gone out.
    EXPECT_EQ(app.invoke("deep_link_take_pending").value.size(), 1u);
    auto shared = [&] {
        for (auto& [n, p] : app.events())
            if (n == "share-link-opened") return true;
        return false;
    };
    EXPECT_FALSE(shared());
    // Polls every 20 milliseconds and gives up after five seconds, so a lost event fails the next
    // check instead of hanging the test.
    while (!shared() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(shared());
    // The event must also not come too early: at least 800 milliseconds lie between routing and
    // announcement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

}  // namespace

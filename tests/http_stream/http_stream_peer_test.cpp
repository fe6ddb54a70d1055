/*
 * Sends streamed requests to a local server and checks the events they leave in a headless app.
 * The starter given to a send decides its path: either the send answers with streaming true and
 * the body follows as chunk events closed by one done or error event, or it answers with streaming
 * false and the body lands in the fixture's sink. One server serves the whole suite, while each
 * test has its own app and sink. Event names end in the stream id, which is how a test picks out
 * its own. A cancelled or replaced stream gets no closing event.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "http_stream/http_stream.hpp"
#include "sse_stream/sse_stream.hpp"
#include "http_stream/stream_peers.hpp"

using namespace quorvy;
using namespace std::chrono_literals;
namespace qt = quorvy::testing;
using qt::Events;
using Json = common::json::Json;

namespace {

// Holds the body of an answer that the starter did not take. Both callbacks return success, so the
// sink itself never stops a transfer.
class Collect final : public http_request::ResponseSink {
public:
    std::expected<void, std::string> on_head(const http_request::ResponseHead&) override { return {}; }
    std::expected<void, std::string> on_data(std::string_view c) override {
        body.append(c);
        return {};
    }
    // Appended to and never cleared, so two collected sends within one test would run together
    // here.
    std::string body;
};

class StreamPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new qt::SseServer; }
    static void TearDownTestSuite() { delete server; }

    // Adds the server's own test CA to the given settings, so that a TLS request to localhost can
    // be verified. The CA file is in the server's folder, so the suite's server must exist before
    // this is called.
    http_request::Client client(http_request::ClientSettings s = {}) {
        http_request::TlsConfig tls;
        tls.ca_certs = {(server->dir / "ca.pem").string()};
        auto with_tls = http_request::apply_tls_config(std::move(s), tls, "localhost");
        EXPECT_TRUE(with_tls) << with_tls.error();
        auto c = http_request::Client::build(std::move(with_tls->first));
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    // Sends a request without headers or a body of its own. The result comes back once the starter
    // has chosen: with streaming true the events carry the body, otherwise it has been read into
    // collect.
    std::expected<http_stream::StreamedSend, http_request::SendFailure> send(
        const std::string& url, http_stream::StreamStarter starter, http_request::ClientSettings s = {},
        std::string method = "GET") {
        http_request::OutgoingRequest out{method, url, {}, std::nullopt};
        return http_stream::send_streamed(app.app(), client(std::move(s)), std::move(out), collect, std::nullopt, {},
                                          std::move(starter));
    }

    // Streams one URL to its end and returns that stream's events in order, the closing one
    // included. It fits only bodies that end by themselves; an endless one would never meet the
    // condition.
    Events run_text(const std::string& id, const std::string& url) {
        auto r = send(url, http_stream::event_stream_starter(app.app(), id));
        EXPECT_TRUE(r && r->streaming) << url;
        auto all = qt::wait_events(app, "http-stream-", [&](const Events& e) {
            return qt::ended(e, "http-stream-done-" + id, "http-stream-error-" + id);
        });
        // One app may have run several streams: after "bad" and "cut", the events of both are
        // still there. The match is on the ending, so an id such as "x-cut" would also pass for
        // "cut".
        std::erase_if(all, [&](const auto& e) { return !e.first.ends_with("-" + id); });
        return all;
    }

    // Payloads are read as strings, so the name has to be that of a chunk or error event; a done
    // event carries null.
    static std::vector<std::string> texts(const Events& e, const std::string& name) {
        std::vector<std::string> out;
        for (auto& [n, p] : e)
            if (n == name) out.push_back(p.get<std::string>());
        return out;
    }
    static int count(const Events& e, const std::string& name) {
        int n = 0;
        for (auto& ev : e) n += ev.first == name;
        return n;
    }

    static qt::SseServer* server;
    // New for each test, but the cancel functions take an id and no app, so the tests use
    // different ids to keep out of each other's way.
    qt::HeadlessApp app;
    Collect collect;
};
qt::SseServer* StreamPeer::server = nullptr;

TEST_F(StreamPeer, TextChunksKeepCharactersWholeOverTls) {
    auto e = run_text("split", server->tls_url("/split"));
    // No chunk may end inside a character: "h" comes alone, and the bytes C3 A9 open the next
    // chunk together.
    EXPECT_EQ(texts(e, "http-stream-chunk-split"),
              (std::vector<std::string>{"h", "\xC3\xA9llo ", "\xE2\x82\xAC ", "\xC3\xB1!"}));
    ASSERT_EQ(count(e, "http-stream-done-split"), 1);
    EXPECT_TRUE(e.back().second.is_null());
    EXPECT_EQ(e.back().first, "http-stream-done-split");
}

TEST_F(StreamPeer, SendHttpRequestWithAStreamIdAnswersTheHeadAndStreamsTheBody) {
    // The same body through the command: the answer carries only the head and the streaming flag,
    // and the text arrives as events under the given stream_id.
    auto answer = app.invoke("send_http_request",
                             {{"request", {{"method", "GET"}, {"url", server->url("/split")}, {"headers", Json::object()}, {"stream_id", "viaSend"}}}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], 200);
    EXPECT_EQ(answer.value["streaming"], true);
    auto all = qt::wait_events(app, "http-stream-", [](const Events& e) {
        return qt::ended(e, "http-stream-done-viaSend", "http-stream-error-viaSend");
    });
    EXPECT_EQ(texts(all, "http-stream-chunk-viaSend"),
              (std::vector<std::string>{"h", "\xC3\xA9llo ", "\xE2\x82\xAC ", "\xC3\xB1!"}));
    EXPECT_EQ(count(all, "http-stream-done-viaSend"), 1);

    auto plain = app.invoke("send_http_request",
                            {{"request", {{"method", "GET"}, {"url", server->url("/json")}, {"headers", Json::object()}, {"stream_id", "notSse"}}}});
    ASSERT_TRUE(plain.ok) << plain.value.dump();
    // The key is absent, not false, when the body is returned in the answer.
    EXPECT_FALSE(plain.value.contains("streaming")) << "an answer that is no event stream is read as usual";
    EXPECT_NE(plain.value["data"].get<std::string>().find("not an event stream"), std::string::npos);
}

TEST_F(StreamPeer, InvalidTruncatedAndEmptyBodies) {
    auto bad = run_text("bad", server->url("/invalid"));
    // EF BF BD is the replacement character. The literals are broken before b and d because these
    // are hex digits and would otherwise be read as part of the \xBD escape.
    EXPECT_EQ(texts(bad, "http-stream-chunk-bad"),
              (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "d"}));
    auto cut = run_text("cut", server->url("/truncated"));
    // A character cut off by the end of the body comes out as one replacement chunk, and the
    // stream still ends with done, not with an error.
    EXPECT_EQ(texts(cut, "http-stream-chunk-cut"), (std::vector<std::string>{"ok", "\xEF\xBF\xBD"}));
    EXPECT_EQ(count(cut, "http-stream-done-cut"), 1);
    auto empty = run_text("empty", server->url("/empty"));
    // An empty body gives no empty chunk, only the closing event.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].first, "http-stream-done-empty");
}

TEST_F(StreamPeer, ReadFailureEndsWithOneError) {
    auto e = run_text("reset", server->url("/reset"));
    EXPECT_EQ(count(e, "http-stream-done-reset"), 0);
    // What arrived before the failure stays delivered, here two chunks, and the error takes the
    // place of done.
    ASSERT_EQ(count(e, "http-stream-error-reset"), 1);
    EXPECT_FALSE(e.back().second.get<std::string>().empty());
    EXPECT_EQ(texts(e, "http-stream-chunk-reset").size(), 2u);
}

TEST_F(StreamPeer, CancelAndReplaceEndSilently) {
    auto first = send(server->url("/endless?tag=first"), http_stream::event_stream_starter(app.app(), "live"));
    ASSERT_TRUE(first && first->streaming);
    // Two chunks prove that the first stream is running before its id is taken over.
    qt::wait_events(app, "http-stream-chunk-live", [](const Events& e) { return e.size() >= 2; });
    // Starting under an id already in use aborts the older stream and puts the new one in its
    // place.
    auto second = send(server->url("/endless?tag=second"), http_stream::event_stream_starter(app.app(), "live"));
    ASSERT_TRUE(second && second->streaming);
    qt::wait_events(app, "http-stream-chunk-live",
                         [](const Events& e) { return !e.empty() && e.back().second == "data: second\n\n"; });
    EXPECT_TRUE(http_stream::http_stream_cancel("live"));
    // The first cancel removed the entry, so a repeat finds nothing, just as an id that never
    // existed does.
    EXPECT_FALSE(http_stream::http_stream_cancel("live"));
    EXPECT_FALSE(http_stream::http_stream_cancel("never-started"));
    // Leaves time for events already under way to arrive. Only then are two counts taken 300 ms
    // apart, which must be equal if nothing is still sending.
    std::this_thread::sleep_for(300ms);
    auto stream_events = [&] {
        auto all = app.events();
        return std::count_if(all.begin(), all.end(), [](const auto& e) { return e.first.starts_with("http-stream-"); });
    };
    const auto before = stream_events();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stream_events(), before);  // both tasks stopped
    auto all = qt::wait_events(app, "http-stream-", [](const Events&) { return true; });
    // Neither the replaced stream nor the cancelled one may report an end.
    EXPECT_EQ(count(all, "http-stream-done-live") + count(all, "http-stream-error-live"), 0);
    // After the second stream took over, the first one emitted nothing more.
    bool seen_second = false;
    for (auto& [n, p] : all) {
        if (p == "data: second\n\n") seen_second = true;
        if (seen_second) EXPECT_NE(p, "data: first\n\n");
    }
}

TEST_F(StreamPeer, CancelClosesAnIdleConnection) {
    auto r = send(server->url("/quiet"), http_stream::event_stream_starter(app.app(), "quiet"));
    ASSERT_TRUE(r && r->streaming);
    qt::wait_events(app, "http-stream-chunk-quiet", [](const Events& e) { return !e.empty(); });
    EXPECT_TRUE(http_stream::http_stream_cancel("quiet"));
    // The server sends nothing more, so only the cancel itself can end the transfer.
    int closed = 0;
    // The server learns of the closed connection some time after the cancel, so it is asked up to
    // 200 times, 50 ms apart, which is at least ten seconds before the test gives up.
    for (int i = 0; i < 200 && closed == 0; ++i) {
        std::this_thread::sleep_for(50ms);
        // Parsing without exceptions turns empty or broken output into a value that is no object,
        // so that try is skipped and the next one follows.
        const Json answer = Json::parse(qt::command_output("curl -s " + server->url("/quiet-closed")), nullptr, false);
        if (answer.is_object()) closed = answer.value("closed", 0);
    }
    EXPECT_EQ(closed, 1);
}

TEST_F(StreamPeer, ALiveStreamOutlastsTheRequestTimeOut) {
    const Json request = {{"method", "GET"},        {"url", server->url("/endless?tag=long")},
                          {"headers", Json::object()}, {"timeout_ms", 300},
                          {"stream_id", "long"}};
    auto answer = app.invoke("send_http_request", {{"request", request}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["streaming"], true);
    // Well past the 300 ms time-out the stream still delivers and has not ended.
    std::this_thread::sleep_for(1200ms);
    const std::size_t seen = app.events().size();
    // Asks for at least three events more than were seen after the wait, so delivery has to go on
    // beyond the time-out.
    auto later = qt::wait_events(app, "http-stream-", [&](const Events&) { return app.events().size() > seen + 2; });
    std::erase_if(later, [](const auto& e) { return !e.first.ends_with("-long"); });
    EXPECT_EQ(count(later, "http-stream-error-long"), 0) << "the stream was ended by the request's time-out";
    EXPECT_EQ(count(later, "http-stream-done-long"), 0);
    EXPECT_GT(app.events().size(), seen);
    // True only while the stream is still registered; it also ends a stream that would not end by
    // itself.
    EXPECT_TRUE(http_stream::http_stream_cancel("long"));
}

TEST_F(StreamPeer, NonEventStreamIsCollected) {
    auto r = send(server->url("/json"), http_stream::event_stream_starter(app.app(), "j"));
    ASSERT_TRUE(r);
    // The starter turns the answer down by its content type, so the body goes to the sink.
    EXPECT_FALSE(r->streaming);
    EXPECT_EQ(Json::parse(collect.body)["data"], "not an event stream");
}

TEST_F(StreamPeer, AiStreamForwardsDataLines) {
    auto r = send(server->url("/sse"), sse_stream::ai_stream_starter(app.app(), "ai"), {}, "POST");
    ASSERT_TRUE(r && r->streaming);
    auto e = qt::wait_events(app, "ai-stream-", [](const Events& e) {
        return qt::ended(e, "ai-stream-done-ai", "ai-stream-error-ai");
    });
    // Payloads are forwarded as they stand: the leading space of " three" is kept, and an empty
    // data line gives an empty chunk.
    EXPECT_EQ(texts(e, "ai-stream-chunk-ai"),
              (std::vector<std::string>{"one", "two", " three", "", "split", "caf\xC3\xA9", "last"}));
    EXPECT_EQ(e.back().first, "ai-stream-done-ai");
    EXPECT_FALSE(sse_stream::ai_stream_cancel("ai"));  // a finished stream left the registry
}

TEST_F(StreamPeer, AiStreamPlainJsonGivesOnlyDone) {
    auto r = send(server->url("/json"), sse_stream::ai_stream_starter(app.app(), "aj"), {}, "POST");
    // Unlike event_stream_starter, which declines this same answer, the AI starter takes it; with
    // no data lines in it, only done is emitted.
    ASSERT_TRUE(r && r->streaming);
    auto e = qt::wait_events(app, "ai-stream-", [](const Events& e) {
        return qt::ended(e, "ai-stream-done-aj", "ai-stream-error-aj");
    });
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].first, "ai-stream-done-aj");
}

TEST_F(StreamPeer, AiStreamNon2xxGoesBackToTheCaller) {
    auto r = send(server->url("/status/401"), sse_stream::ai_stream_starter(app.app(), "a401"), {}, "POST");
    ASSERT_TRUE(r);
    // A failed status is not streamed, so the caller can read both the code and the provider's
    // message.
    EXPECT_FALSE(r->streaming);
    EXPECT_EQ(r->head.status, 401);
    EXPECT_EQ(collect.body, "no key");
}

TEST_F(StreamPeer, AiStreamCancel) {
    auto r = send(server->url("/endless"), sse_stream::ai_stream_starter(app.app(), "ac"), {}, "GET");
    ASSERT_TRUE(r && r->streaming);
    qt::wait_events(app, "ai-stream-chunk-ac", [](const Events& e) { return !e.empty(); });
    EXPECT_TRUE(sse_stream::ai_stream_cancel("ac"));
    std::this_thread::sleep_for(200ms);
    // The condition holds at once, so this takes the events present after the pause; the later
    // count must match it.
    auto n = qt::wait_events(app, "ai-stream-", [](const Events&) { return true; }).size();
    std::this_thread::sleep_for(300ms);
    auto e = qt::wait_events(app, "ai-stream-", [](const Events&) { return true; });
    EXPECT_EQ(e.size(), n);
    EXPECT_EQ(count(e, "ai-stream-done-ac"), 0);
}

TEST_F(StreamPeer, AiStreamLineThatNeverEndsIsBounded) {
    auto r = send(server->url("/no-line-end"), sse_stream::ai_stream_starter(app.app(), "al"), {}, "GET");
    ASSERT_TRUE(r && r->streaming);
    // The limit is 64 MiB (64 * 1024 * 1024 = 67108864), and that much has to arrive before the
    // error can, hence the longer wait of 60 seconds.
    auto e = qt::wait_events(app, "ai-stream-", [](const Events& e) {
        return qt::ended(e, "ai-stream-done-al", "ai-stream-error-al");
    }, std::chrono::seconds(60));
    EXPECT_EQ(texts(e, "ai-stream-error-al"), (std::vector<std::string>{"the provider sent a line over 67108864 bytes"}));
    // Nothing of the unfinished line is forwarded before the stream is cut.
    EXPECT_EQ(count(e, "ai-stream-chunk-al"), 0);
    EXPECT_FALSE(sse_stream::ai_stream_cancel("al"));
}

TEST_F(StreamPeer, KeyRequestDoesNotFollowRedirectElsewhere) {
    sse_stream::KeyTargets targets;
    targets.targets.emplace_back("openai", std::nullopt);
    const std::string url = server->url("/redirect?to=http://elsewhere.test/steal");
    // The key client's rule stops at a redirect to another host, so the 302 itself becomes the
    // answer; not being a 2xx, it is then left unstreamed. Following it would have given another
    // status or a failure.
    auto r = send(url, sse_stream::ai_stream_starter(app.app(), "ar"),
                  sse_stream::key_stream_client(targets, url, false), "POST");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->streaming);
    EXPECT_EQ(r->head.status, 302);
}

}  // namespace

// Requests with vault-held AI keys against a TLS stand-in of a provider's host.
#include <gtest/gtest.h>

#include <future>

#include "ai_key_ref/ai_key_ref.hpp"
#include "master_support.hpp"
#include "provider_peer.hpp"

namespace quorvy::ai_key_ref {
namespace {

using common::json::Json;
using vault::test::args;
const std::string P(kPrefix);

class AiKeySend : public vault::test::MasterApp {
protected:
    static void SetUpTestSuite() { peer = new testing::ProviderPeer; }
    static void TearDownTestSuite() { delete peer; }
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(vault::test::kPass);
        ok("vault_put_item", args({{"item", Json{{"type", "custom"}, {"name", "__ai_key_openai"},
                                                 {"data", Json{{"apiKey", "sk-test-4242"}}}}}}));
    }
    Json request(const std::string& url, Json headers, Json extra = Json::object()) {
        Json r = {{"method", "POST"}, {"url", url}, {"headers", std::move(headers)},
                  {"tls", {{"verify_ssl", true}, {"ca_certs", {peer->ca()}}, {"client_certs", Json::array()}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
        return r;
    }
    testing::HeadlessApp::Answer send(Json req) { return shell->invoke("send_http_request", {{"request", req}}); }
    static Json echoed(const Json& answer) { return Json::parse(answer["data"].get<std::string>()); }
    static std::vector<std::string> header(const Json& echo, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& h : echo["headers"])
            if (h[0] == name) out.push_back(h[1]);
        return out;
    }
    static testing::ProviderPeer* peer;
};
testing::ProviderPeer* AiKeySend::peer = nullptr;

TEST_F(AiKeySend, KeyReplacesThePlaceholderOnlyInHeaders) {
    const std::string url = "https://user:pw@api.openai.com/echo?q=" + P + "openai";
    auto a = send(request(url, {{"Authorization", "Bearer " + P + "openai"}, {"X-Trace", P + "openai-2"},
                                {"Host", "evil.test"}},
                          {{"body", "keep " + P + "openai"}}));
    ASSERT_TRUE(a.ok) << a.value.dump();
    Json echo = echoed(a.value);
    EXPECT_EQ(header(echo, "authorization"), std::vector<std::string>{"Bearer sk-test-4242"});
    EXPECT_EQ(header(echo, "x-trace"), std::vector<std::string>{"sk-test-4242-2"});
    EXPECT_EQ(header(echo, "host"), std::vector<std::string>{"api.openai.com"}) << "a page's Host header is dropped";
    EXPECT_EQ(echo["body"], "keep " + P + "openai");
    EXPECT_EQ(echo["path"], "/echo?q=" + P + "openai");
}

TEST_F(AiKeySend, RedirectsAreCheckedAndCapped) {
    const Json auth = {{"Authorization", "Bearer " + P + "openai"}};
    // Nine redirects on the provider's host are followed, with the key.
    auto nine = send(request(peer->url("/redirect/8"), auth, {{"method", "GET"}}));
    ASSERT_TRUE(nine.ok) << nine.value.dump();
    EXPECT_EQ(header(echoed(nine.value), "authorization"), std::vector<std::string>{"Bearer sk-test-4242"});
    auto ten = send(request(peer->url("/redirect/9"), auth, {{"method", "GET"}}));
    ASSERT_FALSE(ten.ok);
    EXPECT_NE(ten.value.get<std::string>().find("too many redirects"), std::string::npos) << ten.value;
    // Another host (served by the same stand-in) is never reached: the redirect is the answer.
    for (const std::string to : {"https://api.anthropic.com/echo", "http://api.openai.com/echo",
                                 "https://api.openai.com:8443/echo"}) {
        auto moved = send(request(peer->url("/redirect-to?url=" + to), auth, {{"method", "GET"}}));
        ASSERT_TRUE(moved.ok) << moved.value.dump();
        EXPECT_EQ(moved.value["status"], 302) << to;
        EXPECT_EQ(moved.value["data"], "moved") << to;
    }
}

TEST_F(AiKeySend, RefusalsSendNothing) {
    struct Case {
        std::string url;
        std::string value;
        const char* error;
    };
    const Case cases[] = {
        {peer->local_url("/echo"), "Bearer " + P + "openai", "ai_key_wrong_host"},
        {"http://api.openai.com/echo", "Bearer " + P + "openai", "ai_key_wrong_host"},
        {"https://api.openai.com:8443/echo", "Bearer " + P + "openai", "ai_key_wrong_host"},
        {peer->url("/echo"), "Bearer " + P + "acme", "ai_key_unknown_provider"},
        {"https://api.anthropic.com/echo", P + "anthropic", "ai_key_missing"},
    };
    for (const auto& c : cases) {
        auto a = send(request(c.url, {{"Authorization", c.value}}));
        ASSERT_FALSE(a.ok) << c.url;
        EXPECT_EQ(a.value, c.error) << c.url;
    }
    ok("vault_lock");
    auto locked = send(request(peer->url("/echo"), {{"Authorization", "Bearer " + P + "openai"}}));
    EXPECT_EQ(locked.value, "vault_locked");
    // Without a placeholder the vault is not needed.
    auto plain = send(request(peer->url("/echo"), {{"X-Other", "v"}}));
    EXPECT_TRUE(plain.ok) << plain.value.dump();
}

}  // namespace
}  // namespace quorvy::ai_key_ref

namespace quorvy::ai_key_ref {
namespace {

using Events = std::vector<std::pair<std::string, Json>>;

class AiStream : public AiKeySend {
protected:
    void SetUp() override {
        AiKeySend::SetUp();
        http_request::test_hooks::set_default_ca_file(peer->ca());
    }
    void TearDown() override {
        http_request::test_hooks::set_default_ca_file(std::nullopt);
        AiKeySend::TearDown();
    }
    testing::HeadlessApp::Answer start(const std::string& id, const std::string& url, Json headers) {
        return shell->invoke("ai_stream_start", {{"streamId", id}, {"url", url}, {"headers", std::move(headers)},
                                                 {"body", {{"model", "m"}}}});
    }
    Events wait_for(const std::string& id, const std::string& last) {
        Events mine;
        for (int i = 0; i < 500; ++i) {
            mine.clear();
            bool done = false;
            for (auto& [name, payload] : shell->events()) {
                if (name.ends_with("-" + id)) mine.emplace_back(name, payload);
                done = done || name == last;
            }
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return mine;
    }
};

TEST_F(AiStream, ChunksThenDoneWithTheKeySubstituted) {
    auto a = start("s1", peer->url("/v1/stream"), {{"Authorization", "Bearer " + P + "openai"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
    Events e = wait_for("s1", "ai-stream-done-s1");
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0], (std::pair<std::string, Json>{"ai-stream-chunk-s1", R"({"delta":"Hel"})"}));
    EXPECT_EQ(e[1].second, R"({"delta":"lo","auth":"Bearer sk-test-4242"})");
    EXPECT_EQ(e[2].second, "[DONE]");
    EXPECT_EQ(e[3], (std::pair<std::string, Json>{"ai-stream-done-s1", nullptr}));
}

TEST_F(AiStream, RefusalsAndRedirects) {
    const Json auth = {{"Authorization", "Bearer " + P + "openai"}};
    struct Case {
        std::string id, url;
        Json headers;
        std::string error;
    };
    const Case cases[] = {
        {"", peer->url("/v1/stream"), auth, "stream_id is required"},
        {"a b", peer->url("/v1/stream"), auth, "stream_id may only hold letters, digits, '-', '/', ':' and '_'"},
        {"r1", "http://api.openai.com/v1/stream", auth, "ai_key_wrong_host"},
        {"r2", peer->url("/v1/stream"), {{"x-api-key", P + "acme"}}, "ai_key_unknown_provider"},
        {"r3", "https://api.anthropic.com/v1/stream", {{"x-api-key", P + "anthropic"}}, "ai_key_missing"},
        {"r4", peer->url("/v1/denied"), auth, "401 \u2013 bad key"},
        {"r5", peer->url("/redirect-to?url=https://api.anthropic.com/v1/stream"), auth, "302 \u2013 moved"},
        // A credential without a placeholder follows no redirect either.
        {"r6", peer->url("/redirect/0"), {{"Authorization", "Bearer typed"}}, "302 \u2013 "},
    };
    for (const auto& c : cases) {
        auto a = start(c.id, c.url, c.headers);
        ASSERT_FALSE(a.ok) << c.id;
        EXPECT_EQ(a.value, c.error) << c.id;
    }
    auto ten = start("r7", peer->url("/redirect/9"), auth);
    ASSERT_FALSE(ten.ok);
    EXPECT_NE(ten.value.get<std::string>().find("too many redirects"), std::string::npos) << ten.value;
    for (auto& [name, payload] : shell->events()) EXPECT_FALSE(name.starts_with("ai-stream-")) << name;
}

TEST_F(AiStream, ALiveIdIsNotStartedTwice) {
    const Json auth = {{"Authorization", "Bearer " + P + "openai"}};
    ASSERT_TRUE(start("live", peer->url("/v1/slow"), auth).ok);
    auto again = start("live", peer->url("/v1/stream"), auth);
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.value, "stream_id live is already streaming");
    EXPECT_TRUE(shell->invoke("ai_stream_cancel", {{"streamId", "live"}}).value.get<bool>());
    auto after = start("live", peer->url("/v1/stream"), auth);
    EXPECT_TRUE(after.ok) << after.value.dump();
    wait_for("live", "ai-stream-done-live");
}

TEST_F(AiStream, ConcurrentStartsOfOneIdLetOneThrough) {
    const Json auth = {{"Authorization", "Bearer " + P + "openai"}};
    auto held = [&] {
        auto a = send(request(peer->url("/held"), Json::object(), {{"method", "GET"}}));
        return a.ok ? std::stoi(a.value["data"].get<std::string>()) : -1;
    };
    // The first start waits for its answer's head while the second one begins.
    auto first = std::async(std::launch::async, [&] { return start("twin", peer->url("/v1/held"), auth); });
    for (int i = 0; i < 3000 && held() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held(), 1);
    auto second = start("twin", peer->url("/v1/stream"), auth);
    ASSERT_TRUE(send(request(peer->url("/release"), Json::object(), {{"method", "GET"}})).ok);
    auto a = first.get();
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.value, "stream_id twin is already streaming");
    Events e = wait_for("twin", "ai-stream-done-twin");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], (std::pair<std::string, Json>{"ai-stream-chunk-twin", "held"}));
    // A start that failed gives its id back.
    auto refused = start("gone", peer->url("/v1/denied"), auth);
    ASSERT_FALSE(refused.ok);
    EXPECT_FALSE(shell->invoke("ai_stream_cancel", {{"streamId", "gone"}}).value.get<bool>());
}

}  // namespace
}  // namespace quorvy::ai_key_ref

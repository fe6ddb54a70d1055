// Placeholders, target and redirect rules, and the key lookup in a real vault.
#include <gtest/gtest.h>

#include "ai_key_ref/ai_key_ref.hpp"
#include "master_support.hpp"

namespace quorvy::ai_key_ref {
namespace {

using http_request::RedirectDecision;
using common::json::Json;
using vault::test::args;

const std::string P(kPrefix);

std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

TEST(AiKeyTargets, KnownAndCustomProviders) {
    struct Case {
        const char* url;
        const char* provider;
        std::optional<std::string> base;
        const char* expect;
    };
    const std::optional<std::string> api = "https://llm.example.com/api/";
    const std::optional<std::string> local = " http://localhost:11434 ";
    const Case cases[] = {
        {"https://api.openai.com/v1/chat", "openai", {}, "ok"},
        {"https://API.OpenAI.com:443/v1", "openai", {}, "ok"},
        {"https://u:p@api.openai.com/v1", "openai", {}, "ok"},
        {"http://api.openai.com/v1", "openai", {}, "ai_key_wrong_host"},
        {"https://api.openai.com:8443/v1", "openai", {}, "ai_key_wrong_host"},
        {"https://api.openai.com.evil.test/v1", "openai", {}, "ai_key_wrong_host"},
        {"https://api.anthropic.com/v1", "openai", {}, "ai_key_wrong_host"},
        {"https://api.anthropic.com/v1", "anthropic", api, "ok"},
        {"not a url", "openai", {}, "ai_key_wrong_host"},
        {"https://api.openai.com/", "openaix", {}, "ai_key_unknown_provider"},
        {"https://api.openai.com/", "customabc", api, "ai_key_unknown_provider"},
        {"https://api.openai.com/", "", {}, "ai_key_unknown_provider"},
        {"https://llm.example.com/api", "customllmhostss", api, "ok"},
        {"https://llm.example.com/api/v1/chat", "customllmhostss", api, "ok"},
        {"https://llm.example.com:443/api/v1", "customllmhostss", api, "ok"},
        {"https://llm.example.com/apix", "customllmhostss", api, "ai_key_wrong_host"},
        {"https://llm.example.com:8443/api/v1", "customllmhostss", api, "ai_key_wrong_host"},
        {"http://llm.example.com/api/v1", "customllmhostss", api, "ai_key_wrong_host"},
        {"https://other.example.com/api/v1", "customllmhostss", api, "ai_key_wrong_host"},
        {"https://u:p@llm.example.com/api/v1", "customllmhostss", api, "ai_key_wrong_host"},
        {"https://llm.example.com/api/v1", "customllmhostss", {}, "ai_key_wrong_host"},
        {"http://localhost:11434/v1/chat", "customollamabox", local, "ok"},
        {"http://LOCALHOST:11434/anything", "customollamabox", local, "ok"},
        {"http://localhost:11435/v1", "customollamabox", local, "ai_key_wrong_host"},
        {"http://10.0.0.5:11434/v1", "customremotebox", std::string("http://10.0.0.5:11434"), "ai_key_wrong_host"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(check_target(c.url, c.provider, c.base)), c.expect) << c.url << " " << c.provider;

    EXPECT_TRUE(is_custom_provider("customabcdefgh"));
    EXPECT_TRUE(is_custom_provider("custom" + std::string(24, 'z')));
    EXPECT_FALSE(is_custom_provider("custom" + std::string(25, 'z')));
    EXPECT_FALSE(is_custom_provider("customabcdefg"));
    for (const char* url : {"http://127.0.0.1:1/", "http://[::1]:1/", "http://LocalHost/"})
        EXPECT_TRUE(is_loopback(url)) << url;
    for (const char* url : {"http://127.0.0.2/", "http://sub.localhost/", "file:///tmp/x", "nonsense"})
        EXPECT_FALSE(is_loopback(url)) << url;
}

TEST(AiKeyPlaceholders, FoundInHeaderValuesOnly) {
    const std::string url = "https://api.openai.com/v1?k=" + P + "gemini";
    auto found = placeholders(url, {{"authorization", "Bearer " + P + "openai-1"},
                                    {"x-both", P + "openai " + P + "customabcdefgh/x"},
                                    {"x-plain", "nothing here"}});
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].text, P + "openai");
    EXPECT_EQ((*found)[0].provider, "openai");
    EXPECT_EQ((*found)[1].provider, "customabcdefgh");

    struct Case {
        const char* url;
        std::string value;
        const char* error;
    };
    const Case refused[] = {
        {"https://api.openai.com/", P + "OpenAI", "ai_key_unknown_provider"},
        {"https://api.openai.com/", P + "customabc", "ai_key_unknown_provider"},
        {"https://api.openai.com/", P, "ai_key_unknown_provider"},
        {"http://api.openai.com/", P + "openai", "ai_key_wrong_host"},
        {"https://api.openai.com:8443/", P + "openai", "ai_key_wrong_host"},
        {"https://127.0.0.1/", "x " + P + "anthropic", "ai_key_wrong_host"},
    };
    for (const auto& c : refused) {
        auto r = placeholders(c.url, {{"authorization", c.value}});
        ASSERT_FALSE(r.has_value()) << c.value;
        EXPECT_EQ(r.error(), c.error) << c.value;
    }
}

TEST(AiKeyPlaceholders, SubstitutionReadsPlaceholdersAsTheSearchDoes) {
    // The letters of the first placeholder run into the next prefix, so the
    // search sees one custom key there and the openai text after it is none.
    Headers h = {{"a", P + "customabcdefgh " + P + "customabcdefghij"},
                 {"b", P + "customabcdefgh-2"},
                 {"c", P + "customabcdefghquorvy-vault-ai-key:openai!"}};
    auto found = placeholders("https://llm.example.com/", h);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[2].provider, "customabcdefghquorvy");
    Substitutions subs;
    const char* keys[] = {"K1", "K2", "K3"};
    for (std::size_t i = 0; i < found->size(); ++i)
        subs.emplace_back((*found)[i].text, common::SecretBytes(std::string_view(keys[i])));
    subs.emplace_back(P + "openai", common::SecretBytes(std::string_view("never")));
    substitute(h, subs);
    EXPECT_EQ(h["a"], "K1 K2");
    EXPECT_EQ(h["b"], "K1-2");
    EXPECT_EQ(h["c"], "K3-vault-ai-key:openai!");
}

TEST(AiKeyRedirects, EveryHopIsCheckedAndTheChainIsCapped) {
    KeyTargets t;
    t.targets.emplace_back("openai", std::nullopt);
    t.targets.emplace_back("customllmhostss", std::string("https://api.openai.com/v1"));
    auto rule = t.redirect_policy();
    EXPECT_EQ(rule(1, "https://api.openai.com/v1/next").kind, RedirectDecision::Kind::Follow);
    EXPECT_EQ(rule(9, "https://api.openai.com/v1/next").kind, RedirectDecision::Kind::Follow);
    auto tenth = rule(10, "https://api.openai.com/v1/next");
    EXPECT_EQ(tenth.kind, RedirectDecision::Kind::Fail);
    EXPECT_EQ(tenth.error, "too many redirects");
    // Allowed for one target is not enough: the custom key's base path binds too.
    EXPECT_EQ(rule(1, "https://api.openai.com/v2").kind, RedirectDecision::Kind::Stop);
    EXPECT_EQ(rule(1, "https://evil.test/v1").kind, RedirectDecision::Kind::Stop);
    EXPECT_EQ(rule(1, "http://api.openai.com/v1").kind, RedirectDecision::Kind::Stop);
}

TEST(AiKeyUrls, CredentialsAreStripped) {
    EXPECT_EQ(without_credentials("https://u:p@api.openai.com/v1?q=1"), "https://api.openai.com/v1?q=1");
    EXPECT_EQ(without_credentials("https://api.openai.com/v1"), "https://api.openai.com/v1");
    EXPECT_TRUE(carries_credential({{"X-Api-Key", "k"}}));
    EXPECT_TRUE(carries_credential({{"AUTHORIZATION", "k"}}));
    EXPECT_FALSE(carries_credential({{"x-auth", "k"}}));
    EXPECT_FALSE(carries_api_key_header({{"authorization", "k"}}));
}

class AiKeyVault : public vault::test::MasterApp {
protected:
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(vault::test::kPass);
    }
    void put_key(const std::string& provider, Json data) {
        ok("vault_put_item",
           args({{"item", Json{{"type", "custom"}, {"name", "__ai_key_" + provider}, {"data", std::move(data)}}}}));
    }
    std::string resolve_error(const std::string& url, const std::string& value) {
        Headers h = {{"authorization", value}};
        auto r = resolve(handle(), url, h);
        EXPECT_EQ(h["authorization"], value) << "headers stay unchanged on an error";
        return r ? "ok" : r.error();
    }
};

TEST_F(AiKeyVault, KeysComeFromTheirItemsAndFailuresSendNothing) {
    put_key("openai", {{"apiKey", "sk-live-123"}});
    put_key("anthropic", {{"apiKey", ""}});
    put_key("customllmhostss", {{"apiKey", "ck"}, {"baseUrl", "  "}});
    put_key("customlocalbox", {{"apiKey", "lk"}, {"baseUrl", "http://127.0.0.1:11434/"}});
    ok("vault_put_item", args({{"item", Json{{"type", "note"}, {"name", "__ai_key_gemini"},
                                             {"data", Json{{"apiKey", "wrong type"}}}}}}));

    Headers h = {{"authorization", "Bearer " + P + "openai"}, {"x-copy", P + "openai!"}};
    auto r = resolve(handle(), "https://api.openai.com/v1/chat", h);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(h["authorization"], "Bearer sk-live-123");
    EXPECT_EQ(h["x-copy"], "sk-live-123!");
    ASSERT_EQ(r->targets.size(), 1u);

    Headers local = {{"authorization", P + "customlocalbox"}};
    auto l = resolve(handle(), "http://127.0.0.1:11434/api/chat", local);
    ASSERT_TRUE(l.has_value()) << l.error();
    EXPECT_EQ(local["authorization"], "lk");
    EXPECT_EQ(l->targets.at(0).second, "http://127.0.0.1:11434/");

    EXPECT_EQ(resolve_error("https://api.anthropic.com/v1", P + "anthropic"), "ai_key_missing");
    EXPECT_EQ(resolve_error("https://generativelanguage.googleapis.com/v1", P + "gemini"), "ai_key_missing");
    EXPECT_EQ(resolve_error("https://api.deepseek.com/v1", P + "deepseek"), "ai_key_missing");
    EXPECT_EQ(resolve_error("https://llm.example.com/v1", P + "customllmhostss"), "ai_key_wrong_host");
    EXPECT_EQ(resolve_error("http://127.0.0.1:11435/api", P + "customlocalbox"), "ai_key_wrong_host");

    ok("vault_lock");
    EXPECT_EQ(resolve_error("https://api.openai.com/v1", P + "openai"), "vault_locked");
    // The host rule of a known provider is checked before the vault is read.
    EXPECT_EQ(resolve_error("http://api.openai.com/v1", P + "openai"), "ai_key_wrong_host");
}

}  // namespace
}  // namespace quorvy::ai_key_ref

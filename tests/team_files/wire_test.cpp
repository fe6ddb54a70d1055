// The answer readers, refusals, the feed's not-found rule and Content-Range.
#include <gtest/gtest.h>

#include "team_files/transfer/api.hpp"
#include "team_files/transfer/download.hpp"

namespace quorvy::testing {
namespace {

namespace tr = team_files::transfer;
using tr::wire::Json;

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

tr::api::Answer answer(std::uint16_t status, std::string body) {
    tr::api::Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

template <class T, class R>
std::expected<T, tr::TransferError> read(std::string body, R reader) {
    return tr::api::parse<T>(answer(200, std::move(body)), reader);
}

const auto access_reader = [](Json& v) { return tr::wire::read_access(v); };
const auto start_reader = [](Json& v) { return tr::wire::read_start(v); };

std::string item(const std::string& extra = "") {
    return R"({"version_id":"v1","node_id":"n1","url":"https://s/o","file_key":")" + kKey +
           R"(","size":5,"cipher_size":46,"chunk_size":1048576,"key_alg":"A256GCM-STREAM-v1")" + extra + "}";
}

TEST(WireRecords, AccessAnswers) {
    auto a = read<tr::wire::AccessResponse>(R"({"items":[)" + item() + R"(],"url_expires_in":60,"extra":[1]})",
                                            access_reader);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_EQ(a->items.size(), 1u);
    EXPECT_TRUE(a->missing.empty());
    EXPECT_FALSE(a->items[0].content_mac);
    EXPECT_FALSE(a->items[0].aad);
    EXPECT_EQ(a->items[0].file_key.bytes()[1], 1);
    auto b = read<tr::wire::AccessResponse>(
        R"({"items":[)" + item(R"(,"content_mac":null,"aad":{"team_id":"t","node_id":"n","version_id":"v"})") +
            R"(],"missing":["v9"],"url_expires_in":60})",
        access_reader);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->missing, std::vector<std::string>{"v9"});
    EXPECT_EQ(b->items[0].aad->node_id, "n");

    const std::string k31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
    for (const std::string& bad : std::vector<std::string>{
             std::string(R"({"items":[)") + item() + "]}",                                       // no expiry
             R"({"items":[)" + item() + R"(],"url_expires_in":-1})",                             // negative
             R"({"items":[)" + item() + R"(],"url_expires_in":1.5})",                            // fraction
             R"({"items":[)" + item() + R"(],"url_expires_in":18446744073709551616})",           // too large
             R"({"items":[)" + item() + R"(],"url_expires_in":1,"url_expires_in":2})",           // duplicate
             R"({"items":[)" + item(R"(,"chunk_size":4294967296)") + R"(],"url_expires_in":1})",  // u32
             R"({"items":[)" + item(",\"file_key\":\"" + k31 + "\"") + R"(],"url_expires_in":1})",
             std::string(R"({"items":[{"version_id":"v1"}],"url_expires_in":1})"),
             std::string(""), std::string("[]"), std::string("{\"items\":[]"),
         }) {
        auto r = read<tr::wire::AccessResponse>(bad, access_reader);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "unexpected answer from team storage: unreadable response") << bad;
    }
}

TEST(WireRecords, StartAnswerAndNodeInfo) {
    const std::string start = R"({"upload_id":"u1","node_id":"n1","version_id":"v1","file_key":")" + kKey +
                              R"(","key_alg":"A256GCM-STREAM-v1","part_size":8388608,"part_count":1,)"
                              R"("parts":[{"part_number":1,"url":"https://s/p1"}])";
    auto ok = read<tr::wire::StartResponse>(start + R"(,"url_expires_in":900})", start_reader);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->parts.at(0).url, "https://s/p1");
    EXPECT_FALSE(read<tr::wire::StartResponse>(start + "}", start_reader));

    auto n = read<tr::wire::NodeInfo>(R"({"id":"n1","parent_id":null,"current_version":{"id":"v1"}})",
                                      [](Json& v) { return tr::wire::read_node_info(v); });
    ASSERT_TRUE(n);
    EXPECT_EQ(n->current_version->size, 0u);
    EXPECT_FALSE(n->parent_id);
}

TEST(WireRecords, Refusals) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string code;
    };
    for (const auto& c : std::vector<Case>{
             {404, R"({"error":"conflict"})", "not_found"},
             {409, R"({"error":"upload_lost"})", "upload_lost"},
             {409, R"({"error":"conflict","current_version_id":"v7"})", "conflict"},
             {409, "not json", "http_409"},
             {500, R"({"error":"storage_unconfigured"})", "storage_unconfigured"},
             {503, "", "http_503"},
             {429, R"({"error":"rate_limited"})", "rate_limited"},
         }) {
        auto e = tr::api::refusal(answer(c.status, c.body));
        EXPECT_EQ(e.code(), c.code) << c.body;
        if (c.code == "conflict") {
            EXPECT_EQ(e.current_version_id, "v7");
            EXPECT_FALSE(e.upload_id);
        }
    }
    EXPECT_EQ(tr::api::refusal(answer(500, R"({"error":"storage_unconfigured"})")).status, 500);
    EXPECT_FALSE(tr::api::refusal(answer(500, R"({"error":"storage_unconfigured"})")).is_transient());
}

TEST(WireRecords, FeedPagesAndNodes) {
    const auto page_reader = [](Json& v) { return tr::nodes::read_changes_page(v); };
    auto empty = read<tr::nodes::ChangesPage>("{}", page_reader);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->changes.empty());
    EXPECT_EQ(empty->max_seq, 0u);
    EXPECT_FALSE(empty->has_more || empty->reset || empty->access_rev);

    auto page = read<tr::nodes::ChangesPage>(
        R"({"changes":[{"id":"a"},{"id":"b","deleted":true,"access_lost":true,"kind":"file","permission":"view",)"
        R"("current_version":{"id":"v","size":3},"seq":9}],"max_seq":9,"has_more":true,"access_rev":-2,"reset":false})",
        page_reader);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->changes[0].deleted || page->changes[0].access_lost || page->changes[0].kind);
    EXPECT_TRUE(page->changes[1].access_lost);
    EXPECT_EQ(page->changes[1].current_version->size, 3u);
    EXPECT_EQ(page->access_rev, -2);
    for (std::string bad : {R"({"changes":[{"deleted":true}]})", R"({"max_seq":-1})", R"({"has_more":1})",
                            R"({"changes":{}})", R"({"access_rev":9223372036854775808})"})
        EXPECT_FALSE(read<tr::nodes::ChangesPage>(bad, page_reader)) << bad;

    struct Case {
        std::optional<std::string> body;
        std::string code;
    };
    for (const auto& c : std::vector<Case>{{R"({"error":"team_not_found"})", "team_not_found"},
                                           {R"({"error":"gone"})", "not_found"},
                                           {"", "not_found"},
                                           {"<html>", "not_found"},
                                           {std::nullopt, "not_found"}}) {
        auto e = tr::nodes::feed_not_found(c.body);
        EXPECT_EQ(e.code(), c.code);
        if (c.code == "team_not_found") {
            EXPECT_EQ(e.status, 404);
        }
    }
}

TEST(ContentRange, StartMustEqualTheOffset) {
    struct Case {
        std::string header;
        std::uint64_t offset;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {"bytes 100-199/200", 100, true},
             {"bytes +100-199/200", 100, true},
             {"bytes 100", 100, true},
             {"bytes 0-9/10", 100, false},
             {"bytes -100-199/200", 100, false},
             {"bytes  100-199/200", 100, false},
             {"Bytes 100-199/200", 100, false},
             {"bytes 100\x01-199/200", 100, false},
             {"bytes 18446744073709551616-", 0, false},
             {"bytes 18446744073709551615-", 18446744073709551615ULL, true},
             {"bytes -5/10", 0, false},
             {"bytes 10\t-", 10, false},
             {"", 0, false},
         })
        EXPECT_EQ(tr::download::range_starts_at(c.header, c.offset), c.ok) << c.header;
}

TEST(ApiIds, IdentifierRule) {
    EXPECT_TRUE(tr::api::is_id(std::string(32, 'a') + std::string(16, 'Z') + "0123456789-_abcd"));
    for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                            std::string("\xc3\xa9t\xc3\xa9"), std::string("a b")})
        EXPECT_FALSE(tr::api::is_id(bad)) << bad;
}

}  // namespace
}  // namespace quorvy::testing

// The sync service client against the stand-in service: addresses, headers,
// answer classification, decoding of bad answers, the wire op, and one run
// over TLS.
#include <gtest/gtest.h>

#include "standins/sync_service/standin.hpp"
#include "sync/engine/cloud_target.hpp"

namespace quorvy::sync {
namespace {

using Json = common::json::Json;
using testing::SyncStandIn;
using namespace std::chrono_literals;

// Takes bare scalars as well as objects, which the wire_id checks below rely on when they pass
// texts such as 12.5 or null.
Json J(std::string_view text) { return Json::parse(text); }

// A kind other than the three tested here falls through to a workspace target, so a misspelt kind
// does not fail by itself. The team and workspace ids hold a space, a slash, a two-byte letter and
// a question mark, so that addresses built from them show whether escaping works. The team id must
// stay equal to the one registered in Client::SetUp.
CloudTarget target_of(const std::string& kind, engine::AuthCfg auth) {
    if (kind == "personal") return CloudTarget::new_personal(std::move(auth));
    if (kind == "vault") return CloudTarget::new_vault(std::move(auth));
    if (kind == "team") return CloudTarget::new_team(std::move(auth), "t 1/é");
    return CloudTarget::new_workspace(std::move(auth), "ws?1", "uid-1");
}

engine::AuthCfg auth_at(std::string base) {
    engine::AuthCfg a;
    a.token = common::SecretBytes(std::string_view("tok"));
    a.base_url = std::move(base);
    a.client_id = "client-1";
    return a;
}

TEST(SyncAddresses, FourKindsWithAnyNumberOfTrailingSlashes) {
    struct Case {
        std::string kind, push;
    } cases[] = {
        {"personal", "https://s.example/api/sync/personal/push"},
        {"vault", "https://s.example/api/sync/vault/push"},
        {"team", "https://s.example/api/sync/team/t%201%2F%C3%A9/push"},
        {"workspace", "https://s.example/api/workspaces/ws%3F1/sync/push"},
    };
    // Each of the four kinds is built with three spellings of the base. For the team id "t 1/é"
    // the space becomes %20, the slash %2F and the é its two UTF-8 bytes %C3%A9.
    for (const auto& c : cases)
        for (std::string suffix : {"", "/", "///"}) {
            const auto t = target_of(c.kind, auth_at("https://s.example/api" + suffix));
            EXPECT_EQ(t.url("push"), c.push) << c.kind << " base suffix '" << suffix << "'";
            EXPECT_EQ(t.base(), "https://s.example/api");
        }
    // Letters, digits and the marks - _ . ~ pass through unchanged.
    EXPECT_EQ(path_segment("a-b_c.d~e"), "a-b_c.d~e");
    // The dots stay but the slash is escaped, so an id like this remains one path segment and
    // cannot climb to another route.
    EXPECT_EQ(path_segment("../x"), "..%2Fx");
}

class Client : public ::testing::Test {
protected:
    void SetUp() override {
        svc.token("tok", "u1");
        // The team must exist with u1 as a member before a team call: a user outside the team gets
        // 403, as the end of TeamAreasOfTheStandIn shows.
        svc.control("POST", "team", J(R"({"team_id":"t 1/é","members":{"u1":"member"}})"));
    }
    // Returns a new target on each call, so a test that changes the settings or address of one
    // target leaves later ones alone.
    CloudTarget target(const std::string& kind = "personal", std::string suffix = "") const {
        return target_of(kind, svc.auth("tok", "client-1", "u1", suffix));
    }
    SyncStandIn svc;
};

TEST_F(Client, EveryKindReachesItsRouteWithItsHeaders) {
    for (std::string kind : {"personal", "vault", "team", "workspace"}) {
        // Without this the entry count and the indexes 0 and 1 below would include the calls of
        // the previous kind.
        svc.clear_journal();
        // The extra slashes make real requests go through the same trimming that SyncAddresses
        // checks on text alone.
        const auto t = target(kind, "//");
        // The pull must come before the push, since the journal is read by position: j[0] is the
        // pull and j[1] the push.
        auto pulled = t.pull(0);
        ASSERT_TRUE(pulled.has_value()) << kind << ": " << pulled.error().display();
        auto pushed = t.push_atomic({}, false);
        ASSERT_TRUE(pushed.has_value()) << kind << ": " << pushed.error().display();
        const Json j = svc.journal();
        ASSERT_EQ(j.size(), 2u);
        EXPECT_EQ(j[0]["path"], t.url("pull").substr(svc.base().size())) << kind;
        // Query parameters are journalled as name and value pairs, with the number 0 as the text
        // "0".
        EXPECT_EQ(j[0]["query"], J(R"([["since","0"]])"));
        EXPECT_EQ(j[1]["route"], "push");
        for (const auto& e : j) {
            const Json& h = e["headers"];
            EXPECT_EQ(h["Authorization"], "Bearer tok") << kind;
            EXPECT_EQ(h["X-Client-Id"], "client-1") << kind;
            EXPECT_EQ(h["Accept"], "application/json") << kind;
            // Comparing the two booleans checks both directions: the header is there for the vault
            // and absent for the other three kinds.
            EXPECT_EQ(h.contains("X-Quorvy-Vault-Format"), kind == "vault") << kind;
            if (kind == "vault") {
                EXPECT_EQ(h["X-Quorvy-Vault-Format"], "2");
            }
        }
        EXPECT_EQ(j[1]["headers"]["Content-Type"], "application/json");
        // A push with no ops still goes out, with an empty list and not a missing field.
        EXPECT_EQ(j[1]["body"], J(R"({"client_id":"client-1","ops":[]})"));
    }
    // The stand-in refuses a call that lacks a required header, and the client reports it as a server failure.
    SyncRequest bare{"GET", target("vault").url("meta"), {{"Authorization", "Bearer tok"}, {"Accept", "application/json"}}, {}};
    // This request is put together by hand and skips the headers a CloudTarget adds. send gives a
    // value for a 400 too; it is handle_json that turns the status into an error.
    auto answer = sync_http_client().send(bare);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(handle_json(*answer).error().display(),
              R"(server: 400 Bad Request: {"error": "missing_header", "header": "X-Client-Id"})");
    bare.headers.emplace_back("X-Client-Id", "c");
    answer = sync_http_client().send(bare);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(handle_json(*answer).error().display(),
              R"(server: 400 Bad Request: {"error": "missing_header", "header": "X-Quorvy-Vault-Format"})");
}

TEST_F(Client, StatusesBecomeOutcomes) {
    // 303 characters in 304 bytes. The expected text keeps the first 300 characters, which is 301
    // bytes; a cut at 300 bytes would split the é and leave invalid UTF-8.
    const std::string long_body = std::string(299, 'x') + "éZZZ";  // the 300th character is two bytes
    struct Case {
        Json fault;
        // The table fixes the mapping: 403, 404, 413 and 422 are Rejected, 401 is Auth, and the
        // other failing statuses listed are Server. The one exception is a 401 whose JSON body
        // says device_revoked, which is Server; the same words as plain text, or in a body that
        // breaks off, leave it Auth.
        TargetError::Kind kind;
        // Nonzero only for Rejected. A Server error keeps its code in the display text alone, so a
        // 500 has status 0 here.
        std::uint16_t status;
        std::string display;
    } cases[] = {
        {J(R"({"status":401,"json":{"error":"device_revoked"}})"), TargetError::Kind::Server, 0,
         R"(server: 401: {"error": "device_revoked"})"},
        {J(R"({"status":401,"body":"device_revoked"})"), TargetError::Kind::Auth, 0, "auth_error"},
        {J(R"({"status":401,"json":{"error":"expired"}})"), TargetError::Kind::Auth, 0, "auth_error"},
        {J(R"({"status":403,"body":"no"})"), TargetError::Kind::Rejected, 403, "server: 403 Forbidden: no"},
        {J(R"({"status":404,"body":""})"), TargetError::Kind::Rejected, 404, "server: 404 Not Found: "},
        {Json{{"status", 413}, {"body", long_body}}, TargetError::Kind::Rejected, 413,
         "server: 413 Payload Too Large: " + std::string(299, 'x') + "é"},
        {J(R"({"status":422,"body":"bad op"})"), TargetError::Kind::Rejected, 422,
         "server: 422 Unprocessable Entity: bad op"},
        {J(R"({"status":409,"body":"conflict"})"), TargetError::Kind::Server, 0, "server: 409 Conflict: conflict"},
        {J(R"({"status":500,"body":"boom"})"), TargetError::Kind::Server, 0,
         "server: 500 Internal Server Error: boom"},
        {J(R"({"status":503,"body":"later"})"), TargetError::Kind::Server, 0, "server: 503 Service Unavailable: later"},
        {J(R"({"status":599,"body":"odd"})"), TargetError::Kind::Server, 0, "server: 599 <unknown status code>: odd"},
        // Redirects are never followed: a 3xx is a failing answer like any other.
        {J(R"({"status":302,"body":"moved","headers":{"Location":"/sync/personal/pull?since=0"}})"),
         TargetError::Kind::Server, 0, "server: 302 Found: moved"},
        // A head whose body breaks off is judged by its status, with the body unread.
        {J(R"({"status":413,"body":"too big","truncate":true})"), TargetError::Kind::Rejected, 413,
         "server: 413 Payload Too Large: "},
        {J(R"({"status":403,"body":"no","truncate":true})"), TargetError::Kind::Rejected, 403,
         "server: 403 Forbidden: "},
        {J(R"({"status":401,"json":{"error":"device_revoked"},"truncate":true})"), TargetError::Kind::Auth, 0,
         "auth_error"},
        {J(R"({"status":500,"body":"boom","truncate":true})"), TargetError::Kind::Server, 0,
         "server: 500 Internal Server Error: "},
    };
    for (const auto& c : cases) {
        // One fault is queued for the one call that follows, so each case meets only its own
        // answer.
        svc.faults(Json::array({c.fault}));
        svc.clear_journal();
        auto r = target().pull(7);
        ASSERT_FALSE(r.has_value()) << c.fault.dump();
        EXPECT_EQ(r.error().kind, c.kind) << c.fault.dump();
        EXPECT_EQ(r.error().status, c.status) << c.fault.dump();
        EXPECT_EQ(r.error().display(), c.display) << c.fault.dump();
        // A single entry means the client neither tried again after the failure nor went to the
        // Location of the 302.
        EXPECT_EQ(svc.journal().size(), 1u) << c.fault.dump();
    }
    // A push gets the same classification.
    svc.faults(J(R"([{"status":413,"body":"too big"}])"));
    auto pushed = target().push_atomic({}, false);
    ASSERT_FALSE(pushed.has_value());
    // Compares the whole error, not just its text. The "server: " prefix is missing here because
    // display() adds it.
    EXPECT_EQ(pushed.error(), TargetError::rejected(413, "413 Payload Too Large: too big"));
}

// A failing status can be judged without its body, but a success cannot. The answer did begin, so
// the result is a Server error and not Offline.
TEST_F(Client, ABrokenOffSuccessBodyIsABadBody) {
    svc.faults(J(R"([{"json":{"results":[],"has_more":false},"truncate":true}])"));
    auto r = target().pull(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TargetError::Kind::Server);
    EXPECT_TRUE(r.error().display().starts_with("server: bad response body: ")) << r.error().display();
}

TEST_F(Client, NoAnswerIsOffline) {
    // The connection closes without an answer.
    svc.faults(J(R"([{"drop":true}])"));
    auto dropped = target().pull(0);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_TRUE(dropped.error().is_offline()) << dropped.error().display();
    EXPECT_TRUE(dropped.error().display().starts_with("offline: "));

    svc.faults(J(R"([{"delay_ms":1500}])"));
    auto slow = target();
    slow.client.settings.request_timeout = 300ms;
    auto timed_out = slow.pull(0);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().is_offline()) << timed_out.error().display();

    const int closed = testing::free_port();
    auto nobody = target_of("personal", auth_at("http://127.0.0.1:" + std::to_string(closed)));
    EXPECT_TRUE(nobody.pull(0).error().is_offline());

    // Base addresses that do not parse fail every call as Offline, before any request.
    for (std::string base : {"not a url", "http://[::1", "", "ftp://127.0.0.1:1"}) {
        auto t = target_of("team", auth_at(base));
        // The braces make all three calls before the loop body runs. The push is checked
        // separately below because it returns a different type.
        for (auto r : {t.pull(0), t.fetch_meta(), t.get_path("teams/x/access")}) {
            ASSERT_FALSE(r.has_value()) << base;
            EXPECT_TRUE(r.error().is_offline()) << base << ": " << r.error().display();
        }
        EXPECT_TRUE(t.push_atomic({}, true).error().is_offline()) << base;
    }
}

TEST_F(Client, TokenTravelsOnlyOverHttpsOrLoopback) {
    // Plain http to a host that is not a loopback address: refused before sending.
    auto remote = target_of("personal", auth_at("http://sync.invalid"));
    auto r = remote.pull(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_offline());
    // Names under .invalid never resolve, so a failed lookup would be offline as well. Only the
    // mention of https in the text proves that the client refused to send the token.
    EXPECT_NE(r.error().text.find("https"), std::string::npos) << r.error().text;
    // localhost and 127.x are loopback.
    auto local = target_of("personal", svc.auth("tok", "client-1", "u1"));
    local.auth.base_url = "http://localhost:" + std::to_string(svc.port());
    EXPECT_TRUE(local.pull(0).has_value());
}

TEST_F(Client, BadAnswersFailToDecode) {
    struct Case {
        std::string fault;
        std::string display_prefix;
    } pulls[] = {
        {R"({"invalid_json":true})", "server: bad response body: "},
        {R"({"body":"<html>"})", "server: bad response body: "},
    };
    // A pull fails here only because the body is not JSON. pull returns the parsed JSON as it is,
    // and its fields are checked later by read_pull_response, which SyncDecoders covers.
    // push_atomic decodes the fields itself.
    for (const auto& c : pulls) {
        svc.faults(Json::array({J(c.fault)}));
        auto r = target().pull(0);
        ASSERT_FALSE(r.has_value()) << c.fault;
        EXPECT_TRUE(r.error().display().starts_with(c.display_prefix)) << r.error().display();
    }
    // Push answers go through the strict decoder.
    struct PushCase {
        std::string answer;
        std::string error;  // empty: decodes
    } pushes[] = {
        {R"({"max_seq":3})", "server: bad response body: missing field `results`"},
        {R"({"results":{}})", "server: bad response body: invalid type: map, expected a sequence"},
        {R"({"results":[{"status":"ok"}]})", "server: bad response body: missing field `entity_id`"},
        {R"({"results":[{"entity_id":"a","status":"ok","version":1.5}]})",
         "server: bad response body: invalid type: floating point `1.5`, expected i64"},
        {R"({"results":[],"max_seq":null})", "server: bad response body: invalid type: null, expected i64"},
        {R"({"results":[]})", ""},
        {R"({"results":[],"atomic_rejected":null})", ""},
    };
    for (const auto& c : pushes) {
        svc.faults(Json::array({Json{{"json", J(c.answer)}}}));
        auto r = target().push_atomic({}, false);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.answer << ": " << r.error().display();
            // A missing max_seq counts as 0 while an explicit null is an error, as the table
            // shows. For atomic_rejected, missing and null both mean no value.
            EXPECT_EQ(r->max_seq, 0);
            EXPECT_FALSE(r->atomic_rejected.has_value());
        } else {
            ASSERT_FALSE(r.has_value()) << c.answer;
            EXPECT_EQ(r.error().display(), c.error) << c.answer;
        }
    }
}

TEST(SyncDecoders, PullAnswers) {
    struct Case {
        std::string json;
        std::string error;  // empty: decodes
    } cases[] = {
        {R"({"max_seq":1})", "missing field `changes`"},
        {R"({"changes":[],"has_more":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"changes":[],"has_more":null})", "invalid type: null, expected a boolean"},
        {R"({"changes":[{"entity_id":"x"}]})", "missing field `entity_type`"},
        {R"({"changes":[{"entity_type":"collections","entity_id":7}]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"changes":[{"entity_type":"collections","entity_id":"c","server_seq":18446744073709551615}]})",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {R"({"changes":[]})", ""},
    };
    // The large server_seq is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed
    // one, so it has to be refused and not wrapped to -1.
    for (const auto& c : cases) {
        auto r = read_pull_response(J(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
            EXPECT_FALSE(r->has_more);
            EXPECT_EQ(r->max_seq, 0);
        } else {
            ASSERT_FALSE(r.has_value()) << c.json;
            EXPECT_EQ(r.error(), c.error) << c.json;
        }
    }
    // Uses the largest signed 64-bit value for both sequence numbers and an unknown key, "extra",
    // which must not make decoding fail.
    auto full = read_pull_response(J(R"({"changes":[{"entity_type":"requests","entity_id":"r","extra":1,
        "server_seq":9223372036854775807,"updated_at":5}],"max_seq":9223372036854775807,"has_more":true,
        "access_rev":4,"passkey_records":null})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    const RemoteChange& c = full->changes.at(0);
    // version, deleted and data are absent from the input, so these are the decoder's defaults.
    EXPECT_EQ(c.version, 1);
    EXPECT_FALSE(c.deleted);
    EXPECT_TRUE(c.data.is_null());
    EXPECT_EQ(c.server_seq, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(full->access_rev, 4);
    // An explicit null reads the same as a missing field here, unlike has_more, where null is an
    // error.
    EXPECT_FALSE(full->passkey_records.has_value());
    // The text comparison pins the key order too. Defaults are written out, and the unknown
    // "extra" is dropped.
    EXPECT_EQ(c.to_json().dump(),
              R"({"entity_type":"requests","entity_id":"r","deleted":false,"version":1,)"
              R"("server_seq":9223372036854775807,"updated_at":5,"data":null})");

    EXPECT_EQ(wire_id(J(R"("12")")), 12);
    EXPECT_EQ(wire_id(J(R"("-9223372036854775808")")), std::numeric_limits<std::int64_t>::min());
    // The whole text has to be a number in range: a trailing letter, a lone sign, a fraction and
    // 2^63, one past the largest value, all give no id.
    for (auto no : {R"("12a")", R"("")", R"("+")", "12.5", "null", "true", R"("9223372036854775808")"})
        EXPECT_FALSE(wire_id(J(no)).has_value()) << no;
    // access_rev may come as text. Area entries without a usable id are skipped and do not fail
    // the answer: 5 is no object, {"x":1} has no id and "a" is no number, which leaves 1 and 2.
    auto access = read_access_answer(J(R"({"access_rev":"3","areas":[{"id":1},{"id":"2"},5,{"x":1},{"id":"a"}]})"));
    EXPECT_EQ(access.access_rev, 3);
    EXPECT_EQ(access.areas, (std::vector<std::int64_t>{1, 2}));
    // 1.0 is written as a floating point number, so it does not count as a cursor even though its
    // value is whole.
    EXPECT_FALSE(read_area_page(J(R"({"next":1.0})")).next.has_value());
}

TEST(SyncWireOp, RowsBecomeOps) {
    auto ws = CloudTarget::new_workspace(auth_at("http://127.0.0.1:1"), "srv", "uid-9");
    // The first value is the base version, empty for a record the service has not versioned yet,
    // and the last one is updated_at.
    Mutation item{std::nullopt, "w", "schema_items", "s1", "upsert", J(R"({"set":{"name":"n"},"unset":[]})"), 4, 1000};
    const Json op = ws.to_wire_op(item);
    std::vector<std::string> keys;
    for (auto it = op.begin(); it != op.end(); ++it) keys.push_back(it.key());
    // Compares the keys in iteration order, so a reordered op fails as well as one with a missing
    // or extra key.
    EXPECT_EQ(keys, (std::vector<std::string>{"entity_type", "entity_id", "op", "fields", "base_version", "updated_at",
                                              "client_now_ms"}));
    // schema_items and schema_folders share one wire type. The added "kind" in the set fields
    // keeps the item recognisable on the other side.
    EXPECT_EQ(op["entity_type"], "schema_nodes");
    EXPECT_EQ(op["fields"].dump(), R"({"set":{"name":"n","kind":"item"},"unset":[]})");
    EXPECT_TRUE(op["base_version"].is_null());
    EXPECT_EQ(op["updated_at"], 1000);
    // Checks the unit: a clock read in seconds would be about a thousand times smaller and fail.
    EXPECT_GT(op["client_now_ms"].get<std::int64_t>(), 1'600'000'000'000);

    Mutation folder{3, "w", "schema_folders", "f1", "delete", nullptr, 5, 1};
    EXPECT_EQ(ws.to_wire_op(folder)["entity_type"], "schema_nodes");
    // A delete has no set object to put a kind into, so its fields stay null.
    EXPECT_TRUE(ws.to_wire_op(folder)["fields"].is_null());
    EXPECT_EQ(ws.to_wire_op(folder)["base_version"], 3);

    Mutation record{1, "w", "workspaces", "local-ws", "upsert", J(R"({"set":{"name":"W"},"unset":[]})"), 6, 2};
    // The device's own workspace id does not leave the device; the record travels under the uid
    // given to new_workspace.
    EXPECT_EQ(ws.to_wire_op(record)["entity_id"], "uid-9");
    const std::vector<Mutation> batch{item, record};
    // The way back: an acknowledgement names the cloud uid, and the batch that was pushed supplies
    // the local id it stands for. Other ids, such as "s1", come back unchanged.
    EXPECT_EQ(ws.ack_entity_id("uid-9", batch), "local-ws");
    EXPECT_EQ(ws.ack_entity_id("s1", batch), "s1");
    auto personal = CloudTarget::new_personal(auth_at("http://127.0.0.1:1"));
    EXPECT_EQ(personal.to_wire_op(record)["entity_id"], "");
}

TEST_F(Client, PushMergeModelOfTheStandIn) {
    const auto t = target();
    // base is the record version the writer last saw and at is the writer's clock. The service
    // decides conflicts field by field from these two.
    auto op = [&](std::string id, Json set, std::optional<std::int64_t> base, std::int64_t at) {
        return t.to_wire_op(Mutation{base, "personal:u1", "extension_documents", std::move(id), "upsert",
                                     Json{{"set", std::move(set)}, {"unset", Json::array()}}, 0, at});
    };
    auto first = t.push_atomic({op("r1", J(R"({"title":"a","body":"x"})"), std::nullopt, 100)}, false);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->results.at(0).version, 1);
    EXPECT_EQ(first->results.at(0).server_seq, 1);
    // A stale base with an older clock loses the field it shares with a later write.
    auto second = t.push_atomic({op("r1", J(R"({"title":"b"})"), 1, 200)}, false);
    // The second push made version 2 with title "b" at clock 200. This one still builds on version
    // 1 at clock 150, so its title "c" loses, while its body "y" meets no later write and is
    // accepted as version 3.
    auto stale = t.push_atomic({op("r1", J(R"({"title":"c","body":"y"})"), 1, 150)}, false);
    ASSERT_TRUE(second && stale);
    EXPECT_EQ(stale->results.at(0).status, "ok");
    EXPECT_EQ(stale->results.at(0).version, 3);
    // Lists only the field where the service's value replaced the one sent, so body is not in it.
    EXPECT_EQ(stale->results.at(0).merged_fields, J(R"({"title":"b"})"));
    EXPECT_EQ(stale->max_seq, 3);

    // An atomic batch with one refused op changes nothing.
    svc.config(J(R"({"read_only_scopes":[]})"));
    auto atomic = t.push_atomic({op("r2", J("{}"), std::nullopt, 1),
                                 Json{{"entity_type", "nope"}, {"entity_id", "z"}, {"op", "upsert"}}},
                                true);
    // The request itself succeeds; the refusal is inside the answer. Even the valid op for r2 is
    // marked as rejected, because the unknown type next to it sinks the batch.
    ASSERT_TRUE(atomic.has_value());
    EXPECT_EQ(atomic->atomic_rejected, true);
    EXPECT_EQ(atomic->results.at(0).error, "atomic_batch_rejected");
    // Still 3, the value after the three pushes above, so r2 was not stored.
    EXPECT_EQ(svc.state("personal:u1")["head"], 3);

    // Numbers kept as written travel as the numbers they are.
    svc.clear_journal();
    ASSERT_TRUE(t.push_atomic({op("r9", J(R"({"n":1.50,"big":123456789012345678901234567890})"), std::nullopt, 300)},
                              false));
    const Json sent = svc.journal().at(0)["body"]["ops"][0]["fields"]["set"];
    EXPECT_EQ(sent["n"], 1.5) << sent.dump();
    // Thirty digits do not fit a 64-bit integer; the check is that the value is neither turned
    // into a string nor lost.
    EXPECT_TRUE(sent["big"].is_number()) << sent.dump();

    // A device clock two minutes ahead is reported.
    Json ahead = op("r3", J("{}"), std::nullopt, 1);
    ahead["client_now_ms"] = ahead["client_now_ms"].get<std::int64_t>() + 120'000;
    auto skewed = t.push_atomic({ahead}, false);
    ASSERT_TRUE(skewed.has_value());
    ASSERT_TRUE(skewed->results.at(0).clock_skew_ms.has_value());
    // The clock was moved by 120,000 ms. The lower bound leaves 20 seconds for the time between
    // stamping the op and the service reading it.
    EXPECT_GT(*skewed->results.at(0).clock_skew_ms, 100'000);

    // Kept last, since any later push to this scope would be refused as well.
    svc.config(J(R"({"read_only_scopes":["personal:u1"]})"));
    auto ro = t.push_atomic({op("r4", J("{}"), std::nullopt, 1)}, false);
    ASSERT_TRUE(ro.has_value());
    EXPECT_EQ(ro->results.at(0).error, "read_only");
}

TEST_F(Client, TeamAreasOfTheStandIn) {
    // Must equal the id in target_of, because target("team") below addresses that team.
    const std::string team = "t 1/é";
    svc.token("tok2", "u2");
    // Posts the same team again, now with a second member and two areas: u1 can see area 7 and u2
    // area 8.
    svc.control("POST", "team", Json{{"team_id", team},
                                    {"members", {{"u1", "member"}, {"u2", "viewer"}}},
                                    {"areas", {{"7", {"u1"}}, {"8", {"u2"}}}},
                                    {"access_rev", 3}});
    const auto t = target("team");
    std::vector<Json> ops;
    for (std::string id : {"a", "b", "c"})
        ops.push_back(t.to_wire_op(Mutation{std::nullopt, "team:x", "extension_documents", id, "upsert",
                                            J(R"({"set":{"v":1},"unset":[]})"), 0, 5}));
    ASSERT_TRUE(t.push_atomic(ops, false).has_value());
    // After this a is in u1's area, b is in an area u1 cannot see, and c is in none. The checks
    // below follow these three cases.
    svc.control("POST", "assign", {{"scope", "team:" + team}, {"entity_id", "a"}, {"area", 7}});
    svc.control("POST", "assign", {{"scope", "team:" + team}, {"entity_id", "b"}, {"area", 8}});

    auto access = t.fetch_access();
    ASSERT_TRUE(access.has_value()) << access.error().display();
    const AccessAnswer seen = read_access_answer(*access);
    EXPECT_EQ(seen.access_rev, 3);
    EXPECT_EQ(seen.areas, std::vector<std::int64_t>{7});

    auto pulled = t.pull(0);
    ASSERT_TRUE(pulled.has_value());
    EXPECT_EQ((*pulled)["access_rev"], 3);
    // Indexed by id so that the checks do not depend on the order of the changes.
    Json by_id = Json::object();
    for (const auto& c : (*pulled)["changes"]) by_id[c["entity_id"].get<std::string>()] = c;
    EXPECT_TRUE(by_id["c"]["access_area_id"].is_null());
    EXPECT_EQ(by_id["a"]["access_area_id"], 7);
    // A record outside the reader's areas arrives as a tombstone, and access_lost tells it apart
    // from a real delete.
    EXPECT_EQ(by_id["b"]["access_lost"], true);
    EXPECT_EQ(by_id["b"]["deleted"], true);

    auto page = t.fetch_area_page(7, 0);
    ASSERT_TRUE(page.has_value());
    const AreaPage area = read_area_page(*page);
    // Only a is listed: the page holds the records of the area asked for, so c, which has no area,
    // is not in it.
    ASSERT_EQ(area.extension_documents.size(), 1u);
    EXPECT_EQ(area.extension_documents[0]["entity_id"], "a");
    EXPECT_FALSE(area.next.has_value());
    auto hidden = t.fetch_area_page(8, 0);
    ASSERT_FALSE(hidden.has_value());
    // An area the user may not see answers 404, just as a missing one would, and not 403.
    EXPECT_EQ(hidden.error().status, 404);
    const Json j = svc.journal();
    EXPECT_EQ(j.back()["path"], "/sync/team/t%201%2F%C3%A9/areas/8/bootstrap");
    // The 0 comes from the call; the limit of 1000 is added by fetch_area_page.
    EXPECT_EQ(j.back()["query"], J(R"([["after","0"],["limit","1000"]])"));

    // A viewer's pushes are refused as read-only; a stranger is forbidden.
    auto viewer = CloudTarget::new_team(svc.auth("tok2", "c2", "u2"), team);
    // A member without write access gets a normal answer with an error on the op, whereas the
    // stranger below has the whole call refused with 403.
    auto ro = viewer.push_atomic({ops[0]}, false);
    ASSERT_TRUE(ro.has_value());
    EXPECT_EQ(ro->results.at(0).error, "read_only");
    svc.token("tok3", "u3");
    EXPECT_EQ(CloudTarget::new_team(svc.auth("tok3", "c3"), team).pull(0).error().status, 403);
}

TEST(SyncTls, PullOverHttpsWithTheThrowawayCa) {
    SyncStandIn svc(true);
    svc.token("tok", "u1");
    auto t = CloudTarget::new_personal(svc.auth("tok", "c", "u1", "/"));
    auto r = t.pull(0);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)["max_seq"], 0);
    // Plain http against the TLS port gets no answer.
    auto plain = CloudTarget::new_personal(svc.auth("tok", "c"));
    // Changed after the target was built, which works because the address is read when the call is
    // made.
    plain.auth.base_url = "http://127.0.0.1:" + std::to_string(svc.port());
    EXPECT_TRUE(plain.pull(0).error().is_offline());
    // Without the CA the certificate is not trusted.
    set_sync_ca_file("");
    // The same target succeeded above, so the CA setting lives outside it and affects targets that
    // already exist. This has to stay the last step, as the pull over https needs the CA.
    EXPECT_TRUE(t.pull(0).error().is_offline());
}

}  // namespace
}  // namespace quorvy::sync

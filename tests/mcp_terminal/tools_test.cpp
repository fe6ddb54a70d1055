// The terminal tool host: argument checks in order, the gate and its audit
// records, proposals, result polls and their limit.
#include <gtest/gtest.h>

#include "book_fakes.hpp"
#include "common/base64.hpp"
#include "mcp_terminal/terminal_tools.hpp"

namespace quorvy::mcp::terminal_tools {
namespace {

using namespace terminal_approval::test;
using terminal_approval::State;
using terminal_conn::ExecOutput;

struct FixedEnv final : TerminalEnv {
    TerminalSettings list{{{"c1", "Peer one", std::nullopt}, {"gone", "Gone", std::nullopt}, {"locked", "L", {}},
                           {"newer", "N", {}}, {"team:x", "T", {}}}};
    TerminalSettings allowlist() override { return list; }
    std::expected<Target, ResolveError> resolve(const std::string& id) override {
        if (id == "c1") return Target{"peer", "127.0.0.1", "me", 22};
        if (id == "locked") return std::unexpected(ResolveError::VaultLocked);
        if (id == "newer") return std::unexpected(ResolveError::VaultUpdateRequired);
        return std::unexpected(ResolveError::Unavailable);
    }
    bool visible_tab_default() override { return false; }
};

class Tools : public ::testing::Test {
protected:
    std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
    std::shared_ptr<MemoryAudit> audit = std::make_shared<MemoryAudit>();
    std::shared_ptr<HeldRunner> runner = std::make_shared<HeldRunner>();
    std::shared_ptr<Approvals> book = Approvals::create(ui, audit, runner, 8762);
    TerminalTools tools{std::make_shared<FixedEnv>(), book};

    void TearDown() override {
        runner->release();
        book->shut_down();
    }
    // "code: message" of a failure, or the answer's dump.
    std::string answer(std::string_view tool, Json args) {
        auto r = tools.call(tool, std::move(args));
        if (r) return r->dump();
        if (r.error().is_not_ready()) return "not_ready";
        return *r.error().code + ": " + r.error().message;
    }
    std::string code(std::string_view tool, Json args) {
        auto r = tools.call(tool, std::move(args));
        return r ? std::string("ok") : r.error().code.value_or("not_ready");
    }
    std::string waiting_timeout() {
        auto list = book->entries.lock();
        return std::to_string((*list)->back().run_timeout.count());
    }
    void clear_book() {
        auto list = book->entries.lock();
        (*list)->clear();
    }
};

TEST_F(Tools, ArgumentChecksComeFirstAndLeaveNoTrace) {
    const std::string big(262145, 'x');
    struct Case {
        Json args;
        std::string want;
    } cases[] = {
        {{{"connId", "c1"}, {"command", " \t\n"}}, "invalid_arguments: command must not be empty."},
        {{{"connId", "c1"}}, "invalid_arguments: command must not be empty."},
        {{{"connId", "c1"}, {"command", std::string(16385, ' ') + "x"}},
         "invalid_arguments: command is longer than 16384 characters."},
    };
    for (const auto& c : cases) EXPECT_EQ(answer("terminal_run_command", c.args), c.want) << c.args.dump().substr(0, 80);

    const Case files[] = {
        {{{"connId", "nope"}, {"path", "x"}, {"content", "a"}, {"contentBase64", "YQ=="}},
         "invalid_arguments: send either content (text) or contentBase64 (any bytes), not both."},
        {{{"connId", "c1"}, {"path", "/a"}, {"contentBase64", "@@@"}},
         "invalid_arguments: contentBase64 is not valid base64."},
        {{{"connId", "c1"}, {"path", "tmp/a"}, {"content", "a"}},
         "invalid_arguments: path must be absolute, so the card can say exactly where the file lands."},
        {{{"connId", "c1"}, {"path", ""}, {"content", "a"}},
         "invalid_arguments: path must be absolute, so the card can say exactly where the file lands."},
        {{{"connId", "c1"}, {"path", "/tmp/../etc/x"}, {"content", "a"}},
         "invalid_arguments: path must not contain .. segments."},
        {{{"connId", "c1"}, {"path", std::string("/tmp/a\0b", 8)}, {"content", "a"}},
         "invalid_arguments: path must not contain .. segments."},
        {{{"connId", "c1"}, {"path", "/a"}, {"content", ""}},
         "invalid_arguments: send the file as content (text) or contentBase64 (any bytes); neither was present."},
        {{{"connId", "c1"}, {"path", "/a"}},
         "invalid_arguments: send the file as content (text) or contentBase64 (any bytes); neither was present."},
        {{{"connId", "c1"}, {"path", "/a"}, {"content", big}},
         "invalid_arguments: file is 262145 bytes and the limit for one write is 262144. Use a command for anything "
         "larger."},
    };
    for (const auto& c : files) EXPECT_EQ(answer("terminal_put_file", c.args), c.want) << c.args.dump().substr(0, 80);
    EXPECT_TRUE(audit->all().empty());
    EXPECT_TRUE(ui->seen().empty());
    EXPECT_EQ(answer("terminal_unknown", Json::object()), "not_ready");
    EXPECT_EQ(answer("terminal_command_result", Json::object()).substr(0, 11), "not_found: ");
}

TEST_F(Tools, TheGateRefusesWithOneRecordEach) {
    struct Case {
        std::string conn;
        std::string code;
        std::string audit_name;
        std::string decision;
    } cases[] = {
        {"unknown", "connection_not_available", "", "not_allowed"},
        {"team:x", "connection_not_available", "", "not_allowed"},
        {"gone", "connection_not_available", "Gone", "not_allowed"},
        {"locked", "vault_locked", "L", "vault_locked"},
        {"newer", "vault_update_required", "N", "vault_update_required"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code("terminal_run_command", {{"connId", c.conn}, {"command", "ls"}}), c.code) << c.conn;
        const auto records = audit->all();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().conn_id, c.conn);
        EXPECT_EQ(records.back().conn_name, c.audit_name) << c.conn;
        EXPECT_EQ(records.back().decision, c.decision);
        EXPECT_EQ(records.back().command, "ls");
    }
    EXPECT_EQ(audit->all().size(), 5u);
    EXPECT_EQ(answer("terminal_list_connections", Json::object()),
              R"({"connections":[{"connId":"c1","name":"Peer one"},{"connId":"gone","name":"Gone"},)"
              R"({"connId":"locked","name":"L"},{"connId":"newer","name":"N"}]})");
}

TEST_F(Tools, TimeoutsAndAcceptedEdgesPropose) {
    struct Case {
        Json timeout;
        std::string want;
    } cases[] = {{0, "1"}, {301, "300"}, {-5, "30"}, {2.5, "30"}, {"60", "30"}, {nullptr, "30"}, {45, "45"}};
    for (const auto& c : cases) {
        Json args{{"connId", " c1 "}, {"command", "ls"}, {"timeoutSeconds", c.timeout}};
        const std::string got = answer("terminal_run_command", args);
        EXPECT_NE(got.find(R"("status":"awaiting_approval")"), std::string::npos) << got;
        EXPECT_EQ(waiting_timeout(), c.want) << c.timeout.dump();
        clear_book();
    }
    const std::string spaced = std::string(16380, ' ') + "ls -a";
    ASSERT_EQ(code("terminal_run_command", {{"connId", "c1"}, {"command", spaced.substr(1)}}), "ok");
    {
        auto list = book->entries.lock();
        EXPECT_EQ((*list)->back().command, spaced.substr(1)) << "kept as given";
        EXPECT_EQ((*list)->back().visible, false);
    }
    EXPECT_EQ(code("terminal_put_file", {{"connId", "c1"}, {"path", "/x"}, {"content", "y"}}), "busy");
    clear_book();

    std::string bytes(300, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::string wrapped = common::base64::encode(bytes);
    for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
    const auto url = common::base64::encode(bytes, common::base64::Alphabet::url_safe, common::base64::Padding::forbidden);
    for (const auto& [key, value, path] : {std::tuple{"contentBase64", wrapped, "/tmp/..."},
                                           std::tuple{"contentBase64", url, " /tmp/x "},
                                           std::tuple{"content", std::string(262144, 'a'), "/big"}}) {
        ASSERT_EQ(code("terminal_put_file", {{"connId", "c1"}, {"path", path}, {key, value}, {"mode", 420}}), "ok") << path;
        auto list = book->entries.lock();
        const auto& e = (*list)->back();
        ASSERT_TRUE(e.file);
        EXPECT_EQ(e.file->mode, 420u);
        EXPECT_EQ(e.run_timeout.count(), 120);
        if (std::string(key) == "contentBase64") EXPECT_EQ(e.file->content, bytes);
        EXPECT_EQ(e.command.substr(0, 9), "put_file ");
        EXPECT_NE(e.command.find(" bytes, sha256 "), std::string::npos);
        (*list)->clear();
    }
    EXPECT_EQ(ui->prompts.back().file->path, "/big");
}

TEST_F(Tools, PollsReportTheStateClampAndStopAtTheLimit) {
    auto args = Json{{"connId", "c1"}, {"command", "seq"}};
    auto proposed = tools.call("terminal_run_command", args);
    ASSERT_TRUE(proposed.has_value());
    const std::string id = (*proposed)["approvalId"];
    EXPECT_EQ(proposed->dump(), Json({{"status", "awaiting_approval"}, {"approvalId", id}, {"expiresInSeconds", 120},
                                      {"pollAfterSeconds", 5}})
                                    .dump());
    const Json poll{{"approvalId", id}};
    EXPECT_EQ(answer("terminal_command_result", poll), R"({"status":"pending","pollAfterSeconds":5})");

    runner->answer = ExecOutput{std::string(16385, 'o'), "e", 7, false};
    ASSERT_TRUE(book->respond(id, true, false, false));
    ASSERT_TRUE(eventually([&] { return state_of(*book, id).kind == State::Kind::Completed; }));
    auto done = tools.call("terminal_command_result", poll);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)["status"], "completed");
    EXPECT_EQ((*done)["exitCode"], 7);
    EXPECT_EQ((*done)["stderr"], "e");
    EXPECT_EQ((*done)["outputTruncated"], true);
    EXPECT_NE((*done)["stdout"].get<std::string>().find("[1 characters omitted"), std::string::npos);
    for (int i = 3; i <= 60; ++i) ASSERT_EQ(code("terminal_command_result", poll), "ok") << i;
    EXPECT_EQ(answer("terminal_command_result", poll), R"({"status":"failed","reason":"abandoned"})");
    EXPECT_EQ(code("terminal_command_result", poll), "not_found");

    auto refused = tools.call("terminal_run_command", args);
    const std::string rid = (*refused)["approvalId"];
    ASSERT_TRUE(book->respond(rid, false, false, false));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(answer("terminal_command_result", {{"approvalId", rid}}),
                  "refused: The user refused this command. Do not retry it and do not propose a variation of it \u2014 "
                  "ask the user what they want instead.");

    auto cut = tools.call("terminal_run_command", args);
    runner->answer = ExecOutput{"short", "", 0, true};
    ASSERT_TRUE(book->respond((*cut)["approvalId"].get<std::string>(), true, false, false));
    ASSERT_TRUE(eventually([&] { return state_of(*book, (*cut)["approvalId"]).kind == State::Kind::Completed; }));
    EXPECT_EQ(answer("terminal_command_result", {{"approvalId", (*cut)["approvalId"]}}),
              R"({"status":"completed","exitCode":0,"stdout":"short","stderr":"","outputTruncated":true})");

    book->shut_down();
    EXPECT_EQ(answer("terminal_run_command", args), "not_ready");
}

}  // namespace
}  // namespace quorvy::mcp::terminal_tools

// The approval book: one waiting proposal, answers, grants, the sweeper's
// expiry and retention, the server's stop, and the audit records of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "book_fakes.hpp"

namespace quorvy::mcp::terminal_approval::test {
namespace {

using Kind = State::Kind;

class Book : public ::testing::Test {
protected:
    std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
    std::shared_ptr<MemoryAudit> audit = std::make_shared<MemoryAudit>();
    std::shared_ptr<HeldRunner> runner = std::make_shared<HeldRunner>();
    std::shared_ptr<Approvals> book = Approvals::create(ui, audit, runner, 8762);
    const Target target{"peer", "h.example", "me", 2222};
    const Instant t0 = Clock::now();

    std::string propose(const std::string& conn = "c1", const std::string& command = "ls", bool visible = false,
                        std::optional<PendingFile> file = std::nullopt) {
        auto p = book->propose(conn, target, command, 30, t0, visible, std::move(file));
        EXPECT_TRUE(p.has_value());
        return p ? p->approval_id : std::string();
    }
    // The run's state is set before its outcome is audited: wait for both.
    bool finished(const std::string& id) {
        return eventually([&] {
            const auto k = state_of(*book, id).kind;
            if (k != Kind::Completed && k != Kind::Failed) return false;
            const auto records = audit->all();
            return std::any_of(records.begin(), records.end(),
                               [&](const AuditRecord& r) { return r.kind == "outcome" && r.approval_id == id; });
        });
    }
    void TearDown() override {
        runner->release();
        book->shut_down();
    }
};

TEST_F(Book, OneProposalWaitsAtATimeAndAnApprovalRunsItOnce) {
    const std::string id = propose("c1", "ls", true);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(ui->seen(), std::vector<std::string>{"prompt:" + id});
    const auto prompt = ui->prompts[0];
    EXPECT_EQ(prompt.payload()["defaultVisible"], true);
    EXPECT_EQ(prompt.port, 2222);
    EXPECT_NEAR(static_cast<double>(prompt.expires_at),
                static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() +
                                    120000),
                60000.0);

    EXPECT_EQ(book->propose("other", target, "x", 30, t0, true, std::nullopt).error(), ProposeError::Busy);
    EXPECT_EQ(audit->all().size(), 0u) << "busy leaves no trace";

    EXPECT_TRUE(book->respond(id, true, false, false));
    EXPECT_FALSE(book->respond(id, true, false, false)) << "an answer moves it out of waiting once";
    ASSERT_TRUE(finished(id));
    EXPECT_EQ(runner->ran, std::vector<std::string>{"run:c1:ls:30:background"});
    EXPECT_EQ(state_of(*book, id).output.stdout_text, "out\n");

    const auto records = audit->all();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].decision, "approved");
    EXPECT_EQ(records[0].run_mode, "background");
    EXPECT_EQ(records[0].host, "h.example");
    EXPECT_EQ(records[0].server_port, 8762);
    EXPECT_EQ(records[1].kind, "outcome");
    EXPECT_EQ(records[1].outcome, "completed");
    EXPECT_EQ(records[1].stdout_bytes, 4u);
    EXPECT_EQ(records[1].exit_code, 0);
    EXPECT_TRUE(records[1].duration_ms.has_value());
    EXPECT_EQ(records[1].conn_id, "");
}

TEST_F(Book, RefusalTimeoutAndRetention) {
    const std::string refused = propose();
    EXPECT_TRUE(book->respond(refused, false, true, true));
    EXPECT_EQ(state_of(*book, refused), State::refused("refused"));
    EXPECT_TRUE(book->session_grant_statuses(t0).empty()) << "a refusal grants nothing";

    const std::string late = propose();
    book->sweep(t0 + 119s);
    EXPECT_EQ(state_of(*book, late).kind, Kind::AwaitingApproval);
    book->sweep(t0 + 120s);
    EXPECT_EQ(state_of(*book, late), State::refused("timeout"));
    EXPECT_FALSE(book->respond(late, true, false, false));
    const auto records = audit->all();
    ASSERT_EQ(records.size(), 2u) << "answering a timed-out proposal writes nothing";
    EXPECT_EQ(records[0].decision, "refused");
    EXPECT_FALSE(records[0].run_mode);
    EXPECT_EQ(records[1].decision, "refused_timeout");
    EXPECT_EQ(ui->seen().back(), "cancelled:" + late);

    book->sweep(t0 + 120s + 599s);
    EXPECT_EQ(state_of(*book, late).reason, "timeout");
    book->sweep(t0 + 120s + 600s);
    EXPECT_EQ(state_of(*book, late).reason, "gone");
}

TEST_F(Book, AGrantApprovesTwentyFiveCommandsInTheVisibleTabThenAsks) {
    const std::string first = propose("c1", "first", false);
    ASSERT_TRUE(book->respond(first, true, false, true));
    ASSERT_TRUE(finished(first));
    const auto statuses = book->session_grant_statuses(Clock::now());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].dump(), R"({"connId":"c1","connName":"peer","used":0,"remaining":25,"expiresInSeconds":)" +
                                      std::to_string(statuses[0]["expiresInSeconds"].get<int>()) + "}");
    EXPECT_GE(statuses[0]["expiresInSeconds"].get<int>(), 1700);

    for (int i = 0; i < 25; ++i) {
        auto p = book->propose("c1", target, "n" + std::to_string(i), 30, Clock::now(), false, std::nullopt);
        ASSERT_TRUE(p.has_value()) << i;
        ASSERT_TRUE(finished(p->approval_id)) << i;
    }
    EXPECT_EQ(runner->runs(), 26u);
    EXPECT_EQ(runner->ran.back(), "run:c1:n24:30:visible") << "auto-approved commands run where the user sees them";
    auto records = audit->all();
    const auto autos = std::count_if(records.begin(), records.end(), [](auto& r) { return r.decision == "auto_approved"; });
    EXPECT_EQ(autos, 25);
    EXPECT_EQ(records[records.size() - 2].run_mode, "visible_tab");

    const std::string asks = propose("c1", "26th");
    EXPECT_EQ(state_of(*book, asks).kind, Kind::AwaitingApproval);
    EXPECT_TRUE(book->session_grant_statuses(Clock::now()).empty());
}

TEST_F(Book, GrantsExpireAreCappedAndARunningCommandMakesTheNextBusy) {
    for (int i = 0; i < 6; ++i) {
        const std::string id = propose("g" + std::to_string(i), "x", false,
                                       PendingFile{"/f", "x", terminal_prompt::FilePreview::of_bytes("/f", "x", "s"), {}});
        ASSERT_TRUE(book->respond(id, true, false, true));
        ASSERT_TRUE(finished(id));
    }
    EXPECT_EQ(runner->ran.back(), "put:g5:/f:x");
    const Instant now = Clock::now();
    auto list = book->session_grant_statuses(now);
    ASSERT_EQ(list.size(), 5u) << "a sixth grant evicts the oldest";
    EXPECT_EQ(list[0]["connId"], "g1");
    EXPECT_EQ(book->session_grant_statuses(now + 1800s).size(), 0u);
    const int left = book->session_grant_statuses(now + 10400ms)[0]["expiresInSeconds"];
    EXPECT_LE(left, 1789);
    EXPECT_GE(left, 1700);

    runner->hold = true;
    auto a = book->propose("g5", target, "long", 30, Clock::now(), false, std::nullopt);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(eventually([&] { return runner->runs() == 7; }));
    EXPECT_EQ(book->propose("g5", target, "next", 30, Clock::now(), false, std::nullopt).error(), ProposeError::Busy);
    const auto file_write = book->propose("g5", target, "put", 120, Clock::now(), false,
                                          PendingFile{"/f", "y", terminal_prompt::FilePreview::of_bytes("/f", "y", "s"), {}});
    ASSERT_TRUE(file_write.has_value());
    EXPECT_EQ(state_of(*book, file_write->approval_id).kind, Kind::AwaitingApproval) << "file writes always ask";
    book->revoke_session_grant_for("g4");
    EXPECT_EQ(book->session_grant_statuses(Clock::now()).size(), 4u);
    book->revoke_session_grant();
    EXPECT_EQ(book->session_grant_statuses(Clock::now()).size(), 0u);
}

TEST_F(Book, RunnerErrorsFailWithoutTheirTextAndStopCancelsTheWaitingOne) {
    runner->answer = std::unexpected(std::string("the terminal tab closed"));
    const std::string id = propose();
    ASSERT_TRUE(book->respond(id, true, true, false));
    ASSERT_TRUE(finished(id));
    EXPECT_EQ(state_of(*book, id), (State{Kind::Failed, "execution_failed", {}}));
    const auto outcome = audit->all().back();
    EXPECT_EQ(outcome.outcome, "failed");
    EXPECT_TRUE(outcome.duration_ms.has_value());
    EXPECT_FALSE(outcome.exit_code || outcome.stdout_bytes || outcome.stderr_bytes);

    runner->hold = true;
    runner->answer = ExecOutput{};
    const std::string running = propose();
    ASSERT_TRUE(book->respond(running, true, false, false));
    ASSERT_TRUE(eventually([&] { return runner->runs() == 2; }));
    const std::string waiting = propose();
    const auto before = audit->all().size();
    book->shut_down();
    const auto after = audit->all();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().decision, "cancelled");
    EXPECT_EQ(after.back().approval_id, waiting);
    EXPECT_EQ(ui->seen().back(), "cancelled:" + waiting);
    EXPECT_EQ(book->propose("c1", target, "x", 30, t0, false, std::nullopt).error(), ProposeError::Stopped);
    runner->release();
    // The run still under way finds no entry and writes no outcome.
    ASSERT_TRUE(eventually([&] { return runner->runs() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(audit->all().size(), before + 1);
}

TEST_F(Book, TheAuditCommandIsScrubbedAndTheClockBefore1970ReadsZero) {
    auto early = Approvals::create(ui, audit, runner, 1, [] { return std::int64_t{0}; });
    auto p = early->propose("c1", target, "psql postgres://root:hunter2secret@db/x", 30, t0, false, std::nullopt);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->expires_at, 120000);
    EXPECT_EQ(p->command, "psql postgres://root:hunter2secret@db/x") << "the card shows what will run";
    early->audit_prerefusal("c1", "n", "export TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789", Decision::not_allowed);
    const auto r = audit->all().back();
    EXPECT_EQ(r.at, 0);
    EXPECT_EQ(r.decision, "not_allowed");
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(r.approval_id, "");
    EXPECT_EQ(r.command.find("ghp_abcdef"), std::string::npos) << r.command;
    ASSERT_TRUE(early->respond(p->approval_id, false, false, false));
    EXPECT_EQ(audit->all().back().command.find("hunter2secret"), std::string::npos) << audit->all().back().command;
    early->shut_down();
}

}  // namespace
}  // namespace quorvy::mcp::terminal_approval::test

// The audit file: records, rotation, reading pages, merging outcomes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mcp_terminal/terminal_audit.hpp"
#include <set>
#include <unistd.h>

namespace quorvy::mcp::terminal_audit {
namespace {
namespace fs = std::filesystem;

struct TempDir {
    fs::path dir;
    TempDir() {
        char tmpl[] = "/tmp/quorvy-audit-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(dir); }
    const fs::path& path() const { return dir; }
};

AuditRecord decision(std::string id, std::int64_t at) {
    AuditRecord r;
    r.kind = "decision";
    r.at = at;
    r.approval_id = std::move(id);
    r.conn_id = "c";
    r.conn_name = "n";
    r.host = "h";
    r.username = "u";
    r.port = 22;
    r.command = "ls";
    r.decision = "approved";
    r.server_port = 8762;
    r.run_mode = "background";
    return r;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Audit : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file() { return dir.path() / "mcp" / "terminal-audit.jsonl"; }
};

TEST_F(Audit, RecordLineFormatAndReadingRules) {
    AuditRecord outcome;
    outcome.kind = "outcome";
    outcome.at = 9;
    outcome.approval_id = "a";
    outcome.outcome = "completed";
    outcome.exit_code = -3;
    outcome.duration_ms = 12;
    outcome.stdout_bytes = 4;
    outcome.stderr_bytes = 0;
    EXPECT_EQ(outcome.to_json().dump(),
              R"({"kind":"outcome","at":9,"approvalId":"a","connId":"","connName":"","host":"","username":"",)"
              R"("port":0,"command":"","decision":"","outcome":"completed","exitCode":-3,"durationMs":12,)"
              R"("stdoutBytes":4,"stderrBytes":0})");
    EXPECT_EQ(AuditRecord::parse(outcome.to_json().dump()), outcome);
    EXPECT_EQ(AuditRecord::parse(decision("x", 1).to_json().dump()), decision("x", 1));

    struct Case {
        std::string line;
        bool readable;
    } cases[] = {
        {R"({"kind":"decision","at":1,"approvalId":"x","extra":true})", true},
        {R"({"kind":"decision","at":1})", false},
        {R"({"kind":"decision","at":1,"approvalId":"x","approvalId":"y"})", false},
        {R"({"kind":"decision","at":"1","approvalId":"x"})", false},
        {R"({"kind":"decision","at":1,"approvalId":"x","port":70000})", false},
        {R"({"kind":"decision","at":1,"approvalId":"x","outcome":null})", false},
        {"[1]", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AuditRecord::parse(c.line).has_value(), c.readable) << c.line;
}

TEST_F(Audit, ReadMergesOutcomesSortsNewestFirstAndClampsTheLimit) {
    EXPECT_EQ(read_at(file(), 50).to_json().dump(), R"({"entries":[],"unreadable":0,"total":0})");
    const std::string failed =
        R"({"kind":"outcome","at":50,"approvalId":"old","outcome":"failed","durationMs":7})";
    const std::string orphan = R"({"kind":"outcome","at":40,"approvalId":"none","outcome":"completed","exitCode":0})";
    const std::string previous = decision("old", 10).to_json().dump() + "\n";
    const std::string current = decision("new", 30).to_json().dump() + "\r\n\n   \n" + failed + "\n" + orphan +
                                "\n{broken\n" + decision("zero", 0).to_json().dump() + "\n";
    const auto page = read_texts(previous, current, 50);
    EXPECT_EQ(page.unreadable, 1u);
    EXPECT_EQ(page.total, 4u);
    ASSERT_EQ(page.entries.size(), 4u);
    EXPECT_EQ(page.entries[0].approval_id, "none");
    EXPECT_EQ(page.entries[0].conn_id, "");
    EXPECT_EQ(page.entries[1].approval_id, "new");
    const auto& merged = page.entries[2];
    EXPECT_EQ(merged.approval_id, "old");
    EXPECT_EQ(merged.kind, "decision");
    EXPECT_EQ(merged.at, 10);
    EXPECT_EQ(merged.outcome, "failed");
    EXPECT_EQ(merged.duration_ms, 7u);
    EXPECT_FALSE(merged.exit_code || merged.stdout_bytes || merged.stderr_bytes);
    EXPECT_EQ(merged.run_mode, "background");
    EXPECT_EQ(page.entries[3].approval_id, "zero") << "a record of the clock before 1970 sorts last";

    EXPECT_EQ(read_texts(previous, current, 0).entries.size(), 1u);
    EXPECT_EQ(read_texts(previous, current, 0).total, 4u);
    std::string many;
    for (int i = 0; i < 600; ++i) many += decision(std::to_string(i), i).to_json().dump() + "\n";
    EXPECT_EQ(read_texts("", many, 1000).entries.size(), 500u);
}

TEST_F(Audit, RotatesAtExactlyOneMebibyteAndKeepsTheFilePrivate) {
    ASSERT_TRUE(append_at(file(), decision("a", 1)).has_value());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Grow the file to one byte under the limit: the next line still goes into it.
    const auto size = fs::file_size(file());
    std::ofstream(file(), std::ios::app) << std::string(ROTATE_AT - 1 - size, ' ');
    ASSERT_EQ(fs::file_size(file()), ROTATE_AT - 1);
    ASSERT_TRUE(append_at(file(), decision("b", 2)).has_value());
    EXPECT_FALSE(fs::exists(previous_path(file())));
    EXPECT_GT(fs::file_size(file()), ROTATE_AT);

    fs::resize_file(file(), ROTATE_AT);
    ASSERT_TRUE(append_at(file(), decision("c", 3)).has_value());
    EXPECT_EQ(previous_path(file()).filename(), "terminal-audit.1.jsonl");
    EXPECT_EQ(fs::file_size(previous_path(file())), ROTATE_AT);
    EXPECT_EQ(slurp(file()), decision("c", 3).to_json().dump() + "\n");

    AuditRecord outcome;
    outcome.kind = "outcome";
    outcome.at = 4;
    outcome.approval_id = "a";
    outcome.outcome = "completed";
    ASSERT_TRUE(append_at(file(), outcome).has_value());
    const auto page = read_at(file(), 50);
    auto a = std::find_if(page.entries.begin(), page.entries.end(), [](auto& r) { return r.approval_id == "a"; });
    ASSERT_NE(a, page.entries.end());
    EXPECT_EQ(a->outcome, "completed") << "the decision in the previous file gets its outcome";

    EXPECT_EQ(append_at("relative-name", decision("x", 1)).error(), "audit path has no parent");
}

TEST_F(Audit, TwoWritersAcrossARotationLoseNoLine) {
    const std::string pad(4000, 'p');
    auto writer = [&](char who) {
        for (int i = 0; i < 200; ++i) {
            auto r = decision(std::string(1, who) + std::to_string(i), i);
            r.command = pad;
            ASSERT_TRUE(append_at(file(), r).has_value());
        }
    };
    std::thread one(writer, 'a'), two(writer, 'b');
    one.join();
    two.join();
    ASSERT_TRUE(fs::exists(previous_path(file()))) << "400 lines of 4 KB cross the 1 MiB mark once";
    const auto page = read_at(file(), 500);
    EXPECT_EQ(page.unreadable, 0u);
    EXPECT_EQ(page.total, 400u);
    std::set<std::string> ids;
    for (const auto& r : page.entries) ids.insert(r.approval_id);
    EXPECT_EQ(ids.size(), 400u);
}

}  // namespace
}  // namespace quorvy::mcp::terminal_audit

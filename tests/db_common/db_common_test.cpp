// The stop registry, the pool's borrowing rules on a counting driver, and the
// settings records and TLS mode vocabularies of both server engines, and the
// batch transaction they share, and the clock of a long session's statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "db_common/cancel.hpp"
#include "db_common/collect.hpp"
#include "db_common/pool.hpp"
#include "db_common/statement_clock.hpp"
#include "db_mysql/db_mysql.hpp"
#include "db_postgres/db_postgres.hpp"

namespace {

using namespace quorvy;
using namespace quorvy::db_common;
using cancel::StopSignal;
using namespace std::chrono_literals;

TEST(StopRegistry, QueriesAreStoppableOnlyWhileRegisteredUnderTheirOwnKey) {
    {
        // A missing or empty query id gets no entry, so nothing can be stopped under it. The
        // registrations are kept in named variables because an entry lives no longer than they do.
        auto [reg, signal] = cancel::register_query("ext", std::nullopt);
        auto [reg2, signal2] = cancel::register_query("ext", std::string());
        EXPECT_FALSE(cancel::request_stop("ext", ""));
    }
    auto [reg, signal] = cancel::register_query("a", std::string("q"));
    auto waiter = StopSignal::waiter(signal);
    EXPECT_FALSE(cancel::request_stop("ab", "q"));  // the separator ends the extension part
    EXPECT_FALSE(waiter.raised());
    EXPECT_TRUE(cancel::request_stop("a", "q"));
    EXPECT_TRUE(waiter.wait_until(Clock::now()));
    // A waiter made after the stop does not see it.
    EXPECT_FALSE(StopSignal::waiter(signal).raised());
}

TEST(StopRegistry, AStopWakesAWaitingCommand) {
    auto [reg, signal] = cancel::register_query("ext", std::string("wake"));
    // Made on this thread before the stop can be sent, so a stop that beats the async task to its
    // wait is still seen. The 10 s is only a ceiling; the true result shows that the stop ended
    // the wait.
    auto waiter = StopSignal::waiter(signal);
    auto woke = std::async(std::launch::async, [&] { return waiter.wait_until(Clock::now() + 10s); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(cancel::request_stop("ext", "wake"));
    EXPECT_TRUE(woke.get());
}

TEST(StopRegistry, AnEndingQueryRemovesOnlyItsOwnEntry) {
    // Optional, so the earlier registration outlives the block and can be ended at a chosen
    // moment. Its key has been taken over by then, and its end must not remove the later entry.
    std::optional<cancel::Registration> first;
    {
        auto [reg, signal] = cancel::register_query("ext", std::string("same"));
        first.emplace(std::move(reg));
    }
    auto [second, signal] = cancel::register_query("ext", std::string("same"));
    first.reset();  // the earlier query ends while the later one runs
    EXPECT_TRUE(cancel::request_stop("ext", "same"));

    std::optional<cancel::BackendGuard> old_guard(cancel::register_backend(*cancel::query_key("ext", "b"), "c1", 7));
    auto new_guard = cancel::register_backend(*cancel::query_key("ext", "b"), "c2", 8);
    // A second backend under the same key replaces the first: there is one entry, c2, and it
    // survives the end of the old guard.
    EXPECT_EQ(cancel::backends_of("ext", std::nullopt), (std::vector<cancel::BackendHandle>{{"c2", 8, "b"}}));
    old_guard.reset();
    EXPECT_EQ(cancel::backend_for("ext", "b"), (cancel::BackendHandle{"c2", 8, "b"}));
}

TEST(StopRegistry, BackendsOfOneExtensionAndConnection) {
    auto g1 = cancel::register_backend(*cancel::query_key("x", "1"), "left", 11);
    auto g2 = cancel::register_backend(*cancel::query_key("x", "2"), "right", 12);
    auto g3 = cancel::register_backend(*cancel::query_key("xy", "3"), "left", 13);
    auto all = cancel::backends_of("x", std::nullopt);
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.backend_id < b.backend_id; });
    EXPECT_EQ(all, (std::vector<cancel::BackendHandle>{{"left", 11, "1"}, {"right", 12, "2"}}));
    EXPECT_EQ(cancel::backends_of("x", std::string("left")), (std::vector<cancel::BackendHandle>{{"left", 11, "1"}}));
    EXPECT_FALSE(cancel::backend_for("x", ""));
}

// Connections are numbers; the driver counts what it opened and closed.
struct CountingDriver {
    using Conn = int;
    struct Counts {
        std::atomic<int> opened{0}, closed{0};
        std::atomic<bool> fail_open{false}, dead{false};
    };
    // Shared, so that the copy of the driver inside the pool and the one the test keeps use the
    // same counters; setting dead on the test's side reaches the pool.
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    std::expected<Conn, std::string> open(Clock::time_point) const {
        if (counts->fail_open) return std::unexpected(std::string("refused"));
        // The running count doubles as the connection itself: the first is 1, the next 2, so a
        // lease's number tells whether the pool reused or reopened.
        return ++counts->opened;
    }
    bool alive(Conn) const { return !counts->dead; }
    void close(Conn) const { ++counts->closed; }
};
using TestPool = Pool<CountingDriver>;

PoolSettings quick(std::size_t max = 2) {
    PoolSettings s;
    s.max_connections = max;
    s.acquire_timeout = 300ms;
    return s;
}

TEST(Pool, FirstConnectFailureIsTheDriversError) {
    CountingDriver d;
    d.counts->fail_open = true;
    // connect opens one connection straight away, which is why a driver that refuses makes connect
    // itself fail, with no pool to borrow from.
    auto pool = TestPool::connect(d, quick());
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), "refused");
}

TEST(Pool, BorrowersBeyondTheLimitWaitInOrderThenTimeOut) {
    CountingDriver d;
    auto pool = *TestPool::connect(d, quick(1));
    auto first = pool->acquire();
    ASSERT_TRUE(first);
    std::optional<TestPool::Lease> held(std::move(*first));
    EXPECT_EQ(held->get(), 1);  // the first connect's idle connection

    auto timed_out = pool->acquire();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), kPoolTimedOut);

    std::vector<int> order;
    std::mutex m;
    auto borrow = [&](int who) {
        auto lease = pool->acquire();
        // Declared after the lease and so released before it: the number is recorded while the
        // connection is still held, which keeps the list in borrowing order.
        std::lock_guard lock(m);
        if (lease) order.push_back(who);
    };
    std::thread a(borrow, 1);
    // The pauses queue 1 before 2. Together they take about 100 ms, well inside the 300 ms after
    // which a waiting borrower gives up.
    std::this_thread::sleep_for(50ms);
    std::thread b(borrow, 2);
    std::this_thread::sleep_for(50ms);
    held.reset();
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(d.counts->opened, 1);
}

TEST(Pool, DeadAndExpiredConnectionsAreReplaced) {
    CountingDriver d;
    auto settings = quick();
    auto pool = *TestPool::connect(d, settings);
    d.counts->dead = true;
    {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        // Connection 1 fails the alive check, is closed and gives way to number 2, all within one
        // acquire.
        EXPECT_EQ(lease->get(), 2);
    }
    EXPECT_EQ(d.counts->closed, 1);
    d.counts->dead = false;

    // A lifetime of 0 makes a connection too old at once. The counters carry on in this second
    // pool: connect opens 3, and acquire replaces it with 4.
    settings.max_lifetime = std::chrono::seconds(0);
    auto short_lived = *TestPool::connect(d, settings);
    EXPECT_EQ(short_lived->acquire()->get(), 4);  // the first one was too old to hand out
}

TEST(Pool, CloseWaitsForBorrowedConnectionsAndThenRefuses) {
    CountingDriver d;
    auto pool = *TestPool::connect(d, quick());
    std::optional<TestPool::Lease> lease(std::move(*pool->acquire()));
    // close blocks until the lease is back, so it runs on another thread. Meanwhile a new borrower
    // gets kPoolClosed, even though one of the two places is free.
    auto closing = std::async(std::launch::async, [&] { pool->close(); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    auto refused = pool->acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kPoolClosed);
    lease.reset();
    EXPECT_EQ(closing.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(d.counts->closed, d.counts->opened);
}

// Which control statement fails ("" none, "*" the statement at index 1), what
// the batch answers, and whether the connection is discarded rather than
// handed back inside a transaction.
TEST(Batch, FailuresRollBackAndNeverHandOutAnOpenTransaction) {
    struct Case {
        std::vector<std::string> failing;
        std::string answer;  // empty: the two results
        std::vector<std::string> ran;
        bool discarded;
    };
    // A failed BEGIN gets no ROLLBACK, and the connection goes. After a failed statement or COMMIT
    // a ROLLBACK follows; if it works the connection is kept, if not it is discarded. The answer
    // stays the first error, not that of the ROLLBACK, and counts from one: b at index 1 is
    // statement 2.
    const std::vector<Case> cases = {
        {{}, "", {"BEGIN", "a", "b", "COMMIT"}, false},
        {{"BEGIN"}, "no BEGIN", {"BEGIN"}, true},
        {{"*"}, "statement 2: no b", {"BEGIN", "a", "b", "ROLLBACK"}, false},
        {{"*", "ROLLBACK"}, "statement 2: no b", {"BEGIN", "a", "b", "ROLLBACK"}, true},
        {{"COMMIT"}, "no COMMIT", {"BEGIN", "a", "b", "COMMIT", "ROLLBACK"}, false},
        {{"COMMIT", "ROLLBACK"}, "no COMMIT", {"BEGIN", "a", "b", "COMMIT", "ROLLBACK"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        std::vector<std::string> ran;
        bool discarded = false;
        auto fails = [&](const std::string& what) { return std::ranges::find(c.failing, what) != c.failing.end(); };
        BatchSteps steps{
            .control = [&](std::string_view sql) -> std::expected<void, std::string> {
                ran.emplace_back(sql);
                if (fails(std::string(sql))) return std::unexpected("no " + std::string(sql));
                return {};
            },
            .statement = [&](const BatchStatement& one) -> std::expected<DbQueryResult, std::string> {
                ran.push_back(one.sql);
                if (one.sql == "b" && fails("*")) return std::unexpected(std::string("no b"));
                DbQueryResult r;
                // Different counts for a and b let the check on the second result catch results in
                // the wrong order.
                r.affected_rows = one.sql == "a" ? 1 : 2;
                return r;
            },
            .discard = [&] { discarded = true; },
        };
        auto r = run_batch({{"a", {}}, {"b", {}}}, "BEGIN", steps);
        if (c.answer.empty()) {
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->size(), 2u);
            EXPECT_EQ((*r)[1].affected_rows, 2u);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.answer);
        }
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(discarded, c.discarded);
    }
    std::vector<std::string> ran;
    // The statement step is null, as an empty batch must not reach it; the answer is an empty list
    // with no control statement run.
    BatchSteps none{[&](std::string_view sql) -> std::expected<void, std::string> {
                        ran.emplace_back(sql);
                        return {};
                    },
                    nullptr, [] {}};
    EXPECT_TRUE(run_batch({}, "BEGIN", none).value().empty());
    EXPECT_TRUE(ran.empty());  // an empty batch opens no transaction
}

TEST(ServerSettings, ReadingRules) {
    using Json = db_common::Json;
    struct Case {
        Json value;
        std::string error;  // empty: accepted
    };
    // Unknown keys are ignored. A missing password or port is fine but a null one is an error, so
    // leaving a key out and setting it to null are not the same; MySQL's sslMode below does take
    // null. Port 65536 is one past the u16 range.
    const Case cases[] = {
        {{{"host", "h"}, {"user", "u"}, {"extra", 1}}, ""},
        {{{"user", "u"}}, "missing field `host`"},
        {{{"host", "h"}}, "missing field `user`"},
        {{{"host", nullptr}, {"user", "u"}}, "invalid type: null, expected a string"},
        {{{"host", "h"}, {"user", "u"}, {"password", nullptr}}, "invalid type: null, expected a string"},
        {{{"host", "h"}, {"user", "u"}, {"port", nullptr}}, "invalid type: null, expected u16"},
        {{{"host", "h"}, {"user", "u"}, {"port", 65536}}, "invalid value: integer `65536`, expected u16"},
        {{{"host", "h"}, {"user", "u"}, {"port", -1}}, "invalid value: integer `-1`, expected u16"},
        {{{"host", "h"}, {"user", "u"}, {"port", 5.5}}, "invalid type: floating point `5.5`, expected u16"},
        {Json::array(), "invalid type: sequence, expected struct PostgresConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto r = db_postgres::read_config(c.value);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
    EXPECT_EQ(db_postgres::read_config({{"host", "h"}, {"user", "u"}})->port, 5432);
    EXPECT_EQ(db_mysql::read_config({{"host", "h"}, {"user", "u"}})->port, 3306);
    auto mysql = db_mysql::read_config({{"host", "h"}, {"user", "u"}, {"password", "pw"}, {"sslMode", nullptr}});
    EXPECT_EQ(mysql->password.view(), "pw");
    EXPECT_FALSE(mysql->ssl_mode);
    // A repeated key can be caught only in the text, because a parsed object holds one value per
    // key.
    EXPECT_FALSE(db_mysql::read_config_text(R"({"host":"h","user":"u","host":"k"})"));
}

TEST(ServerSettings, TlsModeVocabularies) {
    // Modes are trimmed, including the no-break space, lowercased, and read with - and _ alike.
    // The engines map names differently: verify-full becomes verify_identity for MySQL, though
    // that word itself is not accepted as input.
    EXPECT_EQ(db_postgres::parse_ssl_mode(" Verify-CA "), db_postgres::SslMode::verify_ca);
    EXPECT_EQ(db_postgres::parse_ssl_mode("allow"), db_postgres::SslMode::allow);
    EXPECT_EQ(db_postgres::parse_ssl_mode("\u00a0VERIFY_FULL\n"), db_postgres::SslMode::verify_full);
    EXPECT_EQ(db_mysql::parse_ssl_mode("verify-full"), db_mysql::SslMode::verify_identity);
    EXPECT_EQ(db_mysql::parse_ssl_mode("PREFER"), db_mysql::SslMode::preferred);

    const std::string pg = ". Use disable, allow, prefer, require, verify_ca or verify_full.";
    const std::string my = ". Use disable, prefer, require, verify_ca or verify_full.";
    EXPECT_EQ(db_postgres::parse_ssl_mode("  ").error(), "Unknown TLS mode \"\"" + pg);
    // The message quotes the input after trimming and lowercasing, with quotes and backslashes
    // escaped, so that the quoted part has a clear end.
    EXPECT_EQ(db_postgres::parse_ssl_mode("On\"\\x").error(), "Unknown TLS mode \"on\\\"\\\\x\"" + pg);
    EXPECT_EQ(db_mysql::parse_ssl_mode("allow").error(), "Unknown TLS mode \"allow\"" + my);
    EXPECT_EQ(db_mysql::parse_ssl_mode(" VERIFY_IDENTITY").error(), "Unknown TLS mode \"verify_identity\"" + my);
}

TEST(ServerSettings, CertificateExplanation) {
    EXPECT_EQ(db_postgres::explain_tls_error("refused"), "refused");
    const auto explained = db_mysql::explain_tls_error("invalid peer certificate: CaUsedAsEndEntity");
    EXPECT_TRUE(explained.starts_with("invalid peer certificate: CaUsedAsEndEntity\n\nThis looks like a self-signed"));
    EXPECT_TRUE(explained.ends_with("without verifying the server's identity."));
}

TEST(StatementClock, AStopCutsAWaitToItsGraceButNeverACommit) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StatementClock clock(std::chrono::minutes(1), stop);
    clock.start();
    EXPECT_GT(clock.until() - Clock::now(), std::chrono::seconds(50));
    EXPECT_EQ(clock.give_up(), stop.get());
    EXPECT_FALSE(clock.stopped());

    clock.start(false);  // a commit: only its deadline
    // Raised while a commit runs: its deadline stays, and give_up offers no flag to poll, since
    // cutting a commit short would leave its outcome unknown.
    stop->store(true);
    EXPECT_GT(clock.until() - Clock::now(), std::chrono::seconds(50));
    EXPECT_EQ(clock.give_up(), nullptr);
    EXPECT_FALSE(clock.stopped());

    clock.start();
    // The flag is still up, so this start yields at most kStopGrace from now instead of a minute.
    const auto graced = clock.until();
    EXPECT_LE(graced - Clock::now(), kStopGrace);
    EXPECT_EQ(clock.give_up(), nullptr);  // the grace has begun: nothing more to poll
    EXPECT_TRUE(clock.stopped());
}

TEST(StatementClock, TheWatchEndsOnlyACallPastItsDeadline) {
    StatementClock clock(std::chrono::milliseconds(100), nullptr);
    // set_value throws when called twice, so the test also relies on the watch interrupting at
    // most once.
    std::promise<void> interrupted;
    StatementWatch watch(clock, [&] { interrupted.set_value(); });
    clock.start();
    watch.begin();
    watch.end();  // ended in time
    EXPECT_FALSE(watch.fired());
    // A fresh 100 ms for the second call, which is left running until the watch steps in. The 10 s
    // only bounds the wait on a slow machine.
    clock.start();
    watch.begin();
    EXPECT_EQ(interrupted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    watch.end();
    EXPECT_TRUE(watch.fired());
}

}  // namespace

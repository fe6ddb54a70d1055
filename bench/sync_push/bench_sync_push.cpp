// Drains of 10,000 small ops and of 100 ops of 1 MB each against the stand-in
// sync service (a Python process on 127.0.0.1): ops per second and requests,
// with the CPU time of this process and of the stand-in apart.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/json_canonical.hpp"
#include "standins/sync_service/process.hpp"
#include "sync/db/db.hpp"
#include "sync/db/open.hpp"
#include "sync/engine/push_drain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvy;
using Json = common::json::Json;

class NoEvents final : public sync::engine::PushEvents {
public:
    void status(std::string_view, std::string_view, std::int64_t) override { ++pushes; }
    void emit(const std::string&, const Json&) override {}
    std::int64_t pushes = 0;
};

struct Service {
    // The option ties the token to user u1, and auth() presents the same token and user, so the
    // two have to change together.
    testing::SyncServiceProcess process{QUORVY_SOURCE_DIR, false, {"--token", "tok=u1"}};

    sync::engine::AuthCfg auth() const {
        return {common::SecretBytes(std::string_view("tok")), process.base(), "bench",
                std::string("u1")};
    }
};

Service& service() {
    // Started on the first call, which BM_Drain makes through auth() before its loop, so the start
    // of the process stays out of the timing.
    static Service s;
    return s;
}

double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// User plus system time of another process, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so only the last
    // ')' marks its end.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the ")" and the space after it, so the first field read is the state, field 3 of the
    // line.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Dropping fields 3 to 13 leaves the stream at utime (14) and stime (15).
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    // Both values are in clock ticks: at 100 ticks a second, 250 ticks make 2.5 s.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Inserts all ops in one transaction. The round is part of the entity id, as in "r2-15", so rows
// of different iterations never share an id.
void queue(sync::SyncDb& db, int ops, std::size_t bytes, int round) {
    (void)db.with_conn([&](sync::Connection& c) -> std::expected<void, std::string> {
        (void)c.exec("BEGIN");
        auto stmt = sync::Statement::prepare(c,
                                             "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, "
                                             "created_at) VALUES ('personal:u1', 'collections', ?1, 'upsert', ?2, 1)");
        // `bytes` is the length of the name alone; the JSON around it comes on top.
        const std::string fields = R"({"set":{"name":")" + std::string(bytes, 'x') + R"("},"unset":[]})";
        for (int i = 0; i < ops; ++i) {
            (void)stmt->reset();
            (void)stmt->bind(1, "r" + std::to_string(round) + "-" + std::to_string(i));
            (void)stmt->bind(2, std::string_view(fields));
            (void)stmt->step();
        }
        return c.exec("COMMIT");
    });
}

void BM_Drain(benchmark::State& state) {
    const int ops = static_cast<int>(state.range(0));
    const auto bytes = static_cast<std::size_t>(state.range(1));
    char tmpl[] = "/tmp/quorvy-bench-pushdb-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    auto conn = sync::open_sync_db(dir / "quorvy.db", std::nullopt);
    if (!conn) {
        state.SkipWithError(conn.error().c_str());
        return;
    }
    // The user here, the 'personal:u1' rows that queue() writes and the workspace given to
    // drain_outbox all name the same account.
    sync::SyncDb db(sync::OpenDb{dir / "quorvy.db", sync::DbTarget::user("u1"), std::move(*conn)});
    sync::engine::SyncDbAccess access(db);
    const auto target = sync::CloudTarget::new_personal(service().auth());
    NoEvents events;
    int round = 0;
    double own_cpu = 0, standin_cpu = 0, wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        queue(db, ops, bytes, round++);
        // Read after queue(), so the inserts do not count as CPU time of the drain.
        const double own0 = own_cpu_seconds();
        const double standin0 = process_cpu_seconds(service().process.pid());
        const auto wall0 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        auto r = sync::engine::drain_outbox(access, target, "personal:u1", events, sync::engine::kPushBatchLimit, false);
        // Stops the clock before /proc is read again, so the bookkeeping is not timed.
        state.PauseTiming();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        own_cpu += own_cpu_seconds() - own0;
        standin_cpu += process_cpu_seconds(service().process.pid()) - standin0;
        state.ResumeTiming();
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
    const double n = static_cast<double>(state.iterations());
    // kIsRate divides by the elapsed time: three drains of 10,000 ops in 6 s give 5,000 a second.
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops) * n, benchmark::Counter::kIsRate);
    // The drain waits on the stand-in for each batch; without its CPU time the rate is ours alone.
    state.counters["ops_per_s_without_standin"] =
        wall > standin_cpu ? static_cast<double>(ops) * n / (wall - standin_cpu) : 0.0;
    state.counters["own_cpu_ms"] = own_cpu * 1000 / n;
    state.counters["standin_cpu_ms"] = standin_cpu * 1000 / n;
    // `events` lives across all iterations, so the sum of status calls is divided by their number.
    state.counters["requests_per_drain"] = static_cast<double>(events.pushes) / state.iterations();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_Drain)->Args({10000, 20})->Args({100, 1'000'000})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

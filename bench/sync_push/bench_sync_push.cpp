// Drains of 10,000 small ops and of 100 ops of 1 MB each against the stand-in
// sync service (a Python process on 127.0.0.1): ops per second and requests.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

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
    testing::SyncServiceProcess process{QUORVY_SOURCE_DIR, false, {"--token", "tok=u1"}};

    sync::engine::AuthCfg auth() const {
        return {common::SecretBytes(std::string_view("tok")), process.base(), "bench",
                std::string("u1")};
    }
};

Service& service() {
    static Service s;
    return s;
}

void queue(sync::SyncDb& db, int ops, std::size_t bytes, int round) {
    (void)db.with_conn([&](sync::Connection& c) -> std::expected<void, std::string> {
        (void)c.exec("BEGIN");
        auto stmt = sync::Statement::prepare(c,
                                             "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, "
                                             "created_at) VALUES ('personal:u1', 'collections', ?1, 'upsert', ?2, 1)");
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
    sync::SyncDb db(sync::OpenDb{dir / "quorvy.db", sync::DbTarget::user("u1"), std::move(*conn)});
    sync::engine::SyncDbAccess access(db);
    const auto target = sync::CloudTarget::new_personal(service().auth());
    NoEvents events;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        queue(db, ops, bytes, round++);
        state.ResumeTiming();
        auto r = sync::engine::drain_outbox(access, target, "personal:u1", events, sync::engine::kPushBatchLimit, false);
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
    state.counters["requests_per_drain"] = static_cast<double>(events.pushes) / state.iterations();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_Drain)->Args({10000, 20})->Args({100, 1'000'000})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

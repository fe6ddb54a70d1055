// Pull-apply of 10,000 changes in pages of 1,000: apply_pull_batch on a local
// database, and pull_to_head from the stand-in sync service (a Python process
// on 127.0.0.1) into the real shell on the headless backend.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "standins/sync_service/process.hpp"
#include "support/headless_app.hpp"
#include "sync/db/db.hpp"
#include "sync/db/open.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/push_drain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvy;
using Json = common::json::Json;

constexpr int kChanges = 10'000;
// Has to divide kChanges, because page() always makes a full page: with 3,000 the pages would
// start at 0, 3,000, 6,000 and 9,000 and hold 12,000 changes, while the rate counters still reckon
// with 10,000.
constexpr int kPage = 1'000;

// Makes the changes numbered first to first + kPage - 1, alternating collections and requests. For
// i = 7 that is request e7 in collection e6, with server_seq 8; the even number comes first, so a
// request's collection is always listed before it.
std::vector<sync::RemoteChange> page(int first) {
    std::vector<sync::RemoteChange> out;
    for (int i = first; i < first + kPage; ++i) {
        sync::RemoteChange c;
        c.entity_type = i % 2 ? "requests" : "collections";
        c.entity_id = "e" + std::to_string(i);
        c.version = 2;
        c.server_seq = i + 1;
        c.updated_at = 1000 + i;
        c.data = {{"id", c.entity_id}, {"name", "item " + std::to_string(i)}, {"sort_key", "a" + std::to_string(i)}};
        if (i % 2) c.data["collection_id"] = "e" + std::to_string(i - 1);
        out.push_back(std::move(c));
    }
    return out;
}

void BM_ApplyPullPages(benchmark::State& state) {
    std::vector<std::vector<sync::RemoteChange>> pages;
    for (int p = 0; p < kChanges; p += kPage) pages.push_back(page(p));
    for (auto _ : state) {
        // Each iteration applies to a new database, since rows left from an earlier one would
        // change the work measured. Creating and removing it stay outside the timing.
        state.PauseTiming();
        // mkdtemp writes the chosen name into this array, so it must be writable and filled afresh
        // for each call.
        char tmpl[] = "/tmp/quorvy-bench-cycle-XXXXXX";
        const fs::path dir = ::mkdtemp(tmpl);
        auto conn = sync::open_sync_db(dir / "quorvy.db", std::nullopt);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            return;
        }
        state.ResumeTiming();
        // The cursor that ties the pages together: 0 for the first page, then the last server_seq
        // of the page before, so 1000, 2000 and so on.
        std::int64_t since = 0;
        for (const auto& p : pages) {
            auto r = sync::remote::apply_pull_batch(*conn, "ws1", since, p);
            // A page counts only if every one of its changes was applied; a partly applied page
            // would make the rate look better than it is.
            if (!r || r->applied.size() != p.size()) state.SkipWithError("page apply failed");
            since = *p.back().server_seq;
        }
        state.PauseTiming();
        conn->close();
        // With an error code, a failed removal does not throw and end the benchmark.
        std::error_code ec;
        fs::remove_all(dir, ec);
        state.ResumeTiming();
    }
    // kIsRate divides by the measured time, so three iterations give 30,000 changes over their
    // total time.
    state.counters["changes_per_s"] =
        benchmark::Counter(static_cast<double>(kChanges) * state.iterations(), benchmark::Counter::kIsRate);
}

struct Service {
    testing::SyncServiceProcess process{QUORVY_SOURCE_DIR, false, {"--token", "tok=u1"}};

    // The token and user must match the "tok=u1" pair the process was started with; only the
    // client name differs between callers.
    sync::engine::AuthCfg auth(std::string client) const {
        return {common::SecretBytes(std::string_view("tok")), process.base(),
                std::move(client), std::string("u1")};
    }
    void control(const std::string& route, const Json& body) const {
        sync::SyncRequest req{"POST", process.base() + "/_control/" + route,
                              {{"Content-Type", "application/json"}}, body.dump()};
        (void)sync::sync_http_client().send(req);
    }
};

class NoEvents final : public sync::engine::PushEvents {
public:
    void status(std::string_view, std::string_view, std::int64_t) override {}
    void emit(const std::string&, const Json&) override {}
};

// Another device pushes the 10,000 changes once.
void populate(const Service& service) {
    char tmpl[] = "/tmp/quorvy-bench-cycle-writer-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    auto conn = sync::open_sync_db(dir / "quorvy.db", std::nullopt);
    if (!conn) return;
    (void)conn->exec("BEGIN");
    // Fills the outbox directly, in one transaction and with one statement, which must be reset
    // before each new binding. The rows are committed before the connection moves into the SyncDb
    // that the drain works on.
    auto stmt = sync::Statement::prepare(*conn,
                                         "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                                         "VALUES ('personal:u1', 'collections', ?1, 'upsert', ?2, 1)");
    for (int i = 0; i < kChanges; ++i) {
        (void)stmt->reset();
        (void)stmt->bind(1, "e" + std::to_string(i));
        (void)stmt->bind(2, R"({"set":{"name":"item )" + std::to_string(i) + R"("},"unset":[]})");
        (void)stmt->step();
    }
    (void)conn->exec("COMMIT");
    sync::SyncDb db(sync::OpenDb{dir / "quorvy.db", sync::DbTarget::user("u1"), std::move(*conn)});
    sync::engine::SyncDbAccess access(db);
    NoEvents events;
    (void)sync::engine::drain_outbox(access, sync::CloudTarget::new_personal(service.auth("writer")), "personal:u1",
                                     events, sync::engine::kPushBatchLimit, false);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_PullToHead(benchmark::State& state) {
    Service service;
    // Set before any pull, so that the service's pages are the same size as those of
    // BM_ApplyPullPages.
    service.control("config", {{"page_size", kPage}});
    populate(service);
    testing::HeadlessApp app;
    auto* db = app.app().try_state<sync::SyncDb>();
    const auto target = sync::CloudTarget::new_personal(service.auth("reader"));
    for (auto _ : state) {
        // The service keeps its changes across iterations, so the local side is emptied instead.
        // populate() pushes collections only, so no other entity table needs clearing.
        state.PauseTiming();
        (void)db->with_conn([](sync::Connection& c) {
            return c.exec("DELETE FROM collections; DELETE FROM sync_state;");
        });
        state.ResumeTiming();
        auto r = sync::engine::pull_to_head(app.app(), "personal:u1", target);
        // A pull that succeeds but applies nothing is an error too, as it would time an empty run.
        if (!r || !r->applied) state.SkipWithError(r ? "nothing applied" : r.error().display().c_str());
    }
    std::int64_t pulls = 0;
    // Events gather over all iterations, hence the division below: 30 "pulling" events in 3
    // iterations give 10 per pull.
    for (auto& [name, payload] : app.events())
        if (name == "sync:status" && payload["state"] == "pulling") ++pulls;
    state.counters["changes_per_s"] =
        benchmark::Counter(static_cast<double>(kChanges) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["requests_per_pull"] = static_cast<double>(pulls) / state.iterations();
}

BENCHMARK(BM_ApplyPullPages)->Unit(benchmark::kMillisecond)->Iterations(3);
// Wall-clock time, because the pull waits on another process whose work this process's CPU time
// leaves out; the rate counter then uses it too.
BENCHMARK(BM_PullToHead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// One pass of index work on the open account database.
#include "common/log.hpp"
#include "palette_index/body_worker.hpp"
#include "palette_index/palette_index.hpp"

namespace quorvy::palette_index {

namespace {

auto log() { return common::logger("quorvy::palette_index"); }

constexpr auto kDrainBudget = std::chrono::nanoseconds(20'000'000);

TickOutcome idle() { return {false, {}}; }
TickOutcome busy(std::vector<Event> events = {}) { return {true, std::move(events)}; }

Result<TickOutcome> apply_count_policy(sync::Connection& conn, backfill::CountCheck& check,
                                       backfill::CountAnswer answer) {
    switch (answer) {
        case backfill::CountAnswer::Counting: return busy();
        case backfill::CountAnswer::Agree: return idle();
        case backfill::CountAnswer::Disagree: break;
    }
    if (++check.mismatches >= 2) {
        log()->warn("palette_index: index and sources disagree twice, rebuilding titles");
        if (auto r = backfill::rebuild(conn, true, false); !r) return std::unexpected(r.error());
        check = backfill::CountCheck{};
        check.settled = true;
    } else {
        check.rowid = 0;
        check.counted = 0;
        check.settled = false;
    }
    return busy();
}

}  // namespace

Result<TickOutcome> tick(sync::Connection& conn, WorkerState& state, std::stop_token stop) {
    if (!backfill::has_tables(conn)) return idle();
    if (state.probe == Probe::NotRun) state.probe = backfill::trigram_probe(conn) ? Probe::Passed : Probe::Failed;
    if (state.probe == Probe::Failed) return idle();

    if (auto r = exec(conn, "INSERT OR IGNORE INTO palette_index_state (id) VALUES (1)"); !r)
        return std::unexpected(r.error());
    if (changes(conn) > 0) {
        // The state row had gone: both indexes start again from nothing.
        if (auto r = backfill::recreate_indexes(conn); !r) return std::unexpected(r.error());
        state.count_check = backfill::CountCheck{};
    }
    if (stop.stop_requested()) return idle();

    auto drained = backfill::drain(conn, kDrainBudget);
    if (!drained) return std::unexpected(drained.error());
    if (*drained > 0) return busy();
    if (stop.stop_requested()) return idle();

    auto s = backfill::state(conn);
    if (!s) return std::unexpected(s.error());
    if (!s->backfilled) {
        auto step = backfill::backfill_titles_step(conn);
        if (!step) return std::unexpected(step.error());
        if (const auto* p = std::get_if<backfill::TitlesProgress>(&*step))
            return busy({Progress{"titles", p->done, p->total}});
        return busy({Ready{"titles"}});
    }
    auto bodies = body_worker::backfill_bodies_step(conn);
    if (!bodies) return std::unexpected(bodies.error());
    if (std::holds_alternative<body_worker::Finished>(*bodies)) return busy({Ready{"bodies"}});
    if (const auto* p = std::get_if<body_worker::Progress>(&*bodies))
        return busy({Progress{"bodies", p->done, p->total}});

    if (state.count_check.settled || stop.stop_requested()) return idle();
    auto answer = backfill::count_check_step(conn, state.count_check);
    if (!answer) return std::unexpected(answer.error());
    return apply_count_policy(conn, state.count_check, *answer);
}

}  // namespace quorvy::palette_index

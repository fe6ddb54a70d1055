// The bootstrap answer's reader (rows checked and kept as compact text as
// they end, unread members passed over) against nlohmann's plain parse of the
// same text, in two shapes: 10 MiB of ordinary rows, and one row whose data
// holds 100,000 small objects.
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

// The reader is private to the bootstrap's source.
#include "sync/engine/bootstrap.cpp"

namespace {

namespace qs = quorvy::sync;
using qs::Json;

std::string rows_body() {
    std::string rows;
    const std::string values = "[" + std::string("0,1,2,3,4,5,6,7,8,9") + "]";
    for (std::size_t i = 0; rows.size() < (std::size_t{10} << 20); ++i) {
        if (i) rows += ',';
        rows += R"({"entity_type":"requests","entity_id":"r)" + std::to_string(i) +
                R"(","version":1,"data":{"name":"request )" + std::to_string(i) + R"(","values":)" + values + "}}";
    }
    return R"({"workspace":{"id":"w","name":"W"},"max_seq":7,"requests":[)" + rows + "]}";
}

std::string one_row_body() {
    std::string items;
    for (std::size_t i = 0; i < 100'000; ++i) {
        if (i) items += ',';
        items += R"({"n":1})";
    }
    return R"({"requests":[{"entity_type":"requests","entity_id":"r1","version":1,"data":{"items":[)" + items +
           "]}}]}";
}

const std::string& text(int kind) {
    static const std::string bodies[] = {rows_body(), one_row_body()};
    return bodies[kind];
}

void BM_PlainParse(benchmark::State& state, int kind) {
    const std::string& t = text(kind);
    for (auto _ : state) {
        Json v = Json::parse(t);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void BM_BootstrapRead(benchmark::State& state, int kind) {
    const std::string& t = text(kind);
    for (auto _ : state) {
        auto answer = qs::engine::read_bootstrap_body(t);
        if (!answer) state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_PlainParse, rows, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainParse, one_row, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BootstrapRead, rows, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BootstrapRead, one_row, 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

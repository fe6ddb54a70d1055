// The budgeted parse of outside JSON against nlohmann's plain parse, over
// 10 MiB of three shapes: small objects (rows of six members), small arrays
// and deep values (arrays of values nested 200 levels). Budgeted as a peer's
// answer is (other peers' repeated members kept) and as command arguments are
// (repeated members refused).
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "common/json_budget.hpp"

namespace {

namespace c = quorvy::common;
using c::json::Json;

constexpr std::size_t kBytes = std::size_t{10} << 20;
// Room for every shape: the budget only counts here.
constexpr c::JsonBudget kBudget{.values = std::size_t{1} << 24, .text_bytes = std::size_t{64} << 20};

std::string shape(int kind) {
    std::string out = "[";
    for (std::size_t i = 0; out.size() < kBytes; ++i) {
        if (i) out += ',';
        const std::string n = std::to_string(i);
        switch (kind) {
            case 0: out += R"({"id":)" + n + R"(,"name":"row )" + n + R"(","ok":true,"size":12.5,"tag":null,"n":7})"; break;
            case 1: out += "[" + n + ",2,3]"; break;
            default: out += std::string(200, '[') + n + std::string(200, ']'); break;
        }
    }
    return out + "]";
}

const std::string& text(int kind) {
    static const std::string shapes[] = {shape(0), shape(1), shape(2)};
    return shapes[kind];
}

void label(benchmark::State& state, int kind) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text(kind).size()));
}

void BM_PlainParse(benchmark::State& state, int kind) {
    const std::string& t = text(kind);
    for (auto _ : state) {
        Json v = Json::parse(t);
        benchmark::DoNotOptimize(v);
    }
    label(state, kind);
}

void BM_BudgetedParse(benchmark::State& state, int kind) {
    const std::string& t = text(kind);
    for (auto _ : state) {
        auto v = c::parse_json(t, kBudget);
        if (!v) state.SkipWithError(v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    label(state, kind);
}

void BM_BudgetedParseRefusingRepeats(benchmark::State& state, int kind) {
    const std::string& t = text(kind);
    for (auto _ : state) {
        auto v = c::parse_json(t, kBudget, c::RepeatedKeys::refuse);
        if (!v) state.SkipWithError(v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    label(state, kind);
}

}  // namespace

BENCHMARK_CAPTURE(BM_PlainParse, objects, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainParse, arrays, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainParse, deep, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetedParse, objects, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetedParse, arrays, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetedParse, deep, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetedParseRefusingRepeats, objects, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetedParseRefusingRepeats, arrays, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetedParseRefusingRepeats, deep, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

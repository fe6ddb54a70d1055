// The one-shot summary of 512 KiB of Claude Code stream-JSON (the registry's
// kept output at most).
#include <benchmark/benchmark.h>

#include "agent_code/cli/delegate.hpp"
#include "stream_corpus.hpp"

namespace dg = quorvy::agent_code::delegate;

static void BM_Summarize512KiB(benchmark::State& state) {
    const std::string output = quorvy::bench::stream_corpus(512 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(dg::summarize(dg::Agent::ClaudeCode, output, 0, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(output.size()));
}
BENCHMARK(BM_Summarize512KiB);

BENCHMARK_MAIN();

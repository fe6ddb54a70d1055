#pragma once
// Benchmark programs whose cases move far with the machine's state run each
// case several times, the runs of all cases in a random order: this starts
// Google Benchmark with interleaving on unless the command line says otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace quorvy::testing {

inline void initialize_interleaved(int argc, char** argv) {
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    if (std::none_of(args.begin(), args.end(), [](const char* a) {
            return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
        }))
        args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
}

}  // namespace quorvy::testing

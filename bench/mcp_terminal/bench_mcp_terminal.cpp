// The output capture of a visible terminal tab: 256 KB of coloured output
// with a window title and carriage returns, between the command's marks, fed
// in chunks of 8 KB as the tab's reader hands them over.
// --stream-out=FILE writes the same bytes for the side-by-side run of ansi2txt.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>

#include "ssh_term/capture.hpp"

namespace {

const std::string kStart = "\x1b]7771;A;0123456789abcdef0123456789abcdef\x07";
const std::string kEnd = "\x1b]7771;Z;0123456789abcdef0123456789abcdef;";

// The command's coloured output alone, about 256 KB.
std::string coloured_output() {
    std::string out;
    for (int i = 0; out.size() < 262144; ++i)
        out += "\x1b[1;3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m of output\r\n" +
               (i % 64 == 0 ? "\x1b]0;title " + std::to_string(i) + "\x07" : "");
    return out;
}

const std::string& stream() {
    static const std::string s = "echo of the wrapper\r\n" + kStart + coloured_output() + kEnd + "0\x07quorvy$ ";
    return s;
}

void BM_Capture256KiBIn8KiBChunks(benchmark::State& state) {
    const std::string& s = stream();
    for (auto _ : state) {
        quorvy::ssh_term::Capture capture(kStart, kEnd);
        std::optional<quorvy::ssh_term::CaptureResult> r;
        for (std::size_t at = 0; at < s.size() && !r; at += 8192) r = capture.feed(std::string_view(s).substr(at, 8192));
        if (!r) return state.SkipWithError("no result");
        benchmark::DoNotOptimize(r->output.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Capture256KiBIn8KiBChunks);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--stream-out=", 13) == 0) {
            std::ofstream(argv[i] + 13, std::ios::binary) << coloured_output();
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

// The attachment store beside the tools users know: one 200 MB store (copy and
// SHA-256 in one pass) against `sha256sum` then `cp`, and the thumbnail of a
// 12-megapixel JPEG against ImageMagick's `convert -thumbnail`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent_attachments/agent_attachments.hpp"

namespace fs = std::filesystem;
namespace att = quorvy::agent_attachments;

namespace {

// Returns the status from system(), which is 0 only when the whole command succeeded, so commands
// joined with && report a failure in any step. Paths go into the command inside single quotes.
int sh(const std::string& command) { return std::system(command.c_str()); }

// The input files shared by the four benchmarks, in a temporary folder of their own. The
// destructor removes the folder with whatever the benchmarks left in it.
struct Fixture {
    fs::path dir, big, photo;
    Fixture() {
        char tmpl[] = "/tmp/quorvy-bench-att-XXXXXX";
        dir = ::mkdtemp(tmpl);
        big = dir / "big.bin";
        std::ofstream out(big, std::ios::binary);
        // A fixed seed gives the same file content in every run.
        std::mt19937_64 rng(7);
        std::string block(1 << 20, '\0');
        // 200 blocks of 1 MiB make 209,715,200 bytes. Each block is filled afresh, eight bytes per
        // random number, so it takes 131,072 numbers.
        for (int mb = 0; mb < 200; ++mb) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const auto v = rng();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        photo = dir / "photo.jpg";
        sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 3 '" +
           photo.string() + "'");
    }
    ~Fixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built at the first call and destroyed at program exit. The benchmarks call it before their
// loops, so making the files is never timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StoreFile200MB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        const fs::path root = f.dir / "store";
        const int fd = ::open(f.big.c_str(), O_RDONLY);
        // The descriptor stays this function's own to close, and it must remain open until
        // store_file has returned.
        auto a = att::store_file(root, "bench", att::Checked{f.big, fs::file_size(f.big), 0, fd}, {}, true);
        ::close(fd);
        if (!a) state.SkipWithError(a.error().text().c_str());
        // Each iteration starts without a store folder, and deleting the last one is not timed.
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    // The same 200 MiB per iteration as the fixture writes, so the size here and the loop there
    // must change together.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200 * (1 << 20));
}
BENCHMARK(BM_StoreFile200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumThenCp200MB(benchmark::State& state) {
    auto& f = fixture();
    const std::string copy = (f.dir / "copy.bin").string();
    for (auto _ : state) {
        // sync -f flushes the file system holding the copy, so the time includes getting the data
        // out of the page cache.
        if (sh("sha256sum '" + f.big.string() + "' > /dev/null && cp '" + f.big.string() + "' '" + copy +
               "' && sync -f '" + copy + "'") != 0)
            state.SkipWithError("sha256sum or cp failed");
        state.PauseTiming();
        fs::remove(copy);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200 * (1 << 20));
}
// The work happens in child processes, whose CPU time is not counted for this one, so only wall
// time is meaningful.
BENCHMARK(BM_Sha256sumThenCp200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Thumbnail12MP(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto p = att::preview(f.photo, "image", fs::file_size(f.photo), true);
        if (!p.thumb) state.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_Thumbnail12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertThumbnail12MP(benchmark::State& state) {
    auto& f = fixture();
    // The distribution's ImageMagick, not whatever else is first on PATH.
    const std::string convert = fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    const std::string out = (f.dir / "thumb.jpg").string();
    // Each iteration also pays for starting a shell and convert, and overwrites the same output
    // file.
    for (auto _ : state)
        if (sh(convert + " '" + f.photo.string() + "' -thumbnail 360x360 -quality 72 '" + out + "'") != 0)
            state.SkipWithError("convert failed");
}
BENCHMARK(BM_ConvertThumbnail12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

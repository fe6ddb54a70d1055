/*
 * Times making a thumbnail of one large generated JPEG with an empty cache, fetching it again from
 * a filled cache, and ImageMagick's convert on the same photo. The three cases share one fixture,
 * built on first use, which holds the photo, the open root directory and the cache folder. Both
 * thumbnail cases use that same cache folder, so each one sets it to the state it needs before
 * timing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "team_drive/preview/thumbnail.hpp"

namespace {

namespace fs = std::filesystem;
namespace thumbnail = quorvy::team_drive::thumbnail;

struct Fixture {
    fs::path dir;
    int root = -1;  // the drive root, opened once as a pass opens it
    Fixture() {
        char tmpl[] = "/tmp/quorvy-bench-thumb-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "root");
        const std::string make = "convert -size 6000x4000 plasma:fractal -seed 7 -quality 90 '" +
                                 (dir / "root" / "photo.jpg").string() + "'";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("convert failed: " + make);
        // The photo is named relative to this descriptor in the calls below, so it stays open
        // until the fixture is destroyed at exit.
        root = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Fixture() {
        if (root >= 0) ::close(root);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ThumbnailCold(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied before every round, off the clock; otherwise only the first round would be cold.
        // A missing folder is no error here.
        fs::remove_all(f.dir / "cache");
        state.ResumeTiming();
        auto url = thumbnail::thumbnail_for("team-1", f.root, "photo.jpg", f.dir / "cache");
        if (!url) state.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(url);
    }
}

void BM_ThumbnailCached(benchmark::State& state) {
    auto& f = fixture();
    // Fills the cache before timing starts, so the first timed round is not a cold one.
    thumbnail::thumbnail_for("team-1", f.root, "photo.jpg", f.dir / "cache");
    for (auto _ : state) {
        auto url = thumbnail::thumbnail_for("team-1", f.root, "photo.jpg", f.dir / "cache");
        if (!url) state.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(url);
    }
}

void BM_ImageMagickThumbnail(benchmark::State& state) {
    auto& f = fixture();
    // The geometry is a box that keeps the aspect ratio: 6000x4000 becomes 256x171. Each round
    // also pays for starting a shell and convert.
    const std::string command = "convert '" + (f.dir / "root" / "photo.jpg").string() + "' -thumbnail 256x256 '" +
                                (f.dir / "im.png").string() + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("convert failed");
}

}  // namespace

BENCHMARK(BM_ThumbnailCold)->Unit(benchmark::kMillisecond)->UseRealTime();
// Reported in microseconds, while the other two cases use milliseconds.
BENCHMARK(BM_ThumbnailCached)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ImageMagickThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

// Joining a whole-page screenshot: 8 tiles of 1280x2000, as one capture call
// gives them, decoded, stacked and written as one JPEG at quality 82.
//   bench_mcp_browser_shot [--tiles-out=DIR] [benchmark flags]
// --tiles-out writes the same tiles as DIR/tile-0.jpg ... tile-7.jpg (and the
// joined picture as DIR/joined.jpg) for the side-by-side run with ImageMagick.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "mcp_browser/browser_shot/browser_shot.hpp"

namespace {

using namespace quorvy::mcp::browser_shot;

constexpr std::uint32_t kWidth = 1280, kRows = 2000;
constexpr int kTiles = 8;

// Something like a page: bands of colour, lines of "text" and a picture's gradient.
Bytes page_tile(int index) {
    // White, three bytes a pixel: 1280 * 2000 * 3 = 7,680,000 bytes. The pixel at x 10, y 1 starts
    // at (1280 + 10) * 3 = 3870.
    Canvas canvas{kWidth, kRows, Bytes(std::size_t{kWidth} * kRows * 3, 255)};
    for (std::uint32_t y = 0; y < kRows; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t* px = canvas.rgb.data() + (std::size_t{y} * kWidth + x) * 3;
            // The row within the whole page, so the patterns run on across the tile edges: the top
            // of tile 1 is row 2000, where a new band starts.
            const std::uint32_t row = y + static_cast<std::uint32_t>(index) * kRows;
            if (row % 400 < 60) {
                // The blue value reaches 190 in tile 7, which still fits a byte.
                px[0] = 30, px[1] = 60, px[2] = static_cast<std::uint8_t>(120 + index * 10);
            } else if (x > 700 && x < 1200 && row % 400 > 100 && row % 400 < 350) {
                px[0] = static_cast<std::uint8_t>(x / 5), px[1] = static_cast<std::uint8_t>(row % 256), px[2] = 90;
            } else if (x > 80 && x < 640 && row % 24 < 12 && ((x * 7 + row * 3) % 11) < 6) {
                px[0] = px[1] = px[2] = 20;
            }
        }
    }
    return *encode_jpeg(canvas, 80);
}

// Built once, on first use, and shared by the benchmark and --tiles-out, so both work on the same
// bytes.
const std::vector<Bytes>& tiles() {
    static const std::vector<Bytes> all = [] {
        std::vector<Bytes> t;
        for (int i = 0; i < kTiles; ++i) t.push_back(page_tile(i));
        return t;
    }();
    return all;
}

void BM_Stitch8Tiles(benchmark::State& state) {
    // Fetched before the loop, which keeps the making of the tiles out of the measured time.
    const auto& t = tiles();
    std::size_t out = 0;
    for (auto _ : state) {
        auto joined = stitch(t);
        if (!joined) state.SkipWithError("join failed");
        out = joined ? joined->size() : 0;
        benchmark::DoNotOptimize(joined);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_Stitch8Tiles)->Unit(benchmark::kMillisecond);

void BM_Encode1280x16000(benchmark::State& state) {
    Canvas canvas{kWidth, kRows * kTiles, Bytes(std::size_t{kWidth} * kRows * kTiles * 3, 200)};
    // Breaks up the flat colour, which would compress too easily. As 97 is not a multiple of 3,
    // the changes fall on all three channels in turn.
    for (std::size_t i = 0; i < canvas.rgb.size(); i += 97) canvas.rgb[i] = static_cast<std::uint8_t>(i);
    for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(canvas, kJoinedQuality));
}
BENCHMARK(BM_Encode1280x16000)->Unit(benchmark::kMillisecond);

// Directories are not created: if the target does not exist, the stream fails to open and the
// result is false.
bool write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments left for the benchmark library, the program name first; --tiles-out is taken
    // out because the library does not know it.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--tiles-out=")) {
            const std::filesystem::path dir = argv[i] + std::strlen("--tiles-out=");
            for (int t = 0; t < kTiles; ++t)
                if (!write_file(dir / ("tile-" + std::to_string(t) + ".jpg"), tiles()[t])) return 1;
            auto joined = stitch(tiles());
            if (!joined || !write_file(dir / "joined.jpg", *joined)) return 1;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // With --tiles-out alone, argc is 2 and one argument is left, so the run ends here. With a
    // benchmark flag beside it two are left and the benchmarks run; with no arguments at all
    // nothing was taken out, and they run too.
    if (rest.size() < static_cast<std::size_t>(argc) && rest.size() == 1) return 0;  // only wrote files
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The credential scrub over 1 MiB of mixed log and JSON text, about one line
// in eight holding something credential-shaped.
//   bench_mcp_redact [--corpus-out=FILE] [--scrubbed-out=FILE] [benchmark flags]
// writes the corpus (and its scrub_all form) for the side-by-side script.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json.hpp"
#include "mcp/server/redact.hpp"

namespace {

namespace redact = quorvy::mcp::redact;
using quorvy::common::json::Json;

struct Lcg {
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    std::string hex(std::size_t n) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += digits[next() % 16];
        return out;
    }
    std::string word(std::size_t n) {
        static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += chars[next() % 62];
        return out;
    }
};

std::string corpus(std::size_t bytes) {
    Lcg rng;
    std::string out;
    out.reserve(bytes + 512);
    const char* paths[] = {"/api/v1/users", "/api/v1/orders/42", "/health", "/graphql", "/static/app.js"};
    while (out.size() < bytes) {
        const std::uint32_t kind = rng.next() % 16;
        const std::string ts = "2026-12-17T08:" + std::to_string(10 + rng.next() % 50) + ":" +
                               std::to_string(10 + rng.next() % 50) + "." + std::to_string(100 + rng.next() % 900) + "Z";
        switch (kind) {
            case 0:
                out += ts + " INFO db: connecting to postgres://app:" + rng.word(12) + "@db.internal:5432/app\n";
                break;
            case 1:
                out += ts + " DEBUG http: Authorization: Bearer " + rng.word(40) + "\n";
                break;
            case 2:
                out += R"({"level":"warn","msg":"retry","config":"api_key=)" + rng.word(24) + R"(, region=eu","attempt":)" +
                       std::to_string(rng.next() % 5) + "}\n";
                break;
            case 3:
                out += ts + " INFO git: pushed with ghp_" + rng.word(36) + " and sk-" + rng.word(32) + "\n";
                break;
            case 4:
                out += R"({"token":"eyJhbGciOiJIUzI1NiJ9.)" + rng.word(40) + "." + rng.word(43) + R"(","ok":true}
)";
                break;
            case 5:
                if (rng.next() % 8 == 0)
                    out += "-----BEGIN RSA PRIVATE KEY-----\n" + rng.word(64) + "\n" + rng.word(64) +
                           "\n-----END RSA PRIVATE KEY-----\n";
                else
                    out += R"(<p>Report</p><img src="blob:)" + rng.hex(8) + R"(" data-enc-key=")" + rng.word(44) + "\">\n";
                break;
            default: {
                const char* path = paths[rng.next() % 5];
                if (rng.next() % 2)
                    out += ts + " INFO http: GET " + std::string(path) + "?page=" + std::to_string(rng.next() % 100) +
                           " 200 " + std::to_string(rng.next() % 900) + "ms request_id=" + rng.hex(16) + "\n";
                else
                    out += R"({"ts":")" + ts + R"(","level":"info","method":"POST","path":")" + path +
                           R"(","status":201,"elapsed_ms":)" + std::to_string(rng.next() % 900) + R"(,"user":")" +
                           rng.hex(12) + "\"}\n";
            }
        }
    }
    out.resize(bytes);
    return out;
}

const std::string& mib() {
    static const std::string text = corpus(1 << 20);
    return text;
}

void BM_Scrub1MiB(benchmark::State& state) {
    const std::string& text = mib();
    for (auto _ : state) benchmark::DoNotOptimize(redact::scrub(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Scrub1MiB)->Unit(benchmark::kMillisecond);

void BM_ScrubAll1MiB(benchmark::State& state) {
    const std::string& text = mib();
    for (auto _ : state) benchmark::DoNotOptimize(redact::scrub_all(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubAll1MiB)->Unit(benchmark::kMillisecond);

// Text with nothing to replace: the cost every clean answer pays.
void BM_ScrubClean1MiB(benchmark::State& state) {
    std::string text;
    while (text.size() < (1u << 20)) text += "2026-12-17T08:12:24.123Z INFO http: GET /api/v1/users?page=3 200 12ms\n";
    for (auto _ : state) benchmark::DoNotOptimize(redact::scrub(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubClean1MiB)->Unit(benchmark::kMillisecond);

// A tool result as the transport scrubs it: many small strings.
void BM_ScrubValue(benchmark::State& state) {
    Json rows = Json::array();
    Lcg rng;
    for (int i = 0; i < 2000; ++i)
        rows.push_back({{"id", rng.hex(12)}, {"title", "Task " + std::to_string(i)}, {"done", i % 3 == 0},
                        {"note", i % 10 == 0 ? "password=" + rng.word(10) : "plain words here"}});
    for (auto _ : state) {
        Json copy = rows;
        redact::scrub_value(copy);
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_ScrubValue)->Unit(benchmark::kMillisecond);

bool write_file(const char* path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--corpus-out=")) {
            if (!write_file(argv[i] + std::strlen("--corpus-out="), mib())) return 1;
        } else if (arg.starts_with("--scrubbed-out=")) {
            if (!write_file(argv[i] + std::strlen("--scrubbed-out="), redact::scrub_all(mib()))) return 1;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (rest.size() < static_cast<std::size_t>(argc) && rest.size() == 1) return 0;  // only wrote files
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

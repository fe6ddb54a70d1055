// Encrypted team-file uploads and downloads through the stand-in team storage
// on 127.0.0.1, beside `curl -T` / `curl -o` moving the same bytes to and from
// the same service unencrypted, the least an upload has to do on top of that
// (BM_Upload_Floor), and `openssl speed -evp aes-256-gcm` for the cipher alone. Reports MB/s, and the peak RSS after the 100 MiB and after the
// 1 GiB round trips (it stays flat: buffers do not grow with the file).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "standins/team_storage/standin.hpp"
#include "team_files/stream.hpp"
#include "team_files/transfer/download.hpp"
#include "team_files/transfer/upload.hpp"

namespace fs = std::filesystem;
namespace tr = quorvy::team_files::transfer;
using quorvy::testing::TeamStorageStandIn;

namespace {

TeamStorageStandIn* storage = nullptr;
tr::api::Api* api = nullptr;
fs::path work;
constexpr std::uint64_t kMiB = 1ULL << 20;

void make_file(const fs::path& p, std::uint64_t size) {
    std::vector<char> block(kMiB);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto v = rng();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(p, std::ios::binary);
    for (std::uint64_t mib = 0; mib < size / kMiB; ++mib) {
        std::memcpy(block.data(), &mib, sizeof mib);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

long peak_rss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// Runs a program with its standard output sent to `out`, or left on ours when
// there is none (reopening "/dev/stdout" would truncate a log file it points to).
int run(const std::vector<std::string>& args, std::optional<std::string> out = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        if (out) {
            FILE* f = std::freopen(out->c_str(), "w", stdout);
            (void)f;
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_of(std::uint64_t size) { return (work / ("src-" + std::to_string(size))).string(); }

void BM_Upload(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    for (auto _ : state) {
        auto r = tr::upload::upload_file(*api, file_of(size), tr::wire::NewFile{std::nullopt, "f"}, tr::Control{});
        if (!r) state.SkipWithError(r.error().message().c_str());
        state.PauseTiming();
        storage->reset();
        storage->token("tok-alice", "alice");
        storage->team("team-1", {"alice"});
        ::sync();  // this round's write-back is not the next one's
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}

void BM_Download(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    auto up = tr::upload::upload_file(*api, file_of(size), tr::wire::NewFile{std::nullopt, "d" + std::to_string(size)}, tr::Control{});
    if (!up) {
        state.SkipWithError(up.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto r = tr::download::download_version(*api, up->version_id, work / "back", tr::Control{});
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    fs::remove(work / "back");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}

// The same bytes to a pre-signed part address of one big part, and back.
void BM_CurlPut(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    storage->config({{"part_size", size * 2}});
    for (auto _ : state) {
        state.PauseTiming();
        ::sync();
        auto start = api->start_upload(tr::wire::NewFile{std::nullopt, "c" + std::to_string(size)}, size, size, 1 << 20, size * 2);
        state.ResumeTiming();
        if (!start || run({"curl", "-s", "-f", "-o", "/dev/null", "-T", file_of(size), start->parts.at(0).url}) != 0)
            state.SkipWithError("curl -T failed");
    }
    storage->config({{"part_size", nullptr}});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same bytes in parts of the size uploads ask for, each PUT to its own
// address over one connection, with no encryption and no completion.
void BM_CurlPutParts(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    const std::uint64_t part = tr::upload::kPartSize;
    const std::uint32_t count = static_cast<std::uint32_t>((size + part - 1) / part);
    std::vector<std::string> pieces;
    {
        std::ifstream in(file_of(size), std::ios::binary);
        std::vector<char> block(part);
        for (std::uint32_t i = 0; i < count; ++i) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            pieces.push_back((work / ("part-" + std::to_string(i + 1))).string());
            std::ofstream(pieces.back(), std::ios::binary).write(block.data(), in.gcount());
        }
    }
    ::sync();
    for (auto _ : state) {
        state.PauseTiming();
        ::sync();
        auto start = api->start_upload(tr::wire::NewFile{std::nullopt, "p" + std::to_string(size)}, size, size, 1 << 20, part);
        std::vector<std::string> args{"curl", "-s", "-f"};
        std::map<std::uint32_t, std::string> urls;
        if (start) {
            for (const auto& p : start->parts) urls[p.part_number] = p.url;
            std::vector<std::uint32_t> rest;
            for (std::uint32_t n = 1; n <= count; ++n)
                if (!urls.contains(n)) rest.push_back(n);
            for (std::size_t at = 0; at < rest.size(); at += 100) {
                std::vector<std::uint32_t> batch(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                                 rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), at + 100)));
                if (auto more = api->part_urls(start->upload_id, batch))
                    for (const auto& p : more->parts) urls[p.part_number] = p.url;
            }
        }
        for (std::uint32_t n = 1; n <= count; ++n) {
            args.insert(args.end(), {"-o", "/dev/null", "-T", pieces[n - 1], urls[n]});
        }
        state.ResumeTiming();
        if (!start || urls.size() != count || run(args) != 0) state.SkipWithError("curl -T of the parts failed");
    }
    for (const auto& p : pieces) fs::remove(p);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Takes the stream and keeps nothing.
struct Discard : quorvy::team_files::stream::Writer {
    std::expected<void, quorvy::team_files::crypto::IoError> write(std::span<const std::uint8_t>) override { return {}; }
};

// The file read once in the blocks uploads read and sealed and MACed as one
// stream, on a thread of its own while the parts go out: the work encryption
// adds, at no cost to the wire.
std::optional<quorvy::team_files::crypto::Mac> seal_file(const std::string& path, const tr::wire::StartResponse& start,
                                                         std::uint64_t size) {
    namespace crypto = quorvy::team_files::crypto;
    Discard sink;
    crypto::StreamHeader header;
    header.plaintext_len = size;
    header.chunk_size = tr::upload::kChunkSize;
    auto enc = quorvy::team_files::stream::EncryptWriter::create(
        sink, start.file_key, header, crypto::file_context(api->team_id(), start.node_id, start.version_id));
    if (!enc) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> block(tr::upload::kReadBlock);
    while (in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        if (!enc->push(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(in.gcount())))) return std::nullopt;
    auto done = enc->finish();
    if (!done) return std::nullopt;
    return done->mac;
}

// The least the upload protocol and the stream format leave to BM_Upload
// beyond one big PUT: the upload started and its part addresses fetched, the
// stream's bytes PUT in parts of the size uploads ask for, one after another
// over one connection, while the file is sealed beside them, then the
// completion, which has the service put the parts together.
void BM_Upload_Floor(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    const std::uint64_t part = tr::upload::kPartSize;
    const std::uint64_t stream = *quorvy::team_files::crypto::cipher_len(size, tr::upload::kChunkSize);
    const std::uint32_t count = static_cast<std::uint32_t>((stream + part - 1) / part);
    // The parts as large as the stream's; the service never looks inside them.
    std::vector<std::string> pieces;
    {
        std::ifstream in(file_of(size), std::ios::binary);
        std::vector<char> block(part);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t n = std::min(part, stream - i * part);
            std::fill(block.begin(), block.end(), 0);
            in.read(block.data(), static_cast<std::streamsize>(n));
            pieces.push_back((work / ("floor-part-" + std::to_string(i + 1))).string());
            std::ofstream(pieces.back(), std::ios::binary).write(block.data(), static_cast<std::streamsize>(n));
        }
    }
    ::sync();  // their write-back is no part of the timed upload
    for (auto _ : state) {
        auto start = api->start_upload(tr::wire::NewFile{std::nullopt, "floor"}, stream, size, tr::upload::kChunkSize, part);
        if (!start) {
            state.SkipWithError(start.error().message().c_str());
            break;
        }
        std::map<std::uint32_t, std::string> urls;
        for (const auto& p : start->parts) urls[p.part_number] = p.url;
        for (std::uint32_t at = static_cast<std::uint32_t>(urls.size()) + 1; at <= count; at += 100) {
            std::vector<std::uint32_t> batch;
            for (std::uint32_t n = at; n <= count && n < at + 100; ++n) batch.push_back(n);
            if (auto more = api->part_urls(start->upload_id, batch))
                for (const auto& p : more->parts) urls[p.part_number] = p.url;
        }
        std::vector<std::string> args{"curl", "-s", "-f"};
        for (std::uint32_t n = 1; n <= count; ++n) args.insert(args.end(), {"-o", "/dev/null", "-T", pieces[n - 1], urls[n]});
        std::optional<quorvy::team_files::crypto::Mac> mac;
        std::thread sealer([&] { mac = seal_file(file_of(size), *start, size); });
        const int rc = urls.size() == count ? run(args) : -1;
        sealer.join();
        auto node = rc == 0 && mac ? api->complete(start->upload_id, std::nullopt, mac)
                                   : std::unexpected(tr::TransferError::protocol("curl -T of the parts or the sealing failed"));
        if (!node) state.SkipWithError(node.error().message().c_str());
        state.PauseTiming();
        storage->reset();
        storage->token("tok-alice", "alice");
        storage->team("team-1", {"alice"});
        ::sync();
        state.ResumeTiming();
    }
    for (const auto& p : pieces) fs::remove(p);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CurlGet(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    auto up = tr::upload::upload_file(*api, file_of(size), tr::wire::NewFile{std::nullopt, "g" + std::to_string(size)}, tr::Control{});
    auto item = up ? tr::download::fetch_access(*api, up->version_id, tr::Control{}) : std::unexpected(up.error());
    if (!item) {
        state.SkipWithError(item.error().message().c_str());
        return;
    }
    for (auto _ : state)
        if (run({"curl", "-s", "-f", "-o", (work / "curl-back").string(), item->url}) != 0)
            state.SkipWithError("curl -o failed");
    fs::remove(work / "curl-back");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_Upload)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Download)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Upload_Floor)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlPutParts)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlPut)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlGet)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
    if (!std::getenv("QUORVY_SOURCE_DIR")) setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR_DEFAULT, 1);
    benchmark::Initialize(&argc, argv);
    TeamStorageStandIn s;
    storage = &s;
    s.token("tok-alice", "alice");
    s.team("team-1", {"alice"});
    work = s.dir() / "work";
    fs::create_directories(work);
    make_file(file_of(100 * kMiB), 100 * kMiB);
    make_file(file_of(1024 * kMiB), 1024 * kMiB);
    ::sync();  // the sources' write-back would land on whichever case runs first
    auto a = tr::api::Api::create(s.session(), "team-1");
    if (!a) {
        std::fprintf(stderr, "%s\n", a.error().message().c_str());
        return 1;
    }
    api = &*a;
    std::printf("peak RSS before the transfers: %ld MiB\n", peak_rss_mib());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nopenssl speed -evp aes-256-gcm (1 MiB blocks):\n");
    std::fflush(stdout);
    run({"openssl", "speed", "-evp", "aes-256-gcm", "-seconds", "2", "-bytes", "1048576"}, std::nullopt);
    benchmark::Shutdown();
    return 0;
}

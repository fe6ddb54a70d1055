// Team drive passes against the stand-in team storage: a pass with no change
// over a synced tree of 100,000 files beside `unison -batch` on the same
// tree, the same after touching 100 files (with the floor of its 100 uploads
// to storage, which unison does not make), and a first sync of 10,000 files
// of 100 KiB beside `curl -T` of the same files to the stand-in's storage
// addresses. Each reports its wall time, CPU seconds and peak RSS (of this
// process, or of the child programs for the comparisons).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "standins/team_storage/standin.hpp"
#include "sync/db/open.hpp"
#include "team_drive/remote/remote_http.hpp"
#include "team_drive/run/pass.hpp"
#include "team_drive/state/state.hpp"
#include "team_files/transfer/upload.hpp"

namespace fs = std::filesystem;
namespace td = quorvy::team_drive;
namespace tr = quorvy::team_files::transfer;

namespace {

std::unique_ptr<quorvy::testing::TeamStorageStandIn> storage;
fs::path work;
std::uint64_t files = 100'000;
std::uint64_t first_files = 10'000;
std::uint64_t first_size = 100 * 1024;
constexpr std::uint64_t kTouched = 100;
std::vector<std::string> touched;  // relative paths of the files with real nodes
std::vector<std::string> touched_nodes;  // their node ids, in the same order

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

int shell(const std::string& command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds and peak RSS of this process or of its children over a block.
class Usage {
public:
    explicit Usage(int who) : who_(who) { ::getrusage(who_, &start_); }
    void report(benchmark::State& state) const {
        rusage end{};
        ::getrusage(who_, &end);
        state.counters["cpu_s"] = seconds(end.ru_utime) + seconds(end.ru_stime) - seconds(start_.ru_utime) - seconds(start_.ru_stime);
        state.counters["maxrss_mb"] = static_cast<double>(end.ru_maxrss) / 1024.0;
    }

private:
    int who_;
    rusage start_{};
};

std::string rel_of(std::uint64_t i) {
    std::string dir;
    std::uint64_t n = i;
    for (int level = 0; level < 4; ++level, n /= 10) dir += "d" + std::to_string(n % 10) + "/";
    return dir + "f" + std::to_string(i) + ".txt";
}

void write_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(p.parent_path());
    std::string body(size, '\0');
    std::mt19937_64 rng(seed);
    for (std::size_t k = 0; k + 8 <= body.size(); k += 8) {
        const auto v = rng();
        std::memcpy(body.data() + k, &v, 8);
    }
    std::ofstream(p, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
}

tr::api::Api api_for(const std::string& team) {
    auto api = tr::api::Api::create(storage->session(), team);
    if (!api) throw std::runtime_error(api.error().message());
    return *api;
}

// A device whose tables describe its tree as synced, for passes with no change.
struct Synced {
    fs::path root;
    quorvy::sync::Connection conn;
    std::unique_ptr<td::remote_http::HttpRemote> remote;
    td::pass::DriveConfig config;
    td::scan::LocalIndex index;
};
std::unique_ptr<Synced> synced;

void prepare_synced() {
    synced = std::make_unique<Synced>();
    auto& s = *synced;
    s.root = work / "drive";
    for (std::uint64_t i = 0; i < files; ++i) write_file(s.root / rel_of(i), 1024 + i % 4096, i);
    auto api = api_for("team-1");
    // The touched files are real nodes of the stand-in, in real folders at
    // their places in the tree, so that the feed's news of their new versions
    // moves nothing; the rest only exist in the tables, which the feed never
    // contradicts.
    std::map<std::string, tr::upload::UploadResult> real;
    std::map<std::string, std::string> real_folders;  // folder path -> its node id
    const auto real_folder = [&](const fs::path& folder) {
        std::optional<std::string> parent;
        std::string path;
        for (const auto& part : folder) {
            path += (path.empty() ? "" : "/") + part.string();
            if (auto found = real_folders.find(path); found != real_folders.end()) {
                parent = found->second;
                continue;
            }
            auto made = api.create_folder(parent, part.string());
            if (!made) throw std::runtime_error(made.error().message());
            parent = real_folders[path] = made->id;
        }
        return parent;
    };
    for (std::uint64_t k = 0; k < kTouched && k < files; ++k) {
        const std::string rel = rel_of(k * (files / std::min(files, kTouched)));
        const auto parent = real_folder(fs::path(rel).parent_path());
        auto up = tr::upload::upload_file(api, s.root / rel, tr::wire::NewFile{parent, fs::path(rel).filename().string()},
                                          tr::Control{});
        if (!up) throw std::runtime_error(up.error().message());
        real[rel] = *up;
        touched.push_back(rel);
        touched_nodes.push_back(up->node_id);
    }
    std::uint64_t head = 0;
    for (bool more = true; more;) {
        auto page = api.changes(head, 500);
        if (!page) throw std::runtime_error(page.error().message());
        head = page->max_seq;
        more = page->has_more;
    }

    auto conn = quorvy::sync::open_sync_db(work / "quorvy.db");
    if (!conn) throw std::runtime_error(conn.error());
    s.conn = std::move(*conn);
    if (!s.index.refresh(s.root, {""})) throw std::runtime_error("scan failed");
    std::vector<td::model::RemoteNode> listing;
    std::map<std::string, std::string> folder_ids;
    (void)s.conn.exec("BEGIN");
    for (const auto& [path, e] : s.index.entries) {
        const auto slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::optional<std::string> parent;
        if (slash != std::string::npos) parent = folder_ids.at(path.substr(0, slash));
        td::model::BaseEntry b{"n" + std::to_string(listing.size()), parent, name, e.kind, std::nullopt, e.size,
                               e.mtime_ms, e.hash, e.file_id};
        if (e.kind == td::model::Kind::Folder) {
            if (auto found = real_folders.find(path); found != real_folders.end()) b.node_id = found->second;
            folder_ids[path] = b.node_id;
            b.size = 0;
            b.mtime_ms = 0;
        } else if (auto r = real.find(path); r != real.end()) {
            b.node_id = r->second.node_id;
            b.version_id = r->second.version_id;
        } else {
            b.version_id = "v" + b.node_id;
        }
        if (!td::state::put_base(s.conn, "team-1", b)) throw std::runtime_error("put_base");
        listing.push_back({b.node_id, b.parent_id, b.name, b.kind, b.version_id, b.size, true});
    }
    (void)s.conn.exec("COMMIT");
    if (!td::state::replace_listing(s.conn, "team-1", listing, head)) throw std::runtime_error("listing");
    if (!td::state::save_local(s.conn, "team-1", s.index.snapshot(), {})) throw std::runtime_error("save_local");
    s.remote = std::make_unique<td::remote_http::HttpRemote>(api);
    s.config.team_id = "team-1";
    s.config.root = s.root;
    s.config.lost_dir = work / "lost";
    s.config.label = "Bench";
    s.config.settle = std::chrono::nanoseconds::zero();

    // Unison's pair of the same tree, synced once so that its archives exist.
    const std::string copy = "cp -a '" + s.root.string() + "' '" + (work / "ua").string() + "' && cp -a '" + s.root.string() +
                             "' '" + (work / "ub").string() + "'";
    if (shell(copy) != 0) throw std::runtime_error("copy failed");
    ::setenv("UNISON", (work / "unison").c_str(), 1);
    (void)shell("unison -batch -silent '" + (work / "ua").string() + "' '" + (work / "ub").string() + "' > /dev/null 2>&1");
}

void run_pass(benchmark::State& state, std::size_t want_uploads) {
    auto& s = *synced;
    Usage usage(RUSAGE_SELF);
    for (auto _ : state) {
        auto r = td::pass::run_pass(s.conn, *s.remote, s.config, s.index, {""}, false, {}, td::pass::today());
        if (!r) {
            state.SkipWithError((r.error().code() + ": " + r.error().message()).c_str());
            return;
        }
        if (r->report.done.size() != want_uploads || !r->report.failed.empty())
            state.SkipWithError(("done " + std::to_string(r->report.done.size()) + ", failed " +
                                 std::to_string(r->report.failed.size()) +
                                 (r->report.failed.empty() ? "" : " (" + r->report.failed.front().second + ")"))
                                    .c_str());
    }
    usage.report(state);
}

void touch(const fs::path& root) {
    for (const auto& rel : touched) std::ofstream(root / rel, std::ios::binary | std::ios::app) << "touched";
}

void run_unison(benchmark::State& state) {
    if (shell("command -v unison > /dev/null") != 0) {
        state.SkipWithError("unison is not installed");
        return;
    }
    Usage usage(RUSAGE_CHILDREN);
    for (auto _ : state)
        if (shell("unison -batch -silent '" + (work / "ua").string() + "' '" + (work / "ub").string() + "' > /dev/null 2>&1") != 0)
            state.SkipWithError("unison failed");
    usage.report(state);
}

void BM_PassNoChange(benchmark::State& state) { run_pass(state, 0); }
void BM_UnisonNoChange(benchmark::State& state) { run_unison(state); }
void BM_PassTouched100(benchmark::State& state) {
    touch(synced->root);
    run_pass(state, touched.size());
}
void BM_UnisonTouched100(benchmark::State& state) {
    touch(work / "ua");
    run_unison(state);
}

// The 100 uploads of new versions to storage that a pass with 100 touched
// files must make, through the same upload call; false with the error set on
// `state` when one fails.
// The versions it makes are kept for the next floor case, as the drive's
// state does not see them.
class Uploads100 {
public:
    Uploads100() : api_(api_for("team-1")) {
        if (!latest().empty()) return;
        auto base = td::state::load_base(synced->conn, "team-1");
        if (!base) throw std::runtime_error(base.error());
        for (const auto& b : *base)
            if (b.version_id) latest()[b.node_id] = *b.version_id;
    }
    bool run(benchmark::State& state) {
        for (std::size_t k = 0; k < touched.size(); ++k) {
            std::string& version = latest()[touched_nodes[k]];
            auto up = tr::upload::upload_file(api_, synced->root / touched[k],
                                              tr::wire::NewVersion{touched_nodes[k], version}, tr::Control{});
            if (!up) {
                state.SkipWithError(up.error().message().c_str());
                return false;
            }
            version = up->version_id;
        }
        return true;
    }

private:
    static std::map<std::string, std::string>& latest() {
        static std::map<std::string, std::string> versions;
        return versions;
    }
    tr::api::Api api_;
};

// What a pass with 100 touched files must add to what unison does: the uploads.
void BM_Upload100_Floor(benchmark::State& state) {
    touch(synced->root);
    Uploads100 uploads;
    Usage usage(RUSAGE_SELF);
    for (auto _ : state)
        if (!uploads.run(state)) return;
    usage.report(state);
}

// The floor of the touched pass beside unison: unison's own pass over the
// same trees, then the 100 uploads that unison does not make.
void BM_UnisonTouched100AndUploads_Floor(benchmark::State& state) {
    touch(work / "ua");
    touch(synced->root);
    Uploads100 uploads;
    for (auto _ : state) {
        if (shell("unison -batch -silent '" + (work / "ua").string() + "' '" + (work / "ub").string() + "' > /dev/null 2>&1") != 0)
            return state.SkipWithError("unison failed");
        if (!uploads.run(state)) return;
    }
}

fs::path first_tree() {
    const fs::path dir = work / "first";
    if (!fs::exists(dir))
        for (std::uint64_t i = 0; i < first_files; ++i) write_file(dir / ("f" + std::to_string(i) + ".bin"), first_size, i + 7);
    return dir;
}

void BM_FirstSync(benchmark::State& state) {
    const fs::path dir = first_tree();
    // Each repetition is a first sync: a team of its own and a device that has never synced.
    static int repetition = 0;
    const std::string team = "team-2-" + std::to_string(++repetition);
    auto api = api_for(team);
    auto conn = quorvy::sync::open_sync_db(work / (team + ".db"));
    if (!conn) throw std::runtime_error(conn.error());
    td::remote_http::HttpRemote remote(api);
    td::pass::DriveConfig config;
    config.team_id = team;
    config.root = dir;
    config.lost_dir = work / "lost";
    config.settle = std::chrono::nanoseconds::zero();
    td::scan::LocalIndex index;
    Usage usage(RUSAGE_SELF);
    for (auto _ : state) {
        auto r = td::pass::run_pass(*conn, remote, config, index, {""}, false, {}, td::pass::today());
        if (!r || r->report.done.size() != first_files) state.SkipWithError("first sync incomplete");
    }
    usage.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(first_files * first_size));
}

void BM_CurlUpload(benchmark::State& state) {
    const fs::path dir = first_tree();
    auto api = api_for("team-3");
    const fs::path config = work / "curl.conf";
    {
        std::ofstream out(config);
        for (std::uint64_t i = 0; i < first_files; ++i) {
            auto start = api.start_upload(tr::wire::NewFile{std::nullopt, "f" + std::to_string(i)}, first_size,
                                          first_size, 64 * 1024, first_size);
            if (!start || start->parts.empty()) throw std::runtime_error("start_upload failed");
            out << "upload-file = \"" << (dir / ("f" + std::to_string(i) + ".bin")).string() << "\"\nurl = \""
                << start->parts[0].url << "\"\noutput = \"/dev/null\"\n";
        }
    }
    Usage usage(RUSAGE_CHILDREN);
    for (auto _ : state)
        if (shell("curl -s -f -K '" + config.string() + "'") != 0) state.SkipWithError("curl failed");
    usage.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(first_files * first_size));
}

}  // namespace

BENCHMARK(BM_PassNoChange)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnisonNoChange)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassTouched100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnisonTouched100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload100_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnisonTouched100AndUploads_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    files = std::max<std::uint64_t>(1, env_or("QUORVY_BENCH_SYNC_FILES", files));
    first_files = std::max<std::uint64_t>(1, env_or("QUORVY_BENCH_SYNC_FIRST_FILES", first_files));
    first_size = std::max<std::uint64_t>(1, env_or("QUORVY_BENCH_SYNC_FIRST_SIZE", first_size));
    char tmpl[] = "/tmp/quorvy-bench-drive-sync-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    work = tmpl;
    int rc = 0;
    try {
        storage = std::make_unique<quorvy::testing::TeamStorageStandIn>();
        storage->token("tok-alice", "alice");
        for (const char* team : {"team-1", "team-2", "team-3"}) storage->team(team, {"alice"});
        prepare_synced();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_team_drive_sync: %s\n", e.what());
        rc = 1;
    }
    synced.reset();
    storage.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}

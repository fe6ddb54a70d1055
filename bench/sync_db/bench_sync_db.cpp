// Account database costs beside the SQLCipher shell doing the same work:
//   fresh open + all migrations, up-to-date open, and enabling encryption on a
//   100 MB database (our export rewrite with backup and verification, against a
//   bare sqlcipher_export, and against that export followed by the integrity
//   check a verified rewrite cannot do without).
// The shell figures include starting the process; ShellStartOnly measures that
// alone so it can be subtracted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sync/sync.hpp"

namespace fs = std::filesystem;
using namespace quorvy::sync;

namespace {

fs::path scratch() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/quorvy-bench-sync-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    return dir;
}

void remove_db(const fs::path& p) {
    for (const char* s : {"", "-wal", "-shm", ".keyparams"}) fs::remove(p.string() + s);
}

int run_shell(const fs::path& db, const fs::path& script) {
    const std::string cmd = std::string("'") + QUORVY_SQLCIPHER_SHELL + "' -batch '" + db.string() + "' < '" +
                            script.string() + "' > /dev/null 2>&1";
    return std::system(cmd.c_str());
}

fs::path script_file(const std::string& name, const std::string& sql) {
    const fs::path p = scratch() / name;
    std::ofstream(p) << sql;
    return p;
}

std::string all_migrations() {
    std::string sql = "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nBEGIN;\n";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(QUORVY_MIGRATIONS_DIR)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f);
        sql += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    return sql + "COMMIT;\n";
}

void FreshOpenAndMigrate(benchmark::State& state) {
    const fs::path db = scratch() / "fresh.db";
    for (auto _ : state) {
        auto conn = open_sync_db(db);
        if (!conn) state.SkipWithError(conn.error().c_str());
        conn->close();
        state.PauseTiming();
        remove_db(db);
        state.ResumeTiming();
    }
}
BENCHMARK(FreshOpenAndMigrate)->Unit(benchmark::kMillisecond)->UseRealTime();

void ShellFreshMigrate(benchmark::State& state) {
    const fs::path db = scratch() / "fresh-shell.db";
    const fs::path script = script_file("migrate.sql", all_migrations());
    for (auto _ : state) {
        if (run_shell(db, script) != 0) state.SkipWithError("shell failed");
        state.PauseTiming();
        remove_db(db);
        state.ResumeTiming();
    }
}
BENCHMARK(ShellFreshMigrate)->Unit(benchmark::kMillisecond)->UseRealTime();

void UpToDateOpen(benchmark::State& state) {
    const fs::path db = scratch() / "current.db";
    (void)open_sync_db(db);
    for (auto _ : state) {
        auto conn = open_sync_db(db);
        if (!conn) state.SkipWithError(conn.error().c_str());
    }
}
BENCHMARK(UpToDateOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ShellStartOnly(benchmark::State& state) {
    const fs::path db = scratch() / "current.db";
    (void)open_sync_db(db);
    const fs::path script = script_file("select.sql", "PRAGMA journal_mode = WAL;\nSELECT COUNT(*) FROM schema_migrations;\n");
    for (auto _ : state)
        if (run_shell(db, script) != 0) state.SkipWithError("shell failed");
}
BENCHMARK(ShellStartOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A plain 100 MB account database, made once and copied for every run.
const fs::path& template_100mb() {
    static const fs::path path = [] {
        const fs::path p = scratch() / "template-100mb.db";
        auto conn = open_sync_db(p);
        auto filled = conn->exec(
            "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50000)"
            " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)"
            " SELECT 'doc-' || x, 'personal:local', 'notes', 'document', json_object('text', hex(randomblob(1000))), x FROM c; COMMIT;"
            "PRAGMA wal_checkpoint(TRUNCATE);");
        if (!filled) std::fprintf(stderr, "filling the 100 MB database failed: %s\n", filled.error().c_str());
        return p;
    }();
    return path;
}

quorvy::common::SecretBytes fixed_key() {
    quorvy::common::SecretBytes key(32);
    for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return key;
}

// A fresh copy of the 100 MB database as `dir`/quorvy.db, made outside the timing.
fs::path fresh_copy(benchmark::State& state, const fs::path& dir) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path db = dir / "quorvy.db";
    fs::copy_file(template_100mb(), db);
    state.ResumeTiming();
    return db;
}

void count_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(template_100mb())));
}

std::string shell_key() { return std::string(crypto::key_pragma(fixed_key()).view()); }

// The shell script that exports the database it runs on into `out` under the fixed key.
fs::path export_script(const std::string& name, const fs::path& out) {
    return script_file(name, "ATTACH DATABASE '" + out.string() + "' AS rewrite KEY \"" + shell_key() +
                                 "\";\nSELECT sqlcipher_export('rewrite');\nDETACH DATABASE rewrite;\n");
}

void EnableRewrite100MB(benchmark::State& state) {
    const fs::path dir = scratch() / "enable";
    const auto key = fixed_key();
    for (auto _ : state) {
        const fs::path db = fresh_copy(state, dir);
        if (auto r = crypto::export_rewrite(db, nullptr, &key, "encryption-enable"); !r)
            state.SkipWithError(r.error().c_str());
    }
    count_bytes(state);
}
BENCHMARK(EnableRewrite100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ShellExport100MB(benchmark::State& state) {
    const fs::path dir = scratch() / "shell-export";
    const fs::path script = export_script("export.sql", dir / "out.db");
    for (auto _ : state)
        if (run_shell(fresh_copy(state, dir), script) != 0) state.SkipWithError("shell failed");
    count_bytes(state);
}
BENCHMARK(ShellExport100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The least any verified rewrite does: the shell's export, then a second shell
// opening the new file with its key and running the integrity check (with the
// page cache the rewrite's own check uses).
void ShellExportAndCheck100MB(benchmark::State& state) {
    const fs::path dir = scratch() / "shell-export-check";
    const fs::path out = dir / "out.db";
    const fs::path exporting = export_script("export-check.sql", out);
    const fs::path checking = script_file(
        "check.sql", "PRAGMA key = \"" + shell_key() + "\";\nPRAGMA cache_size = -262144;\nPRAGMA integrity_check;\n");
    for (auto _ : state)
        if (run_shell(fresh_copy(state, dir), exporting) != 0 || run_shell(out, checking) != 0)
            state.SkipWithError("shell failed");
    count_bytes(state);
}
BENCHMARK(ShellExportAndCheck100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return 0;
}

// Skill previews and the usage scan beside the tools users know: a preview of
// a 10,000-commit repository served over TLS on loopback against
// `git clone --depth 1`, and the usage scan, cold and warm, against jq.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_skills/agent_skills.hpp"
#include "ai_usage_history/ai_usage_history.hpp"

namespace fs = std::filesystem;
namespace sk = quorvy::agent_skills;
namespace uh = quorvy::ai_usage_history;

namespace {

// The shell's failure goes to stderr and nowhere else: callers get no status back, so a broken
// setup step is first seen in that output.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// mkdtemp fills in the X characters inside tmpl and returns a pointer into it, so the path has to
// take its own copy before the string goes out of scope.
fs::path temp_dir(const char* name) {
    std::string tmpl = std::string("/tmp/quorvy-bench-") + name + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

// A 10,000-commit repository with one skill, behind git_https.py.
struct Peer {
    // Initialised before the constructor body runs, which builds the certificates, the repository
    // and the log path beneath it.
    fs::path dir = temp_dir("skills");
    pid_t pid = -1;
    std::string host;
    Peer() {
        // The quotes close before the suffix is added, and the shell joins '/tmp/...'/ca into one
        // word.
        const std::string q = "'" + dir.string() + "'";
        run("bash " QUORVY_SOURCE_DIR "/tests/peers/make_test_ca.sh " + q + "/ca");
        // One fast-import stream makes the whole history, far quicker than 10,000 git commit
        // calls. For i = 5 it writes mark :6, parent :5 and log.txt holding "5"; i = 0 has no
        // parent. fast-import leaves the index and work tree alone, so the hard reset must come
        // before git add -A, or the skill commit would record log.txt as deleted. The bare clone
        // is what gets served.
        run("mkdir -p " + q + "/work " + q + "/srv/owner && cd " + q + "/work && git init -q -b main && "
            "mkdir -p skills/a && printf -- '---\\nname: a\\ndescription: d\\n---\\nbody\\n' > skills/a/SKILL.md && "
            "/usr/bin/python3 -c \"import sys\nfor i in range(10000):\n"
            " sys.stdout.write(f'commit refs/heads/main\\nmark :{i+1}\\ncommitter b <b@e> {1700000000+i} +0000\\ndata 2\\nc\\n'"
            " + (f'from :{i}\\n' if i else '') + f'M 644 inline log.txt\\ndata {len(str(i))}\\n{i}\\n')\" | git fast-import --quiet && "
            "git reset -q --hard main && git add -A && git -c user.name=b -c user.email=b@e commit -qm skill && "
            "git clone -q --bare . " + q + "/srv/owner/big.git");
        // Carries the server's first line of output, the port it listens on, back to this process.
        int out[2];
        if (::pipe(out) != 0) return;
        // The child's stdout becomes the pipe. _exit is reached only when execl fails, and ends
        // the child without running the destructors and exit handlers copied from the parent.
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", QUORVY_SOURCE_DIR "/tests/agent_skills/git_https.py",
                    (dir / "srv").c_str(), (dir / "ca/server.pem").c_str(), (dir / "ca/server.key").c_str(),
                    (dir / "requests.log").c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // Blocks until the server has printed its line, so no benchmark runs ahead of it. The
        // parent's write end is closed by now; left open, a child that died early would never give
        // end of file and the loop would hang.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        host = "localhost:" + line;
        // Points previews at the loopback server and at the CA that signed its certificate, so TLS
        // is still verified.
        sk::Settings s;
        s.forge_host = host;
        s.ca_file = (dir / "ca/ca.pem").string();
        sk::set_settings(s);
    }
    ~Peer() {
        // pid is still -1 if the pipe or the fork failed, and kill(-1) would signal every process
        // this user may signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        // Runs after waitpid, when the server no longer uses its certificates or writes its log
        // here.
        fs::remove_all(dir);
    }
};

// Built on the first call and destroyed at exit. Both callers reach it before their timed loop, so
// the setup is not measured, and a filter that leaves out both cases skips it altogether.
Peer& peer() {
    static Peer p;
    return p;
}

void BM_SkillPreview(benchmark::State& state) {
    const fs::path skills = peer().dir / "data/agent-skills";
    for (auto _ : state) {
        auto preview = sk::preview_in(skills, "owner/big");
        if (!preview) {
            state.SkipWithError(preview.error().c_str());
            break;
        }
        // Inside the timed loop, as the removal of the clone is in the git case.
        sk::cancel_preview((*preview)["token"]);
    }
}
BENCHMARK(BM_SkillPreview)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitCloneDepth1(benchmark::State& state) {
    const std::string into = (peer().dir / "depth1").string();
    for (auto _ : state) {
        run("GIT_SSL_CAINFO='" + (peer().dir / "ca/ca.pem").string() + "' git clone -q --depth 1 https://" +
            peer().host + "/owner/big.git '" + into + "'");
        // git refuses to clone into a folder that exists and is not empty, so each iteration has
        // to clear the way for the next.
        fs::remove_all(into);
    }
}
BENCHMARK(BM_GitCloneDepth1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Claude Code logs of the configured size, in files of 50 MB.
struct Logs {
    fs::path home = temp_dir("usage");
    std::vector<fs::path> files;
    Logs() {
        const char* mb = std::getenv("QUORVY_BENCH_USAGE_MB");
        // Counted in units of 1024 * 1024 bytes. A setting of 100 gives 104,857,600 bytes, which
        // fill two files.
        const std::uint64_t total = (mb ? std::stoull(mb) : 500) * 1024 * 1024;
        const std::string hour = uh::hour_key(std::chrono::system_clock::now());
        std::uint64_t written = 0;
        for (int f = 0; written < total; ++f) {
            // Files are spread over eight project folders: file 9 becomes p1/s9.jsonl.
            const fs::path file = home / ".claude/projects" / ("p" + std::to_string(f % 8)) / ("s" + std::to_string(f) + ".jsonl");
            fs::create_directories(file.parent_path());
            std::ofstream out(file, std::ios::binary);
            // Both limits are checked before a pair of records is written, so a file may pass its
            // size by less than one pair.
            for (std::uint64_t in_file = 0; in_file < 50ull * 1024 * 1024 && written < total;) {
                // The message id is the number of bytes written so far over all files. It grows
                // with each pair, so no two replies share an id.
                const std::string line =
                    R"({"type":"assistant","timestamp":")" + hour + R"(:00:00Z","message":{"id":"m)" + std::to_string(written) +
                    R"(","model":"claude-x","content":[{"type":"text","text":"some reply text of a realistic length here"}],)"
                    R"("usage":{"input_tokens":12,"output_tokens":345,"cache_read_input_tokens":6789,"cache_creation_input_tokens":10}}})" "\n"
                    R"({"type":"user","timestamp":")" + hour + R"(:00:01Z","message":{"role":"user","content":"a question"}})" "\n";
                out << line;
                in_file += line.size();
                written += line.size();
            }
            files.push_back(file);
        }
    }
    ~Logs() { fs::remove_all(home); }
    // A new modification time on every file, so the next scan reads them all again.
    void touch() {
        // A null time pointer sets access and modification time to now and leaves the contents as
        // they are.
        for (const auto& f : files) ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0);
    }
};

Logs& logs() {
    static Logs l;
    return l;
}

void BM_UsageScanCold(benchmark::State& state) {
    for (auto _ : state) {
        // The first iteration also generates the logs through logs(), which therefore has to
        // happen while the clock is stopped.
        state.PauseTiming();
        logs().touch();
        state.ResumeTiming();
        benchmark::DoNotOptimize(uh::scan(logs().home, 1, std::chrono::system_clock::now()));
    }
}
BENCHMARK(BM_UsageScanCold)->Unit(benchmark::kMillisecond)->Iterations(3);

// The scan before the loop does the cold work, so the timed ones start warm even when a filter
// runs this case alone.
void BM_UsageScanWarm(benchmark::State& state) {
    (void)uh::scan(logs().home, 1, std::chrono::system_clock::now());
    for (auto _ : state) benchmark::DoNotOptimize(uh::scan(logs().home, 1, std::chrono::system_clock::now()));
}
BENCHMARK(BM_UsageScanWarm)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_JqFilter(benchmark::State& state) {
    // Built ahead of the loop, which also keeps generating the logs out of the time when this case
    // runs first.
    std::string list;
    for (const auto& f : logs().files) list += " '" + f.string() + "'";
    for (auto _ : state)
        run("jq -c 'select(.type == \"assistant\") | [.timestamp[0:13], .message.model, .message.usage.output_tokens]'" + list +
            " > /dev/null");
}
BENCHMARK(BM_JqFilter)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

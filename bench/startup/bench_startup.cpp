// Start to the loaded first page: the program beside the smallest WebKitGTK
// program with a custom scheme (minimal.c) and beside the floor, that program
// showing our front end from its files (minimal.c built with the front end's
// folders), alternating, under one Xvfb session with one HOME. Each start is timed from the fork to the line that says the
// main page has loaded; the program is then stopped with SIGTERM (not timed).
// One untimed start of each comes first, so the account files exist and the
// disk cache is warm. Prints the medians and their ratio.
// Then the idle cost, as Google Benchmark cases BM_IdleQuorvy and BM_IdleMinimal,
// each repeated as --benchmark_repetitions says, the runs interleaved: each
// program is started once more per run and, 10 s after its page has loaded, left
// alone for --idle-seconds (60); the counters are the CPU time its whole
// process tree (its web processes too) used meanwhile and the tree's PSS at the
// end. The CPU time comes from a control group of its own where one can be made
// (exact, and it counts threads and processes that end meanwhile), else from
// the tree's /proc/<pid>/stat (in clock ticks, so some 10 ms a process either way).
//   build/bench/bench/startup/bench_startup [--rounds N] [--idle-seconds N] [--program PATH] [--reference PATH]
//                                           [--floor PATH]
// --program times another build of the program in place of this build's (given
// more than once, each build takes its turn in every round, so that builds are
// compared in one session), and --reference another reference program (one
// that prints "loaded" likewise), --floor another floor. --idle-seconds 0 skips
// the idle cases, which the floor has none of.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/interleaved_runs.hpp"
#include "xvfb_session.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

struct Program {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // added to the inherited environment
    const char* marker;            // a line containing it says the page has loaded
};

struct Start {
    double seconds = 0;     // fork to the marker
    double cpu_seconds = 0; // user + system time of the process, all its threads, up to the marker
};

// User plus system time of a running process, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char text[2048];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits for the child to end, up to the timeout; then kills its process group.
void reap(pid_t pid, int fd) {
    const auto deadline = clock_type::now() + std::chrono::seconds(60);
    char buf[4096];
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (clock_type::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && read(fd, buf, sizeof buf) <= 0) usleep(20 * 1000);
    }
    close(fd);
}

// A started program: its process (the leader of its own process group) and
// the read end of the pipe that carries its output.
struct Running {
    pid_t pid = -1;
    int fd = -1;
    clock_type::time_point started;
    std::string pending;  // output after the last whole line read
};

// A control group that the started program and everything it starts join, for
// their CPU time in nanoseconds: cgroup v2's cpu.stat, else v1's cpuacct.
class CpuGroup {
public:
    CpuGroup() {
        static int made = 0;
        const std::string name = "/quorvy-bench-" + std::to_string(getpid()) + "-" + std::to_string(++made);
        for (const char* base : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/cpuacct"}) {
            const std::string dir = base + name;
            if (mkdir(dir.c_str(), 0755) != 0) continue;
            if (access((dir + "/cpu.stat").c_str(), R_OK) == 0 || access((dir + "/cpuacct.usage").c_str(), R_OK) == 0) {
                dir_ = dir;
                break;
            }
            rmdir(dir.c_str());
        }
    }
    ~CpuGroup() {
        // Its last members may still be ending after the program was reaped.
        for (int i = 0; !dir_.empty() && rmdir(dir_.c_str()) != 0 && errno == EBUSY && i < 100; ++i) usleep(20 * 1000);
    }
    CpuGroup(const CpuGroup&) = delete;
    CpuGroup& operator=(const CpuGroup&) = delete;

    bool usable() const { return !dir_.empty(); }
    // In the child between fork and exec: only async-signal-safe calls.
    void join() const {
        if (dir_.empty()) return;
        char path[512];
        std::snprintf(path, sizeof path, "%s/cgroup.procs", dir_.c_str());
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "0\n", 2);
            close(fd);
        }
    }
    std::optional<double> cpu_seconds() const {
        if (dir_.empty()) return std::nullopt;
        if (std::FILE* f = std::fopen((dir_ + "/cpu.stat").c_str(), "r")) {
            unsigned long long usec = 0;
            const bool read = std::fscanf(f, "usage_usec %llu", &usec) == 1;
            std::fclose(f);
            if (read) return static_cast<double>(usec) / 1e6;
        }
        if (std::FILE* f = std::fopen((dir_ + "/cpuacct.usage").c_str(), "r")) {
            unsigned long long ns = 0;
            const bool read = std::fscanf(f, "%llu", &ns) == 1;
            std::fclose(f);
            if (read) return static_cast<double>(ns) / 1e9;
        }
        return std::nullopt;
    }

private:
    std::string dir_;
};

std::optional<Running> launch(const Program& program, const CpuGroup* group = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Running run;
    run.started = clock_type::now();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        setpgid(0, 0);
        if (group) group->join();
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        for (const auto& e : program.env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    run.pid = pid;
    run.fd = fds[0];
    return run;
}

// Reads the program's output until a line holds its marker; false at the
// end of its output or after the time-out.
bool wait_for_marker(Running& run, const Program& program) {
    const auto deadline = run.started + std::chrono::seconds(120);
    char buf[4096];
    while (clock_type::now() < deadline) {
        pollfd p{run.fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = read(run.fd, buf, sizeof buf);
        if (n <= 0) return false;
        run.pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = run.pending.find('\n')) != std::string::npos;) {
            const bool found = run.pending.substr(0, nl).find(program.marker) != std::string::npos;
            run.pending.erase(0, nl + 1);
            if (found) return true;
        }
    }
    return false;
}

// Reads and drops the program's output until the time point, so that it never
// blocks on a full pipe.
void drain_until(Running& run, clock_type::time_point until) {
    char buf[4096];
    for (auto now = clock_type::now(); now < until; now = clock_type::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        pollfd p{run.fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long long>(1, left))) > 0 && read(run.fd, buf, sizeof buf) <= 0) {
            std::this_thread::sleep_until(until);
            return;
        }
    }
}

void stop(Running& run) {
    kill(run.pid, SIGTERM);
    reap(run.pid, run.fd);
}

std::optional<Start> start_once(const Program& program) {
    auto run = launch(program);
    if (!run) return std::nullopt;
    std::optional<Start> result;
    if (wait_for_marker(*run, program))
        result = Start{std::chrono::duration<double>(clock_type::now() - run->started).count(),
                       process_cpu_seconds(run->pid)};
    stop(*run);
    if (!result) {
        std::fprintf(stderr, "%s: no loaded page within the time-out; its last output:\n%s\n", program.name,
                     run->pending.c_str());
        return std::nullopt;
    }
    return result;
}

// The process and every process below it, from the parent links in /proc.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            if (!f) continue;
            char text[1024];
            const size_t n = std::fread(text, 1, sizeof text - 1, f);
            std::fclose(f);
            text[n] = '\0';
            const char* p = std::strrchr(text, ')');
            int parent = 0;
            if (p && std::sscanf(p + 2, "%*c %d", &parent) == 1) links.emplace_back(pid, parent);
        }
        closedir(dir);
    }
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, parent] : links)
            if (parent == tree[i]) tree.push_back(pid);
    return tree;
}

double tree_cpu_seconds(pid_t root) {
    double total = 0;
    for (pid_t pid : process_tree(root)) total += process_cpu_seconds(pid);
    return total;
}

// Proportional set size of the whole tree, in MB, from smaps_rollup.
double tree_pss_mb(pid_t root) {
    long kb = 0;
    for (pid_t pid : process_tree(root)) {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "r");
        if (!f) continue;
        char line[256];
        long value = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Pss: %ld kB", &value) == 1) {
                kb += value;
                break;
            }
        std::fclose(f);
    }
    return static_cast<double>(kb) / 1000.0;
}

struct Idle {
    double cpu_seconds = 0;  // the tree's CPU time over the idle time
    double pss_mb = 0;       // the tree's PSS at its end
    bool cpu_exact = false;  // from a control group, not clock ticks
};

// The end of start-up that the idle time leaves out: WebKit's own processes
// finish the first page's work, and a focused field's caret stops blinking.
constexpr auto kIdleSettle = std::chrono::seconds(10);

// Starts the program, waits for its page and the settling time, then leaves it
// alone for the idle time.
std::optional<Idle> idle_once(const Program& program, int seconds) {
    const CpuGroup group;
    auto run = launch(program, &group);
    if (!run) return std::nullopt;
    std::optional<Idle> result;
    if (wait_for_marker(*run, program)) {
        drain_until(*run, clock_type::now() + kIdleSettle);
        const auto cpu = [&] {
            if (auto exact = group.cpu_seconds()) return *exact;
            return tree_cpu_seconds(run->pid);
        };
        const double cpu_before = cpu();
        drain_until(*run, clock_type::now() + std::chrono::seconds(seconds));
        result = Idle{cpu() - cpu_before, tree_pss_mb(run->pid), group.usable()};
    }
    stop(*run);
    if (!result)
        std::fprintf(stderr, "%s: no loaded page within the time-out; its last output:\n%s\n", program.name,
                     run->pending.c_str());
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

const char* arg_text(int argc, char** argv, const std::string& name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return fallback;
}

std::vector<std::string> arg_texts(int argc, char** argv, const std::string& name) {
    std::vector<std::string> texts;
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) texts.push_back(argv[++i]);
    return texts;
}

int arg_value(int argc, char** argv, const std::string& name, int fallback) {
    const char* text = arg_text(argc, argv, name, nullptr);
    return text ? std::max(1, std::atoi(text)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    const int rounds = arg_value(argc, argv, "--rounds", 10);
    // The program logs at info level, which includes the line for a loaded page.
    auto builds = arg_texts(argc, argv, "--program");
    if (builds.empty()) builds.push_back(QUORVY_PROGRAM);
    std::vector<std::string> names;
    for (size_t i = 0; i < builds.size(); ++i)
        names.push_back(builds.size() == 1 ? "Quorvy" : "Quorvy " + std::to_string(i + 1));
    std::vector<Program> programs;
    for (size_t i = 0; i < builds.size(); ++i)
        programs.push_back({names[i].c_str(), {builds[i]}, {"QUORVY_LOG=info"}, "window main loaded"});
    const size_t floor = programs.size();
    programs.push_back({"front-end floor", {arg_text(argc, argv, "--floor", QUORVY_FRONT_END_FLOOR)}, {}, "loaded"});
    programs.push_back({"minimal WebKitGTK", {arg_text(argc, argv, "--reference", QUORVY_MINIMAL)}, {}, "loaded"});
    std::vector<std::vector<Start>> starts(programs.size());
    for (const auto& p : programs)
        if (!start_once(p)) return 1;
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < programs.size(); ++i) {
            auto s = start_once(programs[i]);
            if (!s) return 1;
            starts[i].push_back(*s);
        }

    std::printf("start to the loaded first page, %d alternating rounds after one untimed start of each\n", rounds);
    std::printf("%-20s %12s %12s %12s %16s %8s\n", "", "median (s)", "min (s)", "max (s)", "CPU median (s)", "starts");
    std::vector<double> medians;
    for (size_t i = 0; i < programs.size(); ++i) {
        std::vector<double> t, cpu;
        for (const auto& s : starts[i]) t.push_back(s.seconds), cpu.push_back(s.cpu_seconds);
        medians.push_back(median(t));
        std::printf("%-20s %12.3f %12.3f %12.3f %16.3f %8zu\n", programs[i].name, medians.back(),
                    *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()), median(cpu),
                    t.size());
    }
    const double reference = medians.back();
    for (size_t i = 0; i < floor; ++i) {
        const double ratio = reference > 0 ? medians[i] / reference : 0.0;
        const double to_floor = medians[floor] > 0 ? medians[i] / medians[floor] : 0.0;
        if (builds.size() == 1) {
            std::printf("ratio (medians)      %12.2f (goal <= 1.10)\n", ratio);
            std::printf("ratio to the floor   %12.2f\n", to_floor);
        } else {
            std::printf("ratio (medians) %-4zu %12.2f (goal <= 1.10)\n", i + 1, ratio);
            std::printf("ratio to floor  %-4zu %12.2f\n", i + 1, to_floor);
        }
    }
    if (builds.size() > 1)
        for (size_t i = 0; i < builds.size(); ++i) std::printf("%s: %s\n", names[i].c_str(), builds[i].c_str());
    std::printf("(CPU: the process and its threads up to the loaded page, in clock ticks; WebKit's own processes not counted)\n");
    std::fflush(stdout);

    const char* idle_text = arg_text(argc, argv, "--idle-seconds", nullptr);
    const int idle_seconds = idle_text ? std::max(0, std::atoi(idle_text)) : 60;
    if (idle_seconds == 0) return 0;
    // Each idle case runs as often as --benchmark_repetitions says (make bench: five), the runs of both
    // programs in a random order; the counters of the table are the medians.
    quorvy::testing::initialize_interleaved(argc, argv);
    std::map<std::string, std::vector<Idle>> idle;
    bool idle_failed = false;
    for (size_t i = 0; i < programs.size(); ++i) {
        if (i == floor) continue;
        const bool ours = i < floor;
        std::string name = ours ? "BM_IdleQuorvy" : "BM_IdleMinimal";
        if (ours && builds.size() > 1) name += "/" + std::to_string(i + 1);
        benchmark::RegisterBenchmark(name.c_str(), [&, i, name](benchmark::State& state) {
            for (auto _ : state) {
                auto measured = idle_once(programs[i], idle_seconds);
                if (!measured) {
                    idle_failed = true;
                    state.SkipWithError("no loaded page within the time-out");
                    return;
                }
                idle[name].push_back(*measured);
                state.SetIterationTime(idle_seconds);
                state.counters["cpu_s"] = measured->cpu_seconds;
                state.counters["cpu_pct"] = 100.0 * measured->cpu_seconds / idle_seconds;
                state.counters["pss_MB"] = measured->pss_mb;
                state.counters["cpu_exact"] = measured->cpu_exact ? 1 : 0;
            }
        })->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto medians_of = [&](const std::vector<Idle>& runs) {
        std::vector<double> cpu, pss;
        for (const auto& r : runs) cpu.push_back(r.cpu_seconds), pss.push_back(r.pss_mb);
        return Idle{median(cpu), median(pss), !runs.empty() && runs.front().cpu_exact};
    };
    if (const auto found = idle.find("BM_IdleMinimal"); found != idle.end())
        for (const auto& [name, runs] : idle) {
            if (name == found->first) continue;
            const Idle ours = medians_of(runs), p = medians_of(found->second);
            std::printf("%s idle PSS (MB, medians of %zu and %zu): ratio %.1f / %.1f = %.2f (goal <= 1.10)\n",
                        name.c_str(), runs.size(), found->second.size(), ours.pss_mb, p.pss_mb,
                        p.pss_mb > 0 ? ours.pss_mb / p.pss_mb : 0.0);
            std::printf("%s idle CPU over %d s (s): ratio %.3f / %.3f = %.2f (goal: at most %.3f s, 0.1%% of a core)\n",
                        name.c_str(), idle_seconds, ours.cpu_seconds, p.cpu_seconds,
                        p.cpu_seconds > 0 ? ours.cpu_seconds / p.cpu_seconds : 0.0, idle_seconds / 1000.0);
            // The bare web view's own idle work is the floor beneath ours.
            std::printf("%s idle CPU beyond the minimal web view's own (s): %.3f (goal: at most %.3f s)\n",
                        name.c_str(), ours.cpu_seconds - p.cpu_seconds, idle_seconds / 1000.0);
        }
    return idle_failed ? 1 : 0;
}

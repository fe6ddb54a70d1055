// Start to the loaded first page: the program beside the smallest WebKitGTK
// program with a custom scheme (minimal.c), alternating, under one Xvfb session
// with one HOME. Each start is timed from the fork to the line that says the
// main page has loaded; the program is then stopped with SIGTERM (not timed).
// One untimed start of each comes first, so the account files exist and the
// disk cache is warm. Prints the medians and their ratio.
//   build/bench/bench/startup/bench_startup [--rounds N] [--program PATH] [--reference PATH]
// --program times another build of the program in place of this build's (given
// more than once, each build takes its turn in every round, so that builds are
// compared in one session), and --reference another reference program (one
// that prints "loaded" likewise).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

std::optional<Start> start_once(const Program& program) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const auto t0 = clock_type::now();
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        setpgid(0, 0);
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
    const int fd = fds[0];
    std::string pending;
    std::optional<Start> result;
    const auto deadline = t0 + std::chrono::seconds(120);
    char buf[4096];
    while (!result && clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            if (pending.compare(0, nl, program.marker) == 0 ||
                pending.substr(0, nl).find(program.marker) != std::string::npos) {
                result = Start{std::chrono::duration<double>(clock_type::now() - t0).count(),
                               process_cpu_seconds(pid)};
                break;
            }
        }
    }
    kill(pid, SIGTERM);
    reap(pid, fd);
    if (!result) {
        std::fprintf(stderr, "%s: no loaded page within the time-out; its last output:\n%s\n", program.name,
                     pending.c_str());
        return std::nullopt;
    }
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
    std::printf("%-20s %12s %12s %12s %16s\n", "", "median (s)", "min (s)", "max (s)", "CPU median (s)");
    std::vector<double> medians;
    for (size_t i = 0; i < programs.size(); ++i) {
        std::vector<double> t, cpu;
        for (const auto& s : starts[i]) t.push_back(s.seconds), cpu.push_back(s.cpu_seconds);
        medians.push_back(median(t));
        std::printf("%-20s %12.3f %12.3f %12.3f %16.3f\n", programs[i].name, medians.back(),
                    *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()), median(cpu));
    }
    const double reference = medians.back();
    for (size_t i = 0; i + 1 < programs.size(); ++i) {
        const double ratio = reference > 0 ? medians[i] / reference : 0.0;
        if (builds.size() == 1)
            std::printf("ratio (medians)      %12.2f\n", ratio);
        else
            std::printf("ratio (medians) %-4zu %12.2f\n", i + 1, ratio);
    }
    if (builds.size() > 1)
        for (size_t i = 0; i < builds.size(); ++i) std::printf("%s: %s\n", names[i].c_str(), builds[i].c_str());
    std::printf("(CPU: the process and its threads up to the loaded page, in clock ticks; WebKit's own processes not counted)\n");
    return 0;
}

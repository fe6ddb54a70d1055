/*
 * Checks whether the port a command announced is also served by a process outside that command's
 * own process tree, and words a warning if so. clash_note runs the chain: find the port in the
 * output, ask lsof who listens on it, read the process table, then filter out the command's own
 * descendants. A step that finds nothing or fails ends the chain without a warning. Only run_lsof
 * and read_process_table touch the system; the other steps work on the text and tables passed to
 * them.
 */
#include "agent_code/processes/port_clash.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "common/bounded_read.hpp"
#include "common/child_env.hpp"
#include "common/text.hpp"


namespace quorvy::agent_code::port_clash {

namespace {

// Bounds the walk up the parents, which could otherwise circle if the table, read entry by entry,
// holds a loop.
constexpr int kMaxOwnerSteps = 64;

const RE2& port_pattern() {
    static const RE2 re(R"((?i)(?:\bport\s*:?\s*|localhost:|127\.0\.0\.1:|0\.0\.0\.0:|\[::\]:|https?://[a-z0-9.\-]+:)(\d{2,5})\b)");
    return re;
}

template <class N>
std::optional<N> decimal(std::string_view text) {
    N value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number that fits N: "80a", an empty text and an overflow all give
    // none.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint16_t> port_in(std::string_view output) {
    std::optional<std::uint16_t> port;
    re2::StringPiece rest(output.data(), output.size());
    re2::StringPiece digits;
    while (RE2::FindAndConsume(&rest, port_pattern(), &digits)) {
        auto value = decimal<std::uint16_t>(std::string_view(digits.data(), digits.size()));
        // Later matches replace earlier ones, so "port 3000 is in use, trying port 3001" gives
        // 3001. A number such as 70000 does not fit and leaves the earlier port standing.
        if (value && *value != 0) port = value;
    }
    return port;
}

std::vector<pid_t> listening_pids(std::string_view lsof_output) {
    std::vector<pid_t> out;
    const std::string text = common::utf8_lossy(lsof_output);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string_view t = common::trim(line);
        if (t.starts_with('+')) t.remove_prefix(1);
        auto value = decimal<std::uint32_t>(t);
        // Checked before the cast, which could otherwise turn a large number into a negative pid.
        if (value && *value <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
            out.push_back(static_cast<pid_t>(*value));
    }
    return out;
}

bool belongs_to(pid_t pid, pid_t child, const ProcessTable& table) {
    pid_t at = pid;
    for (int step = 0; step < kMaxOwnerSteps; ++step) {
        if (at == child) return true;
        auto it = table.find(at);
        // A pid missing from the table, without a parent or its own parent ends the walk and
        // counts as foreign.
        if (it == table.end() || !it->second.parent || *it->second.parent == at) return false;
        at = *it->second.parent;
    }
    return false;
}

std::optional<std::string> warning(std::uint16_t port, const std::vector<pid_t>& listeners, pid_t child,
                                   const ProcessTable& table) {
    std::string names;
    for (pid_t pid : listeners) {
        if (belongs_to(pid, child, table)) continue;
        if (!names.empty()) names += ", ";
        auto it = table.find(pid);
        // The table is read after lsof ran, so a listener may have ended since; it is then named
        // by its number alone.
        if (it != table.end())
            names += it->second.name + " (pid " + std::to_string(pid) + ")";
        else
            names += "pid " + std::to_string(pid);
    }
    if (names.empty()) return std::nullopt;
    const std::string p = std::to_string(port);
    return "WARNING: port " + p + " is ALSO used by another program not started by this command: " + names +
           ". http://localhost:" + p +
           " may show THAT program, not this one. Start this server on a free port instead (e.g. PORT=<free port>), "
           "then check the page title is your app.";
}

ProcessTable read_process_table() {
    ProcessTable table;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto pid = decimal<pid_t>(name);
        if (!pid) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('(');
        // The name may itself hold spaces and brackets, so it runs from the first "(" to the last
        // ")": "42 (my (odd) app) S 1" gives the name "my (odd) app" and parent 1.
        const auto close = stat.rfind(')');
        // A process that ended since the directory was listed yields no stat text and is skipped
        // here.
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        ProcessInfo info;
        info.name = common::utf8_lossy(std::string_view(stat).substr(open + 1, close - open - 1));
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        // Parent 0 is no process in the table, so it is stored as none.
        if (rest >> state >> parent && parent > 0) info.parent = static_cast<pid_t>(parent);
        table.emplace(*pid, std::move(info));
    }
    return table;
}

std::optional<std::string> run_lsof(std::uint16_t port, std::chrono::milliseconds limit) {
    int out[2];
    // Close-on-exec keeps the pipe out of programs started elsewhere at the same time; a stray
    // write end would delay end of file. The dup2 below gives lsof its own open copy as stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string i_arg = "-iTCP:" + std::to_string(port);
    std::vector<std::string> words = {"lsof", "-nP", i_arg, "-sTCP:LISTEN", "-t"};
    // The pointers lead into words, which must stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The parent's write end is closed soon after, or the read loop would never see end of file.
    const int rc = ::posix_spawnp(&pid, "lsof", &actions, nullptr, argv.data(), common::user_environ());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    // lsof -t prints one process id a line; more than the bound is not lsof.
    common::BoundedBody text(kLsofOutputLimit);
    bool in_time = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out afresh each round, so signals or output arriving in small pieces cannot
        // stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            in_time = false;
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            in_time = false;
            break;
        }
        if (ready < 0) break;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!text.append(std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    ::close(out[0]);
    // Killed before the wait below, which would otherwise last as long as lsof does.
    if (!in_time || text.over()) ::kill(pid, SIGKILL);
    // Reaps the child on success and failure alike, so no zombie is left. The exit status is not
    // used: empty output already means no listeners.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!in_time || text.over()) return std::nullopt;
    return text.take();
}

std::optional<std::string> clash_note(std::string_view output, pid_t child, std::chrono::milliseconds lsof_limit) {
    auto port = port_in(output);
    if (!port) return std::nullopt;
    auto listed = run_lsof(*port, lsof_limit);
    if (!listed) return std::nullopt;
    auto pids = listening_pids(*listed);
    if (pids.empty()) return std::nullopt;
    return warning(*port, pids, child, read_process_table());
}

}  // namespace quorvy::agent_code::port_clash

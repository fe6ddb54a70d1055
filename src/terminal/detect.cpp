#include "terminal/detect.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/bounded_read.hpp"
#include "common/text.hpp"
#include "terminal/launch.hpp"
#include "terminal/process.hpp"
#include "terminal/terminal.hpp"

namespace quorvy::terminal::detect {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 260;
constexpr std::string_view kProbeScript = "command -v -- \"$1\"";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

bool unusable(std::string_view name) { return name.size() > kMaxNameBytes || trim(name).empty() || has_control(name); }

bool has_separator(std::string_view name) {
    return name.find_first_of("/\\") != std::string_view::npos || fs::path(std::string(name)).is_absolute();
}

bool names_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::string> find_in_dirs(std::string_view name, const std::vector<std::string>& dirs) {
    if (unusable(name)) return std::nullopt;
    if (has_separator(name)) {
        if (names_file(std::string(name))) return std::string(name);
        return std::nullopt;
    }
    for (const auto& dir : dirs) {
        fs::path candidate = fs::path(dir) / std::string(name);
        if (names_file(candidate)) return candidate.string();
    }
    return std::nullopt;
}

std::vector<std::string> extra_dirs() {
    std::vector<std::string> dirs;
    if (const char* home = std::getenv("HOME")) {
        for (const char* sub : {".local", ".npm-global", ".grok", ".bun"})
            dirs.push_back((fs::path(home) / sub / "bin").string());
    }
    dirs.emplace_back("/opt/homebrew/bin");
    dirs.emplace_back("/usr/local/bin");
    return dirs;
}

std::optional<std::string> ask_login_shell(std::string_view name, std::chrono::milliseconds timeout,
                                           std::size_t output_limit) {
    const std::string shell = launch::wrapper_shell(launch::login_shell());
    auto exec = PreparedExec::make(
        shell, {"-l", "-i", "-c", std::string(kProbeScript), "quorvy", std::string(name)}, child_environment({}),
        std::nullopt);
    if (!exec) return std::nullopt;
    auto out = cloexec_pipe();
    if (!out) return std::nullopt;
    // Its own session, so the probe never touches the application's terminal
    // and its whole group can be killed when it hangs.
    auto pid = spawn_process(*exec, Stdio{-1, out->second, -1}, true);
    ::close(out->second);
    Fd reader(out->first);
    if (!pid) return std::nullopt;
    ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);

    // Start-up files that print without end are given up on at the bound.
    common::BoundedBody output(output_limit);
    auto drain = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (!output.append(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(*pid, &status, WNOHANG);
        if (r == *pid) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline || output.over()) break;
        // Read while waiting: a probe whose start-up files print a lot must not
        // block on a full pipe.
        pollfd p{reader.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(kProbeInterval.count()));
        drain();
    }
    if (!ended) {
        ::killpg(*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {}
        return std::nullopt;
    }
    drain();
    if (output.over()) return std::nullopt;
    std::string_view text(output.bytes());
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (const std::size_t nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    const std::string line = common::utf8_lossy(trim(text));
    if (!line.empty() && line[0] == '/' && names_file(line)) return line;
    return std::nullopt;
}

std::optional<Found> resolve(std::string_view name) {
    if (unusable(name)) return std::nullopt;
    if (has_separator(name)) {
        if (auto hit = find_in_dirs(name, {})) return Found{*hit, "absolute"};
        return std::nullopt;
    }
    if (auto hit = ask_login_shell(name)) return Found{*hit, "login-shell"};
    std::vector<std::string> path_dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        for (;;) {
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty() && entry[0] == '/') path_dirs.emplace_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto hit = find_in_dirs(name, path_dirs)) return Found{*hit, "path"};
    if (auto hit = find_in_dirs(name, extra_dirs())) return Found{*hit, "extra-dir"};
    return std::nullopt;
}

std::optional<std::string> path_problem(std::string_view name) {
    if (!has_separator(name)) return std::nullopt;
    std::string_view rest = name;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    std::error_code ec;
    if (rest.empty() || !fs::is_directory(fs::path(std::string(rest)), ec)) return std::nullopt;
    std::string lower(rest);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (lower.size() > 3 && lower.ends_with(".app")) return std::string("app");
    return std::string("folder");
}

}  // namespace quorvy::terminal::detect

namespace quorvy::terminal {

Json terminal_detect_programs(const std::vector<std::string>& names) {
    Json list = Json::array();
    try {
        const std::size_t n = std::min(names.size(), detect::kMaxNames);
        for (std::size_t i = 0; i < n; ++i) {
            Json entry = Json::object();
            entry["name"] = names[i];
            if (auto hit = detect::resolve(names[i])) {
                entry["path"] = common::utf8_lossy(hit->path);
                entry["via"] = hit->via;
            } else {
                entry["path"] = nullptr;
                entry["via"] = nullptr;
                if (auto problem = detect::path_problem(names[i])) entry["problem"] = *problem;
            }
            list.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        return Json::array();
    }
    return list;
}

}  // namespace quorvy::terminal

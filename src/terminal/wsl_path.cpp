/*
 * Translates Windows network paths into a distribution name and a Linux path, and builds and runs
 * wsl.exe command lines. parse is the strict gate that plain relies on; command_in gives the
 * common start of a command line, to which run_sh adds a plain sh script and for which login_args
 * supplies arguments that go through the user's login shell. run_sh alone starts a process, and it
 * blocks until both output streams have ended and the child is reaped.
 */
#include "terminal/wsl_path.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "common/bounded_read.hpp"
#include "common/text.hpp"
#include "terminal/process.hpp"

namespace quorvy::terminal::wsl_path {

namespace {

namespace fs = std::filesystem;

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first character must be a letter or digit, so a name can never be taken for an option when
// it follows -d on the command line.
bool valid_distro(std::string_view d) {
    if (d.empty() || d.size() > 64 || !is_alnum(d[0])) return false;
    for (char c : d)
        if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

bool has_control(std::string_view piece) {
    for (unsigned char c : piece)
        if (c < 0x20 || c == 0x7F) return true;
    // C1 controls (U+0080 to U+009F) in UTF-8.
    for (std::size_t i = 0; i + 1 < piece.size(); ++i)
        if (static_cast<unsigned char>(piece[i]) == 0xC2 && static_cast<unsigned char>(piece[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(piece[i + 1]) <= 0x9F)
            return true;
    return false;
}

constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";

// Field 7 of the passwd entry is the login shell. An empty one, fish, nologin and false are
// replaced by bash, and whatever is not executable by sh. The chosen shell runs the inner text as
// a login and interactive shell, with "quorvy" as its $0 and the caller's arguments from $1 on.
constexpr std::string_view kLoginScript =
    "s=$(getent passwd \"$(id -un)\" | cut -d: -f7); case \"$s\" in \"\"|*fish|*nologin|*false) s=/bin/bash;; "
    "esac; [ -x \"$s\" ] || s=/bin/sh; exec \"$s\" -l -i -c '{inner}' quorvy \"$@\"";

}  // namespace

// Splits by hand and refuses doubtful text instead of normalizing it. For example
// \\wsl$\Ubuntu\home\me gives the distro "Ubuntu" and the path "/home/me"; the host is compared
// without regard to case, and both kinds of slash separate.
std::optional<WslPath> parse(std::string_view text) {
    std::string_view rest;
    if (text.starts_with(kUncPrefix))
        rest = text.substr(kUncPrefix.size());
    else if (text.starts_with("\\\\"))
        rest = text.substr(2);
    else
        return std::nullopt;
    const std::size_t host_end = rest.find_first_of("/\\");
    if (host_end == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, host_end);
    if (!ascii_iequals(host, "wsl$") && !ascii_iequals(host, "wsl.localhost")) return std::nullopt;
    rest.remove_prefix(host_end + 1);
    const std::size_t distro_end = rest.find_first_of("/\\");
    const std::string_view distro = rest.substr(0, distro_end);
    if (!valid_distro(distro)) return std::nullopt;
    std::vector<std::string_view> pieces;
    if (distro_end != std::string_view::npos) {
        std::string_view remainder = rest.substr(distro_end + 1);
        std::size_t start = 0;
        for (;;) {
            std::size_t end = start;
            while (end < remainder.size() && !is_sep(remainder[end])) ++end;
            pieces.push_back(remainder.substr(start, end - start));
            if (end >= remainder.size()) break;
            start = end + 1;
        }
        // A single separator at the end is accepted: "home\" splits into "home" and an empty
        // piece, which is dropped here. Doubled separators leave another empty piece and are
        // refused below.
        if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    }
    std::string linux_path;
    for (auto piece : pieces) {
        // Refusing ".." keeps the result from climbing out of the folder it names.
        if (piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos ||
            has_control(piece))
            return std::nullopt;
        linux_path += "/";
        linux_path += piece;
    }
    // The distribution alone, with or without a final separator, means its root.
    if (linux_path.empty()) linux_path = "/";
    return WslPath{std::string(distro), linux_path};
}

// Turns the long form \\?\UNC\wsl$\Ubuntu into \\wsl$\Ubuntu; the short form comes back unchanged,
// and text that parse refuses gives nothing.
std::optional<std::string> plain(std::string_view text) {
    if (!parse(text)) return std::nullopt;
    if (text.starts_with(kUncPrefix)) return "\\\\" + std::string(text.substr(kUncPrefix.size()));
    return std::string(text);
}

bool usable_project_dir(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return false;
    const std::string_view trimmed = text.substr(first);
    if (trimmed[0] != '/') return false;
    // A second separator would make it a network-style path such as //server/share.
    if (trimmed.size() > 1 && is_sep(trimmed[1])) return false;
    std::error_code ec;
    // With the error code given, a missing or unreadable folder answers false instead of throwing.
    return fs::is_directory(fs::path(std::string(text)), ec);
}

std::optional<fs::path> installed_path(const fs::path& path) {
    (void)parse(path.string());
    return std::nullopt;
}

WslCommand command_in(std::string_view distro, const std::optional<std::string>& folder) {
    WslCommand command;
    const char* root = std::getenv("SystemRoot");
    // An unset SystemRoot, or one that is not valid UTF-8, falls back to the usual Windows folder.
    command.program = (root && common::is_valid_utf8(root) ? std::string(root) : std::string("C:\\Windows")) +
                      "\\System32\\wsl.exe";
    command.args = {"-d", std::string(distro)};
    if (folder) {
        command.args.push_back("--cd");
        command.args.push_back(*folder);
    }
    return command;
}

// inner becomes part of the script text between single quotes, while extra travels as separate
// arguments that the shell does not parse. The "quorvy-wsl" after the script fills $0, so extra
// starts at $1.
std::vector<std::string> login_args(std::string_view inner, const std::vector<std::string>& extra) {
    std::string script(kLoginScript);
    for (std::size_t at; (at = script.find("{inner}")) != std::string::npos;) script.replace(at, 7, inner);
    std::vector<std::string> args = {"--exec", "sh", "-c", script, "quorvy-wsl"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::expected<ShOutput, std::string> run_sh(std::string_view distro, std::string_view script,
                                            const std::vector<std::string>& extra,
                                            const std::vector<std::pair<std::string, std::string>>& env) {
    WslCommand command = command_in(distro, std::nullopt);
    for (const char* a : {"--exec", "sh", "-c"}) command.args.emplace_back(a);
    command.args.emplace_back(script);
    command.args.emplace_back("quorvy-wsl");
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    if (!env.empty()) {
        std::string wslenv;
        // WSLENV lists the variables that cross into the distribution, and /u passes them only in
        // that direction. The names A and B give "A/u:B/u", and the user's own list is appended so
        // that it keeps working.
        for (const auto& [name, value] : env) wslenv += (wslenv.empty() ? "" : ":") + name + "/u";
        if (const char* own = std::getenv("WSLENV"); own && *own && common::is_valid_utf8(own))
            wslenv += std::string(":") + own;
        command.env.emplace_back("WSLENV", wslenv);
        command.env.insert(command.env.end(), env.begin(), env.end());
    }
    auto exec = PreparedExec::make(command.program, command.args, child_environment(command.env), std::nullopt);
    if (!exec) return std::unexpected(os_error(exec.error()));
    auto out = cloexec_pipe();
    auto err = cloexec_pipe();
    if (!out || !err) return std::unexpected(os_error(!out ? out.error() : err.error()));
    // A session of its own, so output past the bound stops the whole group.
    auto pid = spawn_process(*exec, Stdio{-1, out->second, err->second}, true);
    ::close(out->second);
    ::close(err->second);
    if (!pid) {
        ::close(out->first);
        ::close(err->first);
        return std::unexpected(os_error(pid.error()));
    }
    // Reads one pipe to its end and closes it. The end can come only because the parent has
    // already closed its copies of the write ends.
    auto drain = [group = *pid](int fd, common::BoundedBody& into) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Each stream has its own limit. Killing the group ends the other stream too, so the
            // second reader and the wait below can finish.
            if (!into.append(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                ::killpg(group, SIGKILL);
                break;
            }
        }
        ::close(fd);
    };
    common::BoundedBody out_text(common::kMessageLimit, common::over_limit("the output of wsl.exe", common::kMessageLimit));
    common::BoundedBody err_text(common::kMessageLimit, common::over_limit("the output of wsl.exe", common::kMessageLimit));
    // Both pipes are read at once: a child blocked on a full stderr pipe would never close stdout,
    // and reading them in turn would hang.
    std::thread err_reader(drain, err->first, std::ref(err_text));
    drain(out->first, out_text);
    err_reader.join();
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
    // Checked before the exit status, which after the kill above would say nothing about the
    // script.
    if (out_text.over()) return std::unexpected(out_text.error());
    if (err_text.over()) return std::unexpected(err_text.error());
    ShOutput result;
    result.stdout_text = out_text.take();
    result.stderr_text = err_text.take();
    // A child ended by a signal has no exit code and reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace quorvy::terminal::wsl_path

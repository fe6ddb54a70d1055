/*
 * Turns a launch request read from JSON into a command for a terminal. build_launch_command
 * resolves the program, mints a token and adds arguments when an MCP attachment is asked for, lets
 * plan_launch check the result and wrap it in a shell, and lets to_command choose the working
 * folder. The token joins the command only after planning, apart from the ordinary environment. If
 * planning fails after a token was minted, the token is revoked.
 */
#include "terminal/launch.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "browser/owner.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "terminal/detect.hpp"
#include "terminal/mcp_attach.hpp"
#include "terminal/mcp_endpoint.hpp"
#include "terminal/terminal.hpp"
#include "terminal/wsl_path.hpp"

namespace qc = quorvy::common;
using quorvy::terminal::launch::EnvPair;
using quorvy::terminal::launch::LaunchSpec;

// Takes two forms: the array ["A", "1"] and the object {"name": "A", "value": "1"} both give name
// A with value 1. An array of another length is an invalid value; anything else that is not an
// object is an invalid type.
qc::Result<EnvPair> qc::FromJson<EnvPair>::read(const Json& v) {
    if (v.is_array()) {
        if (v.size() != 2) return std::unexpected(invalid_value(v, "a name and a value"));
        auto name = FromJson<std::string>::read(v[0]);
        if (!name) return std::unexpected(name.error());
        auto value = FromJson<std::string>::read(v[1]);
        if (!value) return std::unexpected(value.error());
        return EnvPair{std::move(*name), std::move(*value)};
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    auto name = read_field<std::string>(v, "name");
    if (!name) return std::unexpected(name.error());
    auto value = read_field<std::string>(v, "value");
    if (!value) return std::unexpected(value.error());
    return EnvPair{std::move(*name), std::move(*value)};
}

qc::Result<LaunchSpec> qc::FromJson<LaunchSpec>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    LaunchSpec spec;
    auto program = read_field<std::string>(v, "program");
    if (!program) return std::unexpected(program.error());
    spec.program = std::move(*program);
    // Reading into an optional lets a request leave out args, and likewise env; both then become
    // empty lists. The first field that fails ends the read, so no half-filled spec is returned.
    auto args = read_field<std::optional<std::vector<std::string>>>(v, "args");
    if (!args) return std::unexpected(args.error());
    spec.args = args->value_or(std::vector<std::string>{});
    auto env = read_field<std::optional<std::vector<EnvPair>>>(v, "env");
    if (!env) return std::unexpected(env.error());
    spec.env = env->value_or(std::vector<EnvPair>{});
    auto attach = read_field<std::optional<std::string>>(v, "mcpAttach");
    if (!attach) return std::unexpected(attach.error());
    spec.mcp_attach = std::move(*attach);
    auto profile = read_field<std::optional<std::string>>(v, "profileId");
    if (!profile) return std::unexpected(profile.error());
    spec.profile_id = std::move(*profile);
    return spec;
}

namespace quorvy::terminal::launch {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, by adding 32 ('A' is 65, 'a' is 97), so the locale plays no part and
        // other bytes must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The first n characters (not bytes) of a text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    // Each round takes a lead byte and the continuation bytes after it (10xxxxxx), so the cut does
    // not split a UTF-8 character: with n = 1, a text starting with a two-byte letter yields both
    // bytes.
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return std::string(text.substr(0, i));
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// Accepts _A1 but not 1A. Keeping '=' out matters because it would end the name early in a
// NAME=value entry.
bool valid_env_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    if (!is_letter(name[0]) && name[0] != '_') return false;
    for (char c : name)
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

std::string login_shell() {
    const char* shell = std::getenv("SHELL");
    if (!shell || !common::is_valid_utf8(shell)) return "/bin/sh";
    return shell;
}

std::string wrapper_shell(const std::string& login) {
    // Only the last path component is compared: /usr/bin/zsh is kept if executable, while
    // /usr/bin/fish is replaced, since fish has no "$@" for kExecScript to expand.
    const std::string name = std::filesystem::path(login).filename().string();
    for (const char* sh : {"sh", "bash", "zsh", "dash", "ksh"})
        if (name == sh && executable(login)) return login;
    return executable("/bin/bash") ? "/bin/bash" : "/bin/sh";
}

// Spaces pass this test. plan_launch does not apply it to arguments; it serves the configuration
// path of an attachment.
bool cmd_safe_arg(std::string_view text) {
    return text.find_first_of("\n\r!\"%&()<>^|") == std::string_view::npos;
}

std::expected<Planned, std::string> plan_launch(const LaunchSpec& spec, const std::string& program_path,
                                                const std::string& shell) {
    // Arguments added for an attachment count too: 63 in the request plus the 2 for claude make
    // 65, one over the limit.
    if (spec.args.size() > kMaxArgs || spec.env.size() > kMaxEnv) return std::unexpected(std::string("too_many"));
    // Arguments reach a program as NUL-terminated strings, so anything after an embedded NUL would
    // be lost.
    for (const auto& arg : spec.args)
        if (arg.size() > kMaxArgBytes || arg.find('\0') != std::string::npos)
            return std::unexpected(std::string("unsafe_arg"));
    Planned planned;
    // These defaults come first, so a pair in the spec with the same name follows them;
    // child_environment lets the later pair win.
    planned.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Quorvy"}};
    for (const auto& pair : spec.env) {
        // A refused name can be of any length, so the error carries at most 64 characters of it.
        // The errors below can quote the whole name, which by then has at most 128 bytes.
        if (!valid_env_name(pair.name)) return std::unexpected("bad_env_name:" + first_chars(pair.name, 64));
        // The comparison ignores case, so quorvy_mcp_token is refused as well. The variable is
        // filled from the minted token instead.
        if (ascii_iequals(pair.name, kTokenEnv)) return std::unexpected("reserved_env:" + pair.name);
        if (pair.value.size() > kMaxArgBytes || pair.value.find('\0') != std::string::npos)
            return std::unexpected("bad_env_value:" + pair.name);
        planned.env.emplace_back(pair.name, pair.value);
    }
    planned.program = wrapper_shell(shell);
    // The word after the -c script becomes $0, here "quorvy", and the rest become $1 onwards, so
    // "$@" is the program path followed by its arguments. Without that word the program would land
    // in $0 and its first argument would be executed. -l and -i make the shell a login and
    // interactive one, so it reads the user's startup files first.
    planned.args = {"-l", "-i", "-c", std::string(kExecScript), "quorvy", common::utf8_lossy(program_path)};
    planned.args.insert(planned.args.end(), spec.args.begin(), spec.args.end());
    return planned;
}

PtyCommand to_command(Planned planned, const std::optional<std::string>& cwd) {
    PtyCommand command;
    command.program = std::move(planned.program);
    command.args = std::move(planned.args);
    command.env = std::move(planned.env);
    // An absent or unusable folder falls back to HOME; without HOME, command.cwd keeps its initial
    // value.
    if (cwd && wsl_path::usable_project_dir(*cwd))
        command.cwd = *cwd;
    else if (const char* home = std::getenv("HOME"))
        command.cwd = std::string(home);
    return command;
}

}  // namespace quorvy::terminal::launch

namespace quorvy::terminal {

namespace {
auto log() { return common::logger("quorvy::terminal::launch"); }
}  // namespace

std::expected<LaunchCommand, std::string> build_launch_command(framework::AppHandle& app,
                                                               const launch::LaunchSpec& spec,
                                                               const std::optional<std::string>& cwd,
                                                               const std::string& terminal_id) {
    // Resolved before any token is minted, so an unknown program leaves nothing to revoke.
    auto found = detect::resolve(spec.program);
    if (!found) return std::unexpected("not_found:" + spec.program);

    launch::LaunchSpec copy = spec;
    std::optional<std::string> status;
    std::optional<mcp_endpoint::LaunchToken> kept;
    const std::string kind = spec.mcp_attach.value_or("");
    // Any other value means no attachment: the status stays empty and the launch goes on.
    if (kind == "claude" || kind == "codex") {
        auto token = mcp_endpoint::mint_for_session(app, terminal_id);
        // A missing token does not stop the launch; the program starts unattached and the status
        // says why.
        if (!token) {
            status = "server_off";
        } else {
            browser::owner::remember_terminal_pane(terminal_id);
            if (kind == "codex") {
                auto extra = mcp_attach::extra_args("codex", token->port, std::nullopt);
                copy.args.insert(copy.args.end(), extra.begin(), extra.end());
                status = "attached";
                // Moved only once the arguments are in place and the port has been read. From here
                // on, kept decides whether the token is handed to the command or revoked after a
                // failure.
                kept = std::move(token);
            } else {
                // Stays empty if the folder, the write or the path check fails; all three end in
                // the same "unsafe_path" status.
                std::optional<std::filesystem::path> path;
                if (auto dir = mcp_attach::config_dir(app))
                    if (auto file = mcp_attach::write_claude_config_with(*dir, token->port, {}))
                        path = mcp_attach::cmd_safe_config_path(*file);
                if (path) {
                    auto extra = mcp_attach::extra_args("claude", token->port, path);
                    copy.args.insert(copy.args.end(), extra.begin(), extra.end());
                    status = "attached";
                    kept = std::move(token);
                } else {
                    // The program will start without the configuration, so the token is withdrawn
                    // at once; this also forgets the pane remembered above.
                    mcp_endpoint::revoke_for_session(app, terminal_id);
                    status = "unsafe_path";
                }
            }
        }
    }

    auto planned = launch::plan_launch(copy, found->path, launch::login_shell());
    if (!planned) {
        // A limit or a bad variable can still stop the launch after attachment, and no terminal
        // would then use the token.
        if (kept) mcp_endpoint::revoke_for_session(app, terminal_id);
        return std::unexpected(planned.error());
    }
    // program is the wrapping shell, not the requested program, and the count includes the six
    // arguments put before the user's. Argument values stay out of the log.
    log()->info("[terminal] launch profile={} program={} args={}", spec.profile_id.value_or("-"), planned->program,
                planned->args.size());
    LaunchCommand result;
    result.command = launch::to_command(std::move(*planned), cwd);
    // kept is filled only on a successful attachment, so a launch without one carries no token
    // variable.
    if (kept) result.command.secret_env.emplace_back(std::string(launch::kTokenEnv), std::move(kept->token));
    if (auto lang = shell_env::locale_fallback()) result.command.env.push_back(*lang);
    result.mcp = std::move(status);
    return result;
}

}  // namespace quorvy::terminal

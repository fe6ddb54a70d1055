// The user's shell for a plain terminal, and the list of shells on the machine.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/text.hpp"
#include "terminal/terminal.hpp"
#include "terminal/wsl_path.hpp"

namespace quorvy::terminal {

namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// absent.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string zsh_program() { return exists("/usr/bin/zsh") ? "/usr/bin/zsh" : "/bin/zsh"; }

// The user database is consulted only when HOME is unset; an empty HOME is returned as it is and
// fails the directory test in build_shell_command.
std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME")) return std::string(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

}  // namespace

EnvPairs terminal_env() {
    EnvPairs env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Quorvy"}};
    // Added only when the inherited locale variables are blank or unusable, so a locale the user
    // has chosen is kept.
    if (auto lang = shell_env::locale_fallback()) env.push_back(*lang);
    return env;
}

std::vector<ShellInfo> enumerate_shells() {
    std::vector<ShellInfo> list;
    auto has_key = [&](const std::string& key) {
        return std::any_of(list.begin(), list.end(), [&](const ShellInfo& s) { return s.key == key; });
    };
    // The user's own shell goes first, and its file name becomes the key that later candidates are
    // compared with.
    if (auto shell = env_text("SHELL"); shell && exists(*shell)) {
        const fs::path p(*shell);
        std::string key = p.filename().string();
        if (key.empty() || !common::is_valid_utf8(key)) key = "shell";
        list.push_back({key, key, *shell});
    }
    const std::pair<const char*, const char*> candidates[] = {
        {"/bin/bash", "bash"}, {"/bin/zsh", "zsh"}, {"/usr/bin/zsh", "zsh"}, {"/usr/bin/fish", "fish"}, {"/bin/sh", "sh"}};
    // The first path found for a name wins. With SHELL=/usr/bin/zsh the key zsh is taken, so
    // /bin/zsh is skipped, while bash, fish and sh are still added if present.
    for (const auto& [path, name] : candidates)
        if (exists(path) && !has_key(name)) list.push_back({name, name, path});
    return list;
}

PtyCommand build_shell_command(const std::optional<std::string>& cwd, const std::optional<std::string>& shell) {
    PtyCommand command;
    // Unlike in the list, the path is not tested for existence here, so a missing program only
    // shows up when it is started.
    command.program = env_text("SHELL").value_or("/bin/bash");
    // An explicit choice overrides SHELL. Four short names map to fixed paths, and other text is
    // used as the program itself, so a full path works too.
    if (shell) {
        if (*shell == "bash")
            command.program = "/bin/bash";
        else if (*shell == "zsh")
            command.program = zsh_program();
        else if (*shell == "fish")
            command.program = "/usr/bin/fish";
        else if (*shell == "sh")
            command.program = "/bin/sh";
        else
            command.program = *shell;
    }
    command.env = terminal_env();
    std::error_code ec;
    // An unusable folder is not an error: the shell starts in the home folder instead, and if that
    // is no directory either, cwd stays unset.
    if (cwd && wsl_path::usable_project_dir(*cwd))
        command.cwd = *cwd;
    else if (auto home = home_folder(); home && fs::is_directory(*home, ec))
        command.cwd = *home;
    return command;
}

Json terminal_list_shells() {
    Json list = Json::array();
    try {
        for (const auto& s : enumerate_shells()) {
            Json entry = Json::object();
            entry["key"] = s.key;
            entry["label"] = s.label;
            entry["path"] = s.path;
            list.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        // A failure midway drops the entries gathered so far, so callers get a complete list or an
        // empty one.
        return Json::array();
    }
    return list;
}

}  // namespace quorvy::terminal

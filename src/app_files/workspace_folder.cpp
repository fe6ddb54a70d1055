#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_files/app_files.hpp"
#include "app_files/file_io.hpp"
#include "command/command_table.hpp"
#include "common/child_env.hpp"
#include "common/local_path.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"


namespace quorvy::app_files {

namespace {
std::optional<Path> home_of(const framework::AppHandle& app) {
    if (app.paths().home.empty()) return std::nullopt;
    return app.paths().home;
}

// Runs one open command with its output discarded; the text says why it failed.
Result<void> run_opener(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), common::user_environ());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(argv[0] + ": " + std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected(argv[0] + ": " + io::errno_text());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(argv[0] + " exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

// The desktop's open commands in turn; the first that succeeds wins. The
// target goes as one argument, never through a shell.
Result<void> open_with_desktop(const Path& target) {
    const std::vector<std::vector<std::string>> openers = {
        {"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}};
    std::string failures;
    for (auto argv : openers) {
        argv.push_back(target.string());
        auto ran = run_opener(argv);
        if (ran) return {};
        if (!failures.empty()) failures += "; ";
        failures += ran.error();
    }
    return std::unexpected(failures);
}
}  // namespace

Result<void> register_workspace_scope(App app, command::State<fs_scope::RuntimeScope> scope, const common::LocalPath& root_path) {
    auto canonical = fs_guard::check_workspace_root(root_path, home_of(*app), fs_guard::app_owned_roots(app->paths().owned_folders()));
    if (!canonical) return std::unexpected(canonical.error());
    for (const Path& folder : {*canonical, Path(root_path)}) {
        auto granted = scope.value.allow_directory(folder, true);
        if (granted) granted = scope.value.allow_file(folder / ".gitignore");
        if (!granted) return std::unexpected("Failed to register workspace scope: " + granted.error());
    }
    return {};
}

Result<void> reveal_in_explorer(const std::string& local_id, const std::optional<common::LocalPath>& root_path) {
    std::string path = root_path ? io::trim_unicode(*root_path) : std::string();
    if (path.empty())
        return std::unexpected("No folder path was given for workspace " + local_id +
                               " \xE2\x80\x94 the caller must resolve it");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("Workspace folder not found: " + fs_guard::lossy_text(path));
    // Absolute, so the opener never reads the folder as an option.
    std::error_code ec;
    Path target = std::filesystem::absolute(path, ec);
    if (ec) target = path;
    if (auto opened = open_with_desktop(target); !opened) return std::unexpected("Failed to open folder: " + opened.error());
    return {};
}

Result<void> start_workspace_watcher(App app, command::State<file_watcher::SharedWatcherState> state,
                                     const common::LocalPath& root_path) {
    return file_watcher::start_workspace_watcher(*app, state.value, root_path);
}

Result<void> stop_workspace_watcher(command::State<file_watcher::SharedWatcherState> state) {
    return file_watcher::stop_workspace_watcher(state.value);
}

}  // namespace quorvy::app_files

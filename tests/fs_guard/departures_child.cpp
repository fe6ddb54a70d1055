// One writer of the user's files run as the user "nobody" (the privileges are
// dropped before anything else starts), over the files given; one answer a
// line, "ok" or the error.
//   departures_child agent-write|agent-edit|plugin-write|ftp-local-write|in-place <home> <file>...
// QUORVY_NEW_TEXT_BYTES asks for a new text of that many bytes,
// QUORVY_FILE_SIZE_LIMIT for a file-size limit.
// in-place is the write the whole writers stand in for: the file opened for
// writing, cut and written where it is.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_code/files/edit.hpp"
#include "framework/headless/headless_backend.hpp"
#include "fs_guard/fs_guard.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvy;
// The new text, or as many bytes as QUORVY_NEW_TEXT_BYTES asks.
const std::string kNewText = [] {
    const char* size = std::getenv("QUORVY_NEW_TEXT_BYTES");
    return size ? std::string(std::stoul(size), 'n') : std::string("new text\n");
}();

std::string in_place(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const bool whole = ::write(fd, kNewText.data(), kNewText.size()) == static_cast<ssize_t>(kNewText.size());
    const int err = errno;
    ::close(fd);
    return whole ? "ok" : std::strerror(err);
}

std::string agent(const std::string& how, const fs::path& file) {
    const auto done = how == "agent-write"
                          ? agent_code::edit::write(file.parent_path(), file.filename().string(), kNewText)
                          : agent_code::edit::edit(file.parent_path(), file.filename().string(), "old", "new", false);
    return done ? std::string("ok") : done.error();
}

// The plug-in's write through the shell on the headless backend, HOME at home.
std::vector<std::string> plugin(const fs::path& home, const std::vector<fs::path>& files, bool ftp_local) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    auto backend = std::make_unique<framework::headless::HeadlessBackend>();
    auto* shown = backend.get();
    auto built = lib::make_builder({}).build(lib::generate_context(lib::embedded_assets()), std::move(backend));
    if (!built) return {built.error()};
    std::unique_ptr<framework::App> app = std::move(*built);
    std::thread loop([&] { app->run(lib::handle_run_event); });
    shown->wait_ready();
    std::vector<std::string> out;
    for (const auto& file : files) {
        auto a = ftp_local ? shown->invoke(*app, "ftp_local_write_text", {{"path", file.string()}, {"content", kNewText}}).get()
                           : shown->invoke(*app, "plugin:fs|write_text_file", {{"path", file.string()}, {"data", kNewText}}).get();
        out.push_back(a.ok ? std::string("ok") : a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
    }
    app->exit(0);
    loop.join();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::cerr << "could not become nobody\n";
        return 3;
    }
    // A file-size limit (as a user's ulimit sets it) answers EFBIG rather than ending the program.
    if (const char* limit = std::getenv("QUORVY_FILE_SIZE_LIMIT")) {
        const rlim_t bytes = std::stoul(limit);
        const rlimit r{bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return 3;
        std::signal(SIGXFSZ, SIG_IGN);
    }
    const std::string how = argv[1];
    const fs::path home = argv[2];
    std::vector<fs::path> files(argv + 3, argv + argc);
    fs_guard::set_kept_copies_folder(home / "kept");
    std::vector<std::string> answers;
    if (how == "plugin-write" || how == "ftp-local-write") {
        answers = plugin(home, files, how == "ftp-local-write");
    } else {
        for (const auto& f : files) answers.push_back(how == "in-place" ? in_place(f) : agent(how, f));
    }
    for (const auto& a : answers) std::cout << a << "\n";
    return 0;
}

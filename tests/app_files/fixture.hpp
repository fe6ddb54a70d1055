#pragma once
// The real shell on the headless backend with the file commands bound, the
// run-time scope registered and a switchable open account, in a throwaway home.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_files/app_files.hpp"
#include "file_watcher/file_watcher.hpp"
#include "fs_guard/run_as_nobody.hpp"
#include "lib/dispatcher.hpp"
#include "support/headless_app.hpp"

namespace quorvy::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The account whose database counts as open; none while signed out.
inline std::mutex account_mutex;
inline std::optional<std::string> open_user;

inline framework::Builder files_builder(const std::vector<std::string>& args) {
    auto b = lib::make_builder(args);
    auto table = std::make_shared<lib::CommandTable>(*lib::make_command_table());
    app_files::register_commands(*table);
    b.manage_emplace<fs_scope::RuntimeScope>();
    b.manage(app_files::OpenAccount{[] {
        std::lock_guard lock(account_mutex);
        return open_user;
    }});
    auto dispatcher = std::make_shared<lib::Dispatcher>(table);
    b.invoke_handler([dispatcher](framework::AppHandle& app, framework::InvokeRequest& r, const framework::Resolver& res) {
        return (*dispatcher)(app, r, res);
    });
    return b;
}

inline void write_file(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "= value" for an answer, "! message" for a refusal.
template <class T>
std::string show(const std::expected<T, std::string>& r) {
    if (!r) return "! " + r.error();
    if constexpr (std::is_void_v<T>) return "= null";
    else return "= " + Json(*r).dump();
}

class FilesTest : public ::testing::Test {
protected:
    FilesTest() { signed_in(std::nullopt); }
    ~FilesTest() override {
        file_watcher::shutdown(shell.app());
        signed_in(std::nullopt);
    }
    static void signed_in(std::optional<std::string> user) {
        std::lock_guard lock(account_mutex);
        open_user = std::move(user);
    }
    framework::AppHandle* app() { return &shell.app(); }
    fs::path home() const { return fs::path(std::getenv("HOME")); }
    fs::path data() { return shell.app().paths().app_local_data; }
    fs::path account(const std::string& id = "_local") { return data() / "users" / id; }
    // Lets "nobody" walk the home folder; the folders made below it are 0755.
    void open_home_to_others() { ::chmod(home().c_str(), 0755); }

    HeadlessApp shell{{}, files_builder};
};

}  // namespace quorvy::testing

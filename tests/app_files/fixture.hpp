#pragma once
// The real shell on the headless backend with the file commands bound, the
// run-time scope registered and a switchable account database, in a throwaway home.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_files/app_files.hpp"
#include "file_watcher/file_watcher.hpp"
#include "fs_guard/run_as_nobody.hpp"
#include "lib/dispatcher.hpp"
#include "palette_index/palette_index.hpp"
#include "support/headless_app.hpp"
#include "sync/db/db.hpp"

namespace quorvy::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline framework::Builder files_builder(const std::vector<std::string>& args) {
    auto b = lib::make_builder(args);
    auto table = std::make_shared<command::CommandTable>(*lib::make_command_table());
    app_files::register_commands(*table);
    b.manage_emplace<fs_scope::RuntimeScope>();
    b.manage_emplace<sync::SyncDb>();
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
    // run_as_nobody forks: a lock the palette worker holds at that moment
    // (the account database's) would stay locked in the child for good.
    FilesTest() { palette_index::stop_worker(shell.app()); }
    ~FilesTest() override { file_watcher::shutdown(shell.app()); }
    // Opens the account database of `user` (the signed-out store for none).
    void signed_in(std::optional<std::string> user) {
        auto* db = shell.app().try_state<sync::SyncDb>();
        ASSERT_NE(db, nullptr);
        const auto target = user ? sync::DbTarget::user(*user) : sync::DbTarget::local();
        auto opened = db->switch_to(target, sync::path_for_target(data(), target));
        ASSERT_TRUE(opened) << opened.error();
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

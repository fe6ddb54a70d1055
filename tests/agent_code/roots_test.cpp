// Code roots and the agent file-tool commands through the real dispatcher,
// with the account folder in a throwaway home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "agent_code/agent_code.hpp"
#include "support/headless_app.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace ac = quorvy::agent_code;
using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;
using quorvy::testing::TempTree;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Roots : public ::testing::Test {
protected:
    HeadlessApp app;
    TempTree tree;
    fs::path store = *ac::store_path(app.app());

    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
        return answer.value;
    }
    std::string refused(const std::string& cmd, Json args) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(answer.ok) << cmd << ": " << answer.value.dump();
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
    Json add(const fs::path& picked) {
        auto r = ac::add_picked(&app.app(), picked);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }
};

TEST_F(Roots, AddingKeepsOneRootPerCanonicalFolder) {
    EXPECT_EQ(ok("agent_code_roots_list"), Json::array());
    const fs::path project = tree.dir("work/project");
    tree.link("alias", project);
    auto first = add(tree / "alias");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["name"], "project");
    EXPECT_EQ(first[0]["path"], fs::canonical(project).string());
    const std::string id = first[0]["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(add(tree / "work/./project"), first);
    // The folder's device and inode follow the three keys every version reads.
    struct stat st {};
    ASSERT_EQ(::stat(project.c_str(), &st), 0);
    EXPECT_EQ(slurp(store), "{\n  \"roots\": [\n    {\n      \"id\": \"" + id +
                                "\",\n      \"name\": \"project\",\n"
                                "      \"path\": \"" +
                                fs::canonical(project).string() + "\",\n      \"dev\": " + std::to_string(st.st_dev) +
                                ",\n      \"ino\": " + std::to_string(st.st_ino) + "\n    }\n  ]\n}");
    EXPECT_EQ(ok("agent_code_roots_list"), first);
    EXPECT_EQ(*ac::root(app.app(), id), fs::canonical(project).string());
}

TEST_F(Roots, CancelAndVanishedFoldersWriteNothing) {
    // The headless backend's picker answers as a cancel.
    EXPECT_EQ(ok("agent_code_root_add"), Json::array());
    EXPECT_EQ(add(tree / "never-made"), Json::array());
    EXPECT_EQ(ac::add_picked(&app.app(), std::nullopt).value(), Json::array());
    EXPECT_FALSE(fs::exists(store));
}

TEST_F(Roots, RemovingRewritesTheFileAlsoForAnUnknownId) {
    add(tree.dir("one"));
    const Json both = add(tree.dir("two"));
    fs::remove(store);
    fs::create_directories(store.parent_path());
    std::ofstream(store) << ac::serialise(*ac::parse(both.dump().insert(0, "{\"roots\":").append("}")));
    const auto before = slurp(store);
    EXPECT_EQ(ok("agent_code_root_remove", Json{{"id", "nope"}}), both);
    EXPECT_EQ(slurp(store), before);
    const Json rest = ok("agent_code_root_remove", Json{{"id", both[0]["id"]}});
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["name"], "two");
    EXPECT_EQ(refused("agent_code_tree", Json{{"rootId", both[0]["id"]}}), "unknown_project_folder");
}

TEST_F(Roots, DamagedFilesListNothingAndTheNextAddReplacesThem) {
    fs::create_directories(store.parent_path());
    for (const std::string damaged : {R"({"roots":[{"id":"a","path":"/x"}]})", R"({"roots":{}})", "[1]", "{",
                                      "{\"roots\":[{\"id\":\"a\",\"name\":\"\xff\",\"path\":\"/x\"}]}",
                                      R"({"roots":[{"id":"a","name":"n","path":7}]})"}) {
        std::ofstream(store, std::ios::trunc) << damaged;
        EXPECT_EQ(ok("agent_code_roots_list"), Json::array()) << damaged;
    }
    std::ofstream(store, std::ios::trunc) << R"({"other":1})";
    EXPECT_EQ(ok("agent_code_roots_list"), Json::array());
    EXPECT_EQ(add(tree.dir("p")).size(), 1u);
    EXPECT_EQ(ok("agent_code_roots_list").size(), 1u);
    // Unknown keys are ignored and prefixed paths are shown without the prefix.
    std::ofstream(store, std::ios::trunc) << R"({"v":2,"roots":[{"id":"x","name":"n","path":"\\\\?\\C:\\p","extra":1},)"
                                          << R"({"id":"y","name":"u","path":"\\\\?\\UNC\\srv\\share"}]})";
    const Json listed = ok("agent_code_roots_list");
    EXPECT_EQ(listed[0]["path"], "C:\\p");
    EXPECT_EQ(listed[1]["path"], "\\\\srv\\share");
}

TEST_F(Roots, RootIds) {
    EXPECT_EQ(ac::root(app.app(), "wt:chat-1").error(), "unknown_project_folder");
    EXPECT_EQ(ac::root(app.app(), "WT:chat-1").error(), "unknown_project_folder");
    EXPECT_EQ(ac::root(app.app(), "wt").error(), "unknown_project_folder");
    EXPECT_EQ(ac::display_path("/a/\xff"), "/a/\xef\xbf\xbd");
    ac::CodeRoots roots;
    const auto id = roots.add("/");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, roots.roots[0].id);
    EXPECT_EQ(roots.roots[0].name, "/");
}

TEST_F(Roots, ConcurrentAddsAreAllKept) {
    std::vector<std::thread> adders;
    for (int i = 0; i < 8; ++i)
        adders.emplace_back([&, dir = tree.dir("p" + std::to_string(i))] { (void)ac::add_picked(&app.app(), dir); });
    for (auto& t : adders) t.join();
    EXPECT_EQ(ok("agent_code_roots_list").size(), 8u);
}

TEST_F(Roots, FileToolCommandsResolveTheRootAndRunOnTheBlockingPool) {
    const fs::path project = tree.dir("proj");
    tree.file("proj/src/main.rs", "fn main() {}\n");
    const std::string id = add(project)[0]["id"];
    EXPECT_EQ(ok("agent_code_tree", Json{{"rootId", id}})["entries"].size(), 2u);
    EXPECT_EQ(ok("agent_code_search", Json{{"rootId", id}, {"query", "main"}})["hits"][0]["path"], "src/main.rs");
    EXPECT_EQ(ok("agent_code_read", Json{{"rootId", id}, {"path", "src/main.rs"}})["text"], "1\tfn main() {}");
    EXPECT_EQ(ok("agent_files_index", Json{{"rootId", id}, {"refresh", true}})["files"], Json::array({"src/main.rs"}));
    EXPECT_EQ(ok("agent_file_context", Json{{"rootId", id}, {"path", "src"}})["kind"], "dir");
    EXPECT_EQ(refused("agent_code_read", Json{{"rootId", "wt:x"}, {"path", "a"}}), "unknown_project_folder");
    EXPECT_NE(refused("agent_code_tree", Json{{"rootId", id}, {"depth", -1}}).find("depth"), std::string::npos);
    EXPECT_NE(refused("agent_code_tree", Json{{"rootId", id}, {"depth", 1.5}}).find("depth"), std::string::npos);
    EXPECT_NE(refused("agent_code_tree", Json::object()).find("rootId"), std::string::npos);
    EXPECT_EQ(ac::blocking(&app.app(), []() -> ac::Result<Json> { throw std::runtime_error("boom"); }).error(),
              "background task failed: boom");
}

// A file an older version wrote, without the folder's device and inode.
void write_old_file(const fs::path& store, const std::string& id, const fs::path& folder) {
    fs::create_directories(store.parent_path());
    std::ofstream(store, std::ios::trunc) << Json{{"roots", Json::array({Json{{"id", id},
                                                                              {"name", folder.filename().string()},
                                                                              {"path", folder.string()}}})}}
                                                 .dump(2);
}

TEST_F(Roots, ARootStoredWithoutItsIdTakesItOnItsFirstUse) {
    const fs::path project = fs::canonical(tree.dir("old"));
    tree.file("old/a.txt", "old text\n");
    write_old_file(store, "r-old", project);
    const std::string before = slurp(store);
    EXPECT_EQ(ok("agent_code_roots_list"), Json::array({Json{{"id", "r-old"}, {"name", "old"}, {"path", project.string()}}}));
    EXPECT_EQ(slurp(store), before);

    EXPECT_EQ(ok("agent_code_read", Json{{"rootId", "r-old"}, {"path", "a.txt"}})["text"], "1\told text");
    struct stat st {};
    ASSERT_EQ(::stat(project.c_str(), &st), 0);
    const Json saved = Json::parse(slurp(store));
    EXPECT_EQ(saved["roots"][0]["dev"], st.st_dev);
    EXPECT_EQ(saved["roots"][0]["ino"], st.st_ino);
    // The answers still carry only the three keys.
    EXPECT_EQ(ok("agent_code_roots_list")[0].size(), 3u);

    // From now on another folder at the path is refused.
    fs::rename(project, tree / "old.away");
    tree.file("old/a.txt", "another folder\n");
    EXPECT_EQ(refused("agent_code_read", Json{{"rootId", "r-old"}, {"path", "a.txt"}}),
              "root_changed: " + project.string() + " is no longer the folder that was chosen");
}

// The lookup by id refuses a root that is gone as the tools do, so nothing
// is handed its name to open later (a missing root once passed it).
TEST_F(Roots, TheLookupRefusesAMissingRootLikeAChangedOne) {
    const fs::path project = fs::canonical(tree.dir("gone"));
    const std::string id = add(project)[0]["id"];
    EXPECT_EQ(*ac::root(app.app(), id), project.string());
    fs::remove(project);
    EXPECT_EQ(ac::root(app.app(), id).error(), "project_folder_missing");
    EXPECT_EQ(ac::open_root(app.app(), id).error(), "project_folder_missing");
}

TEST_F(Roots, AnOldRootWhosePathIsNowALinkIsRefusedAndNotAdopted) {
    const fs::path project = fs::canonical(tree.dir("p"));
    write_old_file(store, "r-link", project);
    fs::remove(project);
    tree.file("elsewhere/a.txt", "not the project\n");
    tree.link("p", tree / "elsewhere");
    const std::string before = slurp(store);
    EXPECT_EQ(refused("agent_code_tree", Json{{"rootId", "r-link"}}),
              "root_changed: " + project.string() + " is no longer the folder that was chosen");
    EXPECT_EQ(slurp(store), before);
}

// A root replaced by another folder: every tool says so in words and nothing
// of the new folder is read, listed, written or served; picking the folder
// again takes the new one.
TEST_F(Roots, EveryToolRefusesAChangedRootReadably) {
    const fs::path project = fs::canonical(tree.dir("proj"));
    tree.file("proj/a.txt", "chosen\n");
    const std::string id = add(project)[0]["id"];
    const Json written = ok("agent_file_write", Json{{"rootId", id}, {"path", "w.txt"}, {"content", "one\n"}});
    fs::rename(project, tree / "proj.away");
    tree.file("proj/a.txt", "swapped in\n");
    tree.file("proj/w.txt", "one\n");
    const auto swapped = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(project)) files[e.path().string()] = slurp(e.path());
        return files;
    };
    const auto before = swapped();
    const std::string changed = "root_changed: " + project.string() + " is no longer the folder that was chosen";
    const std::vector<std::pair<std::string, Json>> calls = {
        {"agent_code_tree", {{"rootId", id}}},
        {"agent_code_read", {{"rootId", id}, {"path", "a.txt"}}},
        {"agent_code_search", {{"rootId", id}, {"query", "swapped"}}},
        {"agent_files_index", {{"rootId", id}, {"refresh", true}}},
        {"agent_file_context", {{"rootId", id}, {"path", "a.txt"}}},
        {"agent_file_write", {{"rootId", id}, {"path", "n.txt"}, {"content", "x"}}},
        {"agent_file_edit", {{"rootId", id}, {"path", "a.txt"}, {"oldString", "swapped"}, {"newString", "edited"}}},
        {"agent_file_undo", {{"editId", written["edit_id"]}}},
        {"agent_preview_url", {{"rootId", id}, {"path", "a.txt"}}},
        {"agent_exec_run", {{"rootId", id}, {"command", "touch ran"}}},
    };
    for (const auto& [cmd, args] : calls) EXPECT_EQ(refused(cmd, args), changed) << cmd;
    EXPECT_EQ(swapped(), before);

    EXPECT_EQ(add(project)[0]["id"], id);
    EXPECT_EQ(ok("agent_code_read", Json{{"rootId", id}, {"path", "a.txt"}})["text"], "1\tswapped in");
}

}  // namespace

// External-editor sync against pure-ftpd and OpenSSH's SFTP, with a stand-in
// editor script that saves the copy it is given.
#include <pwd.h>
#include <sys/stat.h>

#include "external_editors/external_editors.hpp"
#include "ftp/external.hpp"
#include "ftp/session.hpp"
#include "ftp_peers.hpp"

namespace quorvy::ftp::test {
namespace {

class External : public Remote, public ::testing::WithParamInterface<Kind> {
protected:
    // An editor that appends a line to its file a moment after it starts.
    std::string add_editor(const std::string& id, const std::string& line) {
        const fs::path script = home_.path() / (id + ".sh");
        std::ofstream(script) << "#!/bin/sh\n(sleep 1; printf '" << line << "' >> \"$1\") >/dev/null 2>&1 &\n";
        fs::permissions(script, fs::perms(0755));
        auto path = external_editors::store_path(*app());
        EXPECT_TRUE(path);
        auto store = external_editors::load_from(*path);
        store.editors.push_back({id, "Stand-in " + id, script.string(), {std::string(external_editors::kFileToken)}});
        EXPECT_TRUE(external_editors::save_to(*path, store));
        return id;
    }
    std::vector<Json> syncs() { return events_named("ftp-external-sync"); }
    fs::path root() { return app()->paths().app_cache / "ftp-edit"; }
};

TEST_P(External, ASaveInTheEditorIsUploadedAndStoppingRemovesTheCopy) {
    make_base(GetParam());
    write_disk("index.html", "<p>old</p>");
    own();
    connected(GetParam());
    const std::string editor = add_editor("ed", "\\nedited");

    Json view = ok_call("ftp_external_open", {{"remotePath", remote("index.html")}, {"editorId", editor}});
    EXPECT_EQ(view["status"], "watching");
    EXPECT_EQ(view["name"], "index.html");
    EXPECT_EQ(view["id"].get<std::string>().size(), 32u);
    const std::string id = view["id"];
    const fs::path copy = root() / id / "index.html";
    EXPECT_EQ(read_file(copy), "<p>old</p>");

    ASSERT_TRUE(wait_for(
        [&] {
            auto s = syncs();
            return !s.empty() && s.back()["uploads"] == 1 && s.back()["status"] == "watching";
        },
        15s))
        << (syncs().empty() ? "no sync" : syncs().back().dump());
    EXPECT_EQ(read_file(disk_ / "index.html"), "<p>old</p>\nedited");
    Json listed = ok_call("ftp_external_list", {});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["unsent"], false);
    EXPECT_EQ(listed[0]["error"], nullptr);
    EXPECT_TRUE(listed[0]["last_upload_at"].is_number());
    EXPECT_EQ(ok_call("ftp_external_list", {}), listed);

    // Opening it again reuses the edit; the same editor saves once more.
    Json again = ok_call("ftp_external_open", {{"remotePath", remote("index.html")}, {"editorId", editor}});
    EXPECT_EQ(again["id"], id);

    // A change on the server makes the next save a conflict.
    std::this_thread::sleep_for(1100ms);
    write_disk("index.html", "server side");
    fs::last_write_time(disk_ / "index.html", fs::file_time_type::clock::now() + 5s);
    ASSERT_TRUE(wait_for([&] { return syncs().back()["status"] == "conflict"; }, 15s)) << syncs().back().dump();
    EXPECT_EQ(syncs().back()["error"], "remote_changed: the file was modified on the server");
    EXPECT_EQ(read_file(disk_ / "index.html"), "server side");
    EXPECT_EQ(error_of("ftp_external_stop", {{"id", id}, {"force", false}}),
              "unsent_changes: saved in the editor but not on the server yet");
    ok_call("ftp_external_resolve", {{"id", id}, {"action", "copy"}});
    EXPECT_EQ(read_file(disk_ / "index (from Quorvy).html"), "<p>old</p>\nedited\nedited");
    EXPECT_EQ(events_named("ftp-external-stopped").back(), id);
    EXPECT_FALSE(fs::exists(root())) << "the last edit took the root folder with it";
    EXPECT_EQ(error_of("ftp_external_resolve", {{"id", id}, {"action", "stop"}}), "not syncing");
    EXPECT_EQ(ok_call("ftp_external_stop", {{"id", id}, {"force", false}}), Json(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Peers, External, ::testing::Values(Kind::PureFtpd, Kind::Sftp),
                         [](const auto& info) { return kind_name(info.param); });

using ExternalCleanUp = External;

TEST_F(ExternalCleanUp, EndingTheLastEditSparesADownloadInProgress) {
    make_base(Kind::Sftp);
    write_disk("a.txt", "first");
    write_disk("b.txt", "second");
    own();
    connected(Kind::Sftp, "c1");
    connected(Kind::Sftp, "c2");
    const std::string editor = add_editor("quiet", "");
    std::future<Answer> open_a;
    {
        // While c1 is busy, the first edit's download waits with its folder made.
        auto entry = get_session("c1");
        ASSERT_TRUE(entry);
        auto busy = lock_session(*entry);
        ASSERT_TRUE(busy);
        open_a = std::async(std::launch::async, [&] {
            return call("ftp_external_open", {{"connId", "c1"}, {"remotePath", remote("a.txt")}, {"editorId", editor}});
        });
        ASSERT_TRUE(wait_for([&] { return fs::exists(root()) && !fs::is_empty(root()); }, 5s));
        Json b = ok_call("ftp_external_open", {{"connId", "c2"}, {"remotePath", remote("b.txt")}, {"editorId", editor}});
        ok_call("ftp_external_stop", {{"id", b["id"]}, {"force", true}});
    }
    auto a = open_a.get();
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(read_file(root() / a.value["id"].get<std::string>() / "a.txt"), "first");
    ok_call("ftp_external_stop_conn", {{"connId", "c1"}, {"force", false}});
    EXPECT_EQ(ok_call("ftp_external_list", {}), Json::array());
    EXPECT_EQ(error_of("ftp_external_open", {{"remotePath", remote("a.txt")}, {"editorId", "quorvy"}}),
              "the built-in editor opens in Quorvy");
}

using ExternalWriteBack = External;

// A write-back over SFTP keeps what the server's file had, as ftp_write_text's
// in-place save keeps it: replaced whole where the replace keeps the file,
// else written over in place with its old text kept until the write is whole
// (a file of another owner that the login may write, one in a folder the
// login may not add to); what is no file is refused and left as it was.
TEST_F(ExternalWriteBack, KeepsWhatTheFileHadAsTheInPlaceSaveDoes) {
    make_base(Kind::Sftp);
    const passwd* login = ::getpwnam("quorvy-pw");
    ASSERT_NE(login, nullptr);
    struct Case {
        std::string target;
        std::string changed;  // the file on disk that then holds the new text, none for a refusal
        std::string error;
    };
    const std::string kept = "; the file on the server was left as it was";
    const std::vector<Case> cases{
        {"plain.txt", "plain.txt", ""},
        {"fresh.txt", "fresh.txt", ""},
        {"link.txt", "real.txt", ""},
        {"others.txt", "others.txt", ""},
        {"group.txt", "group.txt", ""},
        {"locked/doc.txt", "locked/doc.txt", ""},
        {"folder", "", "write " + remote("back/folder") + " failed: it is not a regular file" + kept},
    };
    // The same files, once for the write-back and once for the in-place save.
    struct Seen {
        std::string text;
        uid_t uid = 0;
        gid_t gid = 0;
        mode_t mode = 0;
        bool operator==(const Seen&) const = default;
    };
    auto set_up = [&](const std::string& under) {
        const fs::path at = disk_ / under;
        for (const char* name : {"plain.txt", "real.txt", "others.txt", "group.txt", "locked/doc.txt"}) {
            fs::create_directories((at / name).parent_path());
            std::ofstream(at / name) << "old";
        }
        fs::create_directories(at / "folder");
        fs::create_symlink("real.txt", at / "link.txt");
        own_tree(at, "quorvy-pw");
        fs::permissions(at / "plain.txt", fs::perms(0640));
        // Another owner's files the login may write: by everyone, or by its group.
        ASSERT_EQ(::chown((at / "others.txt").c_str(), 0, 0), 0);
        fs::permissions(at / "others.txt", fs::perms(0666));
        ASSERT_EQ(::chown((at / "group.txt").c_str(), 0, login->pw_gid), 0);
        fs::permissions(at / "group.txt", fs::perms(0664));
        ASSERT_EQ(::chown((at / "locked").c_str(), 0, 0), 0);
        fs::permissions(at / "locked", fs::perms(0755));
    };
    auto seen = [&](const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return Seen{};
        return Seen{read_file(p), st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    };
    set_up("back");
    set_up("saved");
    connected(Kind::Sftp);
    const fs::path copy = home_.path() / "copy.txt";
    std::ofstream(copy) << "new";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto sent = external::upload("c1", copy, remote("back/" + c.target), std::nullopt);
        auto saved = call("ftp_write_text", {{"path", remote("saved/" + c.target)}, {"content", "new"}});
        if (c.error.empty()) {
            ASSERT_TRUE(sent) << sent.error();
            ASSERT_TRUE(saved.ok) << saved.value.dump();
            EXPECT_EQ(read_file(disk_ / "back" / c.changed), "new");
        } else {
            EXPECT_EQ(sent.error(), c.error);
        }
        EXPECT_EQ(seen(disk_ / "back" / c.target), seen(disk_ / "saved" / c.target)) << "as the in-place save left it";
        EXPECT_FALSE(fs::exists(disk_ / "back" / (c.target + ".quorvy-partial")));
    }
    struct stat st {};
    ASSERT_EQ(::stat((disk_ / "back/group.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the owner is kept";
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_TRUE(fs::is_symlink(disk_ / "back/link.txt")) << "the link still names the file";
    // Nothing of the kept copies or their records is left in the app's folder.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app()->paths().app_local_data / "ftp", ec))
        ADD_FAILURE() << "left in the records' folder: " << e.path().filename();
}

}  // namespace
}  // namespace quorvy::ftp::test

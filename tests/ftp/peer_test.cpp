// Sessions, listings, file operations and text editing against vsftpd (plain
// and explicit TLS), pure-ftpd and OpenSSH's SFTP.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fs_guard/fs_guard.hpp"
#include "ftp/ftp.hpp"
#include "ftp_peers.hpp"
#include "support/small_disk.hpp"

namespace quorvy::ftp::test {
namespace {

// Runs each test against every server kind of the suite at the end of these tests. Where the
// protocols differ, the test asks sftp() and states both outcomes.
class Each : public Remote, public ::testing::WithParamInterface<Kind> {
protected:
    bool sftp() const { return GetParam() == Kind::Sftp; }
    // Keeps the order of the answer, so comparing the result checks the sorting too.
    std::vector<std::string> names(const Json& listing) {
        std::vector<std::string> out;
        for (const Json& e : listing) out.push_back(e["name"]);
        return out;
    }
};

TEST_P(Each, ConnectAnswersTheHomeFolderAndAFailedReconnectLeavesNoSession) {
    const Kind k = GetParam();
    std::string home;
    // The home is the path the server itself reports: here vsftpd names the real folder on disk,
    // while pure-ftpd shows its root as "/".
    switch (k) {
        case Kind::VsftpdPlain: home = (vsftpd().dir() / "root").string(); break;
        case Kind::VsftpdTls: home = (vsftpd_tls().dir() / "root").string(); break;
        case Kind::PureFtpd: home = "/"; break;
        case Kind::Sftp: home = "/home/quorvy-pw"; break;
    }
    EXPECT_EQ(connected(k), Json({{"home", home}}));
    EXPECT_EQ(call("ftp_check", {}).value, true);

    // Protocol names are case-sensitive. This refusal comes before the open session of the same id
    // is touched, so the listing that follows still works.
    Json upper = connect_args(k, "c1");
    upper["protocol"] = "FTP";
    auto refused = connect(upper);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "unknown protocol: FTP");
    EXPECT_TRUE(call("ftp_list_dir", {{"path", home}}).ok) << "the session stays open";

    // With a known protocol and a wrong password the reconnect gets as far as the login. The old
    // session under "c1" is then gone as well, not kept as a fallback.
    Json wrong = connect_args(k, "c1");
    wrong["password"] = "wrong";
    auto failed = connect(wrong);
    ASSERT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value.get<std::string>().starts_with(sftp() ? "ssh password auth failed: [Session(-18)] "
                                                                     : "ftp login failed: Invalid response: [530] "))
        << failed.value;
    EXPECT_EQ(error_of("ftp_list_dir", {{"path", home}}), "not connected: c1");
    EXPECT_EQ(call("ftp_check", {}).value, false);
}

TEST_P(Each, ListsFoldersFirstByLowerCasedNameWithLinksAndHiddenEntries) {
    const Kind k = GetParam();
    make_base(k);
    fs::create_directories(disk_ / "b");
    fs::create_directories(disk_ / "A");
    write_disk("c.txt", "ccc");
    write_disk("B.txt", "bb");
    write_disk(".profile", "p");
    fs::create_symlink(disk_ / "A", disk_ / "link");
    fs::create_symlink(disk_ / "gone", disk_ / "dangling");
    fs::permissions(disk_ / "c.txt", fs::perms(0640));
    own();
    connected(k);

    Json listing = ok_call("ftp_list_dir", {{"path", remote_}, {"showHidden", true}});
    // Over SFTP the link to a folder counts as a folder and sorts with them; the dangling link has
    // no target and stays with the files.
    if (sftp()) {
        // Links take their target's attributes; a dangling one keeps its own.
        EXPECT_EQ(names(listing),
                  (std::vector<std::string>{"A", "b", "link", ".profile", "B.txt", "c.txt", "dangling"}));
        const Json& link = listing[2];
        EXPECT_EQ(link["isDir"], true);
        EXPECT_EQ(link["isSymlink"], true);
        EXPECT_EQ(link["path"], remote("link"));
        EXPECT_EQ(listing[5]["permissions"], "640");
        EXPECT_EQ(listing[5]["size"], 3);
        EXPECT_EQ(listing[6]["isSymlink"], true);
        EXPECT_EQ(listing[6]["isDir"], false);
    } else {
        // A LIST line tells that an entry is a link but not what it points to, so over FTP both
        // links sort as files and isDir is false even for the one that leads to a folder.
        EXPECT_EQ(names(listing),
                  (std::vector<std::string>{"A", "b", ".profile", "B.txt", "c.txt", "dangling", "link"}));
        for (const Json& e : listing) EXPECT_TRUE(e["permissions"].is_null());
        EXPECT_EQ(listing.back()["isSymlink"], true);
        EXPECT_EQ(listing.back()["isDir"], false);
        EXPECT_EQ(listing[4]["size"], 3);
        // Without showHidden the dotfile is left out, and nothing else changes.
        Json plain = ok_call("ftp_list_dir", {{"path", remote_}});
        EXPECT_EQ(names(plain), (std::vector<std::string>{"A", "b", "B.txt", "c.txt", "dangling", "link"}));
    }
    const auto mtime = fs::last_write_time(disk_ / "B.txt");
    // The file clock need not count from 1970, so the time is converted to the system clock before
    // it is cut to whole seconds and compared.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                          .count();
    for (const Json& e : listing)
        if (e["name"] == "B.txt") {
            // Unix listings without a year carry minutes only.
            EXPECT_LE(std::abs(e["mtime"].get<std::int64_t>() - secs), sftp() ? 0 : 60);
        }

    // FTP servers list a missing folder as empty; SFTP refuses to open it.
    const std::string missing = remote("missing");
    if (sftp()) {
        EXPECT_EQ(error_of("ftp_list_dir", {{"path", missing}}), "list " + missing + " failed: [SFTP(2)] no such file");
    }
}

TEST_P(Each, CreatesRenamesAndDeletesFilesAndWholeFolders) {
    const Kind k = GetParam();
    make_base(k);
    write_disk("tree/one.txt", "1");
    write_disk("tree/sub/two.txt", "2");
    write_disk("tree/sub/deeper/three.txt", "3");
    write_disk("outside/keep.txt", "keep");
    // The link sits deep in the tree that is deleted later and leads out of it. A delete that
    // followed it would take keep.txt along.
    fs::create_symlink(disk_ / "outside", disk_ / "tree/sub/to-outside");
    write_disk("file.txt", "f");
    own();
    connected(k);

    EXPECT_TRUE(ok_call("ftp_mkdir", {{"path", remote("made")}}).is_null());
    EXPECT_TRUE(fs::is_directory(disk_ / "made"));
    // The mode is checked over SFTP only; for the FTP kinds nothing is said about it.
    if (sftp()) {
        EXPECT_EQ(fs::status(disk_ / "made").permissions() & fs::perms::all, fs::perms(0755));
    }
    // Making a folder that exists already is an error, not a silent success.
    EXPECT_TRUE(error_of("ftp_mkdir", {{"path", remote("made")}}).starts_with("mkdir " + remote("made") + " failed: "));

    // The new name lies in another folder, so a rename also moves. The new folder has to exist,
    // which the mkdir above has seen to.
    EXPECT_TRUE(ok_call("ftp_rename", {{"from", remote("file.txt")}, {"to", remote("made/moved.txt")}}).is_null());
    EXPECT_EQ(read_file(disk_ / "made/moved.txt"), "f");
    EXPECT_TRUE(error_of("ftp_rename", {{"from", remote("nothing")}, {"to", remote("x")}})
                    .starts_with("rename " + remote("nothing") + " -> " + remote("x") + " failed: "));

    EXPECT_TRUE(ok_call("ftp_delete", {{"path", remote("made/moved.txt")}, {"isDir", false}}).is_null());
    EXPECT_FALSE(fs::exists(disk_ / "made/moved.txt"));
    // find() == 0 means that the error starts with this text; what follows is the server's own
    // wording.
    EXPECT_EQ(error_of("ftp_delete", {{"path", remote("made/moved.txt")}, {"isDir", false}})
                  .find("delete " + remote("made/moved.txt") + " failed: "),
              0u);

    // The folder is not empty, and neither FTP nor SFTP has a standard command that removes a
    // filled folder, so the client has to empty it from the deepest level upwards.
    EXPECT_TRUE(ok_call("ftp_delete", {{"path", remote("tree")}, {"isDir", true}}).is_null());
    EXPECT_FALSE(fs::exists(disk_ / "tree"));
    EXPECT_EQ(read_file(disk_ / "outside/keep.txt"), "keep") << "links are removed, never followed";
}

TEST_P(Each, ChangesPermissionsOverSftpOnly) {
    const Kind k = GetParam();
    make_base(k);
    write_disk("m", "x");
    own();
    connected(k);
    if (!sftp()) {
        EXPECT_EQ(error_of("ftp_chmod", {{"path", remote("m")}, {"mode", 493}}), kChmodOverFtp);
        return;
    }
    // Only the low twelve bits reach the server. 33261 is octal 0100755, a mode as stat reports it
    // with the regular-file type, and must arrive as 0755; 65535 becomes 07777. The setgid bit of
    // 02755 is kept.
    const std::pair<std::uint32_t, unsigned> modes[] = {
        {493, 0755}, {511, 0777}, {4095, 07777}, {65535, 07777}, {33261, 0755}, {02755, 02755}};
    for (const auto& [mode, expected] : modes) {
        ASSERT_TRUE(ok_call("ftp_chmod", {{"path", remote("m")}, {"mode", mode}}).is_null());
        struct stat st {};
        ASSERT_EQ(::stat((disk_ / "m").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, expected) << mode;
    }
    EXPECT_TRUE(error_of("ftp_chmod", {{"path", remote("none")}, {"mode", 420}})
                    .starts_with("chmod " + remote("none") + " failed: [SFTP(2)] no such file"));
}

TEST_P(Each, ReadsTextWithProgressAndRefusesWhatIsNotText) {
    const Kind k = GetParam();
    make_base(k);
    std::string mib(1048576, 'a');
    mib[7] = '\n';
    write_disk("mib.txt", mib);
    write_disk("empty.txt", "");
    write_disk("bom.txt", "\xEF\xBB\xBFhi");
    // The bad byte is the last of 700000 and so lies beyond the first 524288 bytes. A check of the
    // first block alone would let the file through.
    std::string late_bad(700000, 'x');
    late_bad.back() = '\xff';
    write_disk("late-bad.bin", late_bad);
    {
        std::ofstream(disk_ / "huge.txt");
    }
    // Enlarging the empty file writes no data, so a file one byte over the limit costs no time to
    // make.
    fs::resize_file(disk_ / "huge.txt", kEditLimit + 1);
    own();
    connected(k);

    const std::string path = remote("mib.txt");
    Json read = ok_call("ftp_read_text", {{"path", path}});
    EXPECT_EQ(read["content"], mib);
    EXPECT_EQ(read["size"], 1048576);
    EXPECT_TRUE(read["mtime"].is_number());
    // Other reads send progress too, so the events are picked by path. 1048576 bytes arrive in two
    // steps of 524288, and the last event has done equal to total.
    std::vector<Json> progress;
    for (const Json& e : events_named("ftp-edit-progress"))
        if (e["path"] == path) progress.push_back(e);
    EXPECT_EQ(progress, (std::vector<Json>{Json{{"path", path}, {"done", 524288}, {"total", 1048576}},
                                          Json{{"path", path}, {"done", 1048576}, {"total", 1048576}}}));

    EXPECT_EQ(ok_call("ftp_read_text", {{"path", remote("empty.txt")}})["content"], "");
    // The byte order mark stays in the content, so that saving the text again does not drop it
    // from the file.
    EXPECT_EQ(ok_call("ftp_read_text", {{"path", remote("bom.txt")}})["content"], "\xEF\xBB\xBFhi");
    EXPECT_EQ(error_of("ftp_read_text", {{"path", remote("late-bad.bin")}}),
              "not_text: " + remote("late-bad.bin") + " is not a UTF-8 text file");
    EXPECT_EQ(error_of("ftp_read_text", {{"path", remote("huge.txt")}}),
              "too_large: " + remote("huge.txt") + " is 52428801 bytes");
    EXPECT_TRUE(call("ftp_read_text", {{"path", remote("mib.txt")}}).ok) << "the session is still in step";
}

TEST_P(Each, SavesOnlyOverTheTimeItWasReadAndKeepsTheMode) {
    const Kind k = GetParam();
    make_base(k);
    write_disk("doc.txt", "one");
    fs::permissions(disk_ / "doc.txt", fs::perms(0640));
    own();
    connected(k);
    const std::string path = remote("doc.txt");
    const Json first = ok_call("ftp_read_text", {{"path", path}});
    ASSERT_TRUE(first["mtime"].is_number());

    Json saved = ok_call("ftp_write_text", {{"path", path}, {"content", "two"}, {"expectedMtime", first["mtime"]}});
    EXPECT_EQ(read_file(disk_ / "doc.txt"), "two");
    ASSERT_TRUE(saved["mtime"].is_number());
    // Over SFTP a save goes through a partial file and sets the old one aside, so the mode must be
    // carried over and both helper files must be gone afterwards.
    if (sftp()) {
        EXPECT_EQ(fs::status(disk_ / "doc.txt").permissions() & fs::perms::all, fs::perms(0640));
        EXPECT_FALSE(fs::exists(disk_ / "doc.txt.quorvy-partial"));
        EXPECT_FALSE(fs::exists(disk_ / "doc.txt.quorvy-old"));
    }

    // Someone else changes the file on the server.
    fs::last_write_time(disk_ / "doc.txt", fs::last_write_time(disk_ / "doc.txt") - std::chrono::hours(1));
    // The time was moved back by an hour, so a file that looks older is refused as well: the check
    // is for a different time, not for a later one.
    EXPECT_EQ(error_of("ftp_write_text", {{"path", path}, {"content", "three"}, {"expectedMtime", saved["mtime"]}}),
              kRemoteChanged);
    EXPECT_EQ(read_file(disk_ / "doc.txt"), "two");
    EXPECT_TRUE(ok_call("ftp_write_text", {{"path", path}, {"content", "four"}}).is_object()) << "no time: always saves";
    EXPECT_EQ(read_file(disk_ / "doc.txt"), "four");

    // With no expected time the file need not exist; the save creates it.
    EXPECT_TRUE(ok_call("ftp_write_text", {{"path", remote("new.txt")}, {"content", "fresh"}}).is_object());
    EXPECT_EQ(read_file(disk_ / "new.txt"), "fresh");
    // The limit also holds for the text to be saved, here one byte over 52428800. The refusal
    // speaks of the buffer because no file has been read.
    EXPECT_EQ(error_of("ftp_write_text", {{"path", path}, {"content", std::string(kEditLimit + 1, 'z')}}),
              "too_large: the buffer is 52428801 bytes");
}

// A replacement cut short between its renames is finished at the next connect
// to its server: the old file takes its name back, the unsaved partial goes.
// Another server's record waits for that server; an unreadable one is dropped.
TEST_F(Remote, TheNextSftpConnectFinishesAReplacementCutShort) {
    make_base(Kind::Sftp);
    // The state left by a run that stopped between its two renames: the old file is set aside, the
    // new one is still the partial, and nothing carries the real name a.txt.
    write_disk("a.txt.quorvy-old", "old a");
    write_disk("a.txt.quorvy-partial", "new a");
    write_disk("b.txt.quorvy-old", "old b");
    own();
    const fs::path records = app()->paths().app_local_data / "ftp";
    fs::create_directories(records);
    // Writes a record as an interrupted save leaves it. The server is user@host:port, and the next
    // connect acts only on records whose server equals its own.
    const auto record = [&](const std::string& name, const std::string& host, const std::string& file) {
        const Json r = {{"server", "quorvy-pw@" + host + ":" + std::to_string(peer().port())},
                        {"path", remote(file)},
                        {"partial", remote(file) + ".quorvy-partial"}};
        std::ofstream(records / name) << r.dump();
    };
    record("replace-1.json", "127.0.0.1", "a.txt");
    // Same port but another host, so this record and the file b.txt.quorvy-old must both be left
    // as they are.
    record("replace-2.json", "127.0.0.2", "b.txt");
    std::ofstream(records / "replace-3.json") << "{";
    // A replacement under way (its writer holds its record) is no run cut short.
    write_disk("c.txt.quorvy-old", "old c");
    write_disk("c.txt.quorvy-partial", "new c");
    // Needed a second time, because the c.txt files were written after the first call.
    own();
    record("replace-4.json", "127.0.0.1", "c.txt");
    const int live = ::open((records / "replace-4.json").c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to the open file description, not to the process. The lock therefore also
    // holds against the client in this same process once it opens the record anew, and plays the
    // part of a writer still at work.
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    connected(Kind::Sftp);
    EXPECT_EQ(read_file(disk_ / "c.txt.quorvy-old"), "old c");
    EXPECT_EQ(read_file(disk_ / "c.txt.quorvy-partial"), "new c");
    EXPECT_FALSE(fs::exists(disk_ / "c.txt"));
    ::close(live);
    // The connect has left the locked record in place, so it is removed here by hand; otherwise it
    // would show up in the list of remaining records.
    fs::remove(records / "replace-4.json");
    EXPECT_EQ(read_file(disk_ / "a.txt"), "old a");
    EXPECT_FALSE(fs::exists(disk_ / "a.txt.quorvy-old"));
    EXPECT_FALSE(fs::exists(disk_ / "a.txt.quorvy-partial"));
    EXPECT_FALSE(fs::exists(disk_ / "b.txt"));
    EXPECT_EQ(read_file(disk_ / "b.txt.quorvy-old"), "old b");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(records)) left.push_back(e.path().filename().string());
    // The finished record and the unreadable one are gone. Only the record of the other server
    // remains.
    EXPECT_EQ(left, std::vector<std::string>{"replace-2.json"});

    // A save over the file keeps no record once it is done.
    EXPECT_TRUE(call("ftp_write_text", {{"path", remote("a.txt")}, {"content", "new a"}}).ok);
    EXPECT_EQ(read_file(disk_ / "a.txt"), "new a");
    left.clear();
    for (const auto& e : fs::directory_iterator(records)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"replace-2.json"});
}

// The old text kept for a write over a server file that is gone since is
// told once and kept as a kept text; the record goes with the other leftovers.
TEST_F(Remote, TheLeftoversOfAWriteOverAServerFileGoneSinceAreToldOnceAndCleared) {
    make_base(Kind::Sftp);
    own();
    const fs::path records = app()->paths().app_local_data / "ftp";
    fs::create_directories(records);
    const std::string kept = "kept-0b7e5d3a-1111-4222-8333-944455556666";
    std::ofstream(records / kept) << "the old text";
    // A kept text comes with a companion file of the same name plus ".step". The two are made
    // together here, and the companion has to go with the record.
    std::ofstream(records / (kept + ".step")) << "w 00000000000000000012 00000000000000000000 00000000000000000004\n";
    // Here path and partial are the same, so there is no second file on the server to rename.
    // "kept" names the file beside the record that holds the old text.
    const Json r = {{"server", "quorvy-pw@127.0.0.1:" + std::to_string(peer().port())},
                    {"path", remote("gone.txt")},
                    {"partial", remote("gone.txt")},
                    {"kept", kept}};
    std::ofstream(records / "replace-9.json") << r.dump();
    std::vector<fs_guard::KeptNotice> told;
    // The callback writes into a local vector, so it has to be replaced before that vector goes
    // out of scope, which the last line does.
    fs_guard::set_kept_notices([&](const fs_guard::KeptNotice& n) { told.push_back(n); });
    connected(Kind::Sftp);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, "gone");
    EXPECT_EQ(read_file(told[0].kept_at), "the old text");
    // The record and the ".step" file are gone and the kept text alone remains. Its name is taken
    // from the notice, so the text may have been renamed on the way.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(records)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{told[0].kept_at.filename().string()});
    EXPECT_FALSE(fs::exists(disk_ / "gone.txt"));
    // The next connect has nothing more to tell.
    connected(Kind::Sftp, "c2");
    EXPECT_EQ(told.size(), 1u);
    fs_guard::set_kept_notices({});
}

// With the local data folder full, the record of a replacement cannot be
// written: the save is refused and nothing changes on the server.
TEST_F(Remote, ASftpSaveWhoseRecordCannotBeWrittenIsRefused) {
    make_base(Kind::Sftp);
    write_disk("f.txt", "old f");
    own();
    const fs::path records = app()->paths().app_local_data / "ftp";
    // A tiny disk stands in for the records folder alone, so the rest of the app can still write.
    // Where such a disk cannot be set up, the test is skipped with the reason.
    quorvy::testing::SmallDisk full(records, 4096);
    if (!full.why_not().empty()) GTEST_SKIP() << full.why_not();
    ASSERT_TRUE(full.fill());
    // The connect itself must still succeed with the records folder full; only the save needs room
    // there.
    connected(Kind::Sftp);
    EXPECT_EQ(error_of("ftp_write_text", {{"path", remote("f.txt")}, {"content", "new f"}}),
              "cannot record the replacement of " + remote("f.txt") + ": No space left on device");
    // Exactly one file on the server shows that the record comes first: no partial was uploaded
    // and the old file was not set aside.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(disk_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"f.txt"});
    EXPECT_EQ(read_file(disk_ / "f.txt"), "old f");
}

// FTP commands end at a line break, so a path that carries one could smuggle in a second command,
// here a DELE of victim.txt. The path is refused before it is sent, a bare \n as much as \r\n, and
// the session stays usable.
TEST_P(Each, RefusesLineBreaksInPaths) {
    const Kind k = GetParam();
    if (sftp()) GTEST_SKIP() << "SFTP paths are length-framed";
    make_base(k);
    write_disk("victim.txt", "v");
    own();
    connected(k);
    const std::string injected = remote("x") + "\r\nDELE " + remote("victim.txt");
    EXPECT_EQ(error_of("ftp_list_dir", {{"path", injected}}),
              "list " + injected + " failed: Invalid command: a line break or NUL in a command is refused");
    EXPECT_TRUE(error_of("ftp_delete", {{"path", remote("a\nb")}, {"isDir", false}}).starts_with("delete "));
    EXPECT_TRUE(fs::exists(disk_ / "victim.txt"));
    EXPECT_TRUE(call("ftp_list_dir", {{"path", remote_}}).ok);
}

// Each TEST_P above runs once per kind listed here, and the last argument puts the kind's name
// into the test name. GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Servers, Each,
                         ::testing::Values(Kind::VsftpdPlain, Kind::VsftpdTls, Kind::PureFtpd, Kind::Sftp),
                         [](const auto& info) { return kind_name(info.param); });

class BadInput : public Remote {};

TEST_F(BadInput, UnknownProtocolsAndConnectionsGetExactTexts) {
    // The protocol is matched exactly, with no trimming and no change of case, and the error
    // repeats it as given, which shows the trailing blank of "sftp ".
    for (const char* protocol : {"SFTP", "sftp ", "http", ""}) {
        auto r = invoke("ftp_connect", {{"connId", "x"}, {"protocol", protocol}, {"host", "127.0.0.1"},
                                               {"port", 1}, {"username", "u"}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, std::string("unknown protocol: ") + protocol);
    }
    const std::pair<const char*, Json> calls[] = {
        {"ftp_list_dir", {{"path", "/"}}},
        {"ftp_mkdir", {{"path", "/a"}}},
        {"ftp_rename", {{"from", "/a"}, {"to", "/b"}}},
        {"ftp_delete", {{"path", "/a"}, {"isDir", true}}},
        {"ftp_chmod", {{"path", "/a"}, {"mode", 420}}},
        {"ftp_read_text", {{"path", "/a"}}},
        {"ftp_write_text", {{"path", "/a"}, {"content", ""}}},
    };
    // The missing session has to be noticed before the other arguments matter, so all these
    // commands give the same text.
    for (const auto& [cmd, args] : calls) {
        Json a = args;
        a["connId"] = "nobody-here";
        EXPECT_EQ(error_of(cmd, a), "not connected: nobody-here") << cmd;
    }
    // Closing what is not open is no error, so a caller may disconnect twice. ftp_check likewise
    // answers false for an unknown id instead of failing.
    EXPECT_TRUE(call("ftp_disconnect", {{"connId", "nobody-here"}}).value.is_null());
    EXPECT_EQ(call("ftp_check", {{"connId", "nobody-here"}}).value, false);
    EXPECT_TRUE(invoke("ftp_disconnect_all", Json::object()).value.is_null());

    // The port has just been found free, so nothing should be listening there and the connection
    // is refused. Only the start of the message is compared, since the rest names the port and the
    // system's reason.
    auto refused = invoke("ftp_connect", {{"connId", "x"}, {"protocol", "ftp"}, {"host", "127.0.0.1"},
                                                 {"port", free_port()}, {"username", "u"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("cannot connect to 127.0.0.1:")) << refused.value;
}

TEST_F(BadInput, AnUntrustedCertificateIsRefusedWithoutFallingBackToPlaintext) {
    Json args = connect_args(Kind::VsftpdTls, "t");
    // OpenSSL reads additional trusted certificates from the file named by SSL_CERT_FILE. Without
    // it the issuer of the test server's certificate is unknown and the check fails.
    unsetenv("SSL_CERT_FILE");
    auto r = invoke("ftp_connect", args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value,
              "ftps tls upgrade failed: Secure error: error:0A000086:SSL routines::certificate verify failed: "
              "unable to get local issuer certificate");
    // The failed TLS upgrade must leave no session behind, neither an encrypted nor a plain one.
    EXPECT_EQ(call("ftp_check", {{"connId", "t"}}).value, false);

    // Plain FTP to a server that demands TLS is refused by the server, not retried in clear text.
    args["protocol"] = "ftp";
    auto plain = invoke("ftp_connect", args);
    EXPECT_FALSE(plain.ok);
}

}  // namespace
}  // namespace quorvy::ftp::test

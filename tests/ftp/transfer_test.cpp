// Uploads, downloads and chunked uploads against vsftpd (plain and explicit
// TLS), pure-ftpd and OpenSSH's SFTP: progress, the one last event, cancel,
// stale uploads and the refusals before a transfer starts.
#include <libssh2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "common/base64.hpp"
#include "external_editors/external_editors.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/agent_replace.hpp"
#include "ftp/session.hpp"
#include "ftp/transfer.hpp"
#include "ftp_peers.hpp"
#include "ssh_term/exec_cache.hpp"
#include "ssh_term/ssh_term.hpp"
#include "support/hostile_row.hpp"
#include "support/lock_holder.hpp"

namespace quorvy::ftp::test {
namespace {

// The generator has a fixed seed, so two calls with the same size give the same bytes and a
// shorter result is the start of a longer one. Tests can therefore write `pattern(n)` to one side
// and compare with a fresh `pattern(n)` later. Each 32-bit draw is cut to its low byte, so NUL and
// newline bytes may occur and the files are opened in binary mode.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    std::mt19937 gen(7);
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Each `TEST_P` on this fixture runs once per peer listed at the instantiation below. The tests
// look at a server's files from two sides: `remote(name)` is the path sent in a command, `disk_ /
// name` is the same file read directly. What the server holds can thus be checked without going
// through the client under test.
class Transfers : public Remote, public ::testing::WithParamInterface<Kind> {
protected:
    // FTP uploads in chunks are staged in a local file first, SFTP ones are not; the stale-upload
    // test branches on this.
    bool sftp() const { return GetParam() == Kind::Sftp; }

    // Gives the events seen so far under this id, in the order `events_named` lists them. An id
    // may be used again after its transfer ended, so the result can hold the events of several
    // transfers, one after the other.
    std::vector<Json> progress_of(const std::string& id) {
        std::vector<Json> out;
        for (auto& e : events_named("ftp:transfer_progress"))
            if (e["transferId"] == id) out.push_back(e);
        return out;
    }
    // Waits for the nth last event under this id (ids are reused) and answers it.
    Json last_event(const std::string& id, std::size_t nth = 1, std::chrono::seconds limit = 60s) {
        // Stays null until the wanted event is found. On a timeout the failed expectation is
        // recorded but the caller goes on with this null value, so a later check of a field
        // against null could pass by itself; the failure recorded here is what makes such a test
        // fail.
        Json last;
        EXPECT_TRUE(wait_for(
            [&] {
                // The predicate runs again on each poll and rebuilds the list, so the count has to
                // start from zero each time. `++seen` is reached just for events with `done` set,
                // and the equality keeps the nth: with nth = 2 the first last event is passed over
                // and a third would not replace the second.
                std::size_t seen = 0;
                for (auto& e : progress_of(id))
                    if (e["done"] == true && ++seen == nth) last = e;
                return !last.is_null();
            },
            limit))
            << "no last event for " << id;
        return last;
    }
    // Looks in the peer's own folder and not in its subfolders, so a partial file left deeper down
    // would not be reported. Partial files beside a local download target are not covered either;
    // the tests check those by name.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(disk_))
            if (e.path().filename().string().find(".quorvy-") != std::string::npos)
                out.push_back(e.path().filename().string());
        return out;
    }
    // Creating a folder that exists already is no error, so tests call this wherever they need a
    // local path.
    fs::path local_dir() {
        const fs::path dir = home_.path() / "local";
        fs::create_directories(dir);
        return dir;
    }
};

// Uploads a file and downloads it again under the same transfer id. The events of the upload are
// copied out and checked before the download starts, because afterwards the list under that id
// holds both transfers.
TEST_P(Transfers, LargeUploadAndDownloadReportProgressAndExactlyOneLastEvent) {
    make_base(GetParam());
    own();
    connected(GetParam());
    const std::string bytes = pattern(16 << 20);
    const fs::path source = local_dir() / "big.bin";
    std::ofstream(source, std::ios::binary) << bytes;

    // Taken before the command is sent, so that the measured time covers the whole copy and can
    // serve as the upper bound for the number of events.
    const auto started = std::chrono::steady_clock::now();
    // The command answers null as soon as the transfer is started. Success or failure of the copy
    // itself is known from the last event.
    ASSERT_EQ(ok_call("ftp_upload", {{"transferId", "up"}, {"localPath", source.string()},
                                     {"remotePath", remote("big.bin")}}),
              Json(nullptr));
    Json done = last_event("up");
    // Read once the last event was seen. With 950 ms the division by 100 ms gives 9 whole
    // intervals, plus one for the edge, so up to 10 progress events are allowed beside the last
    // one.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(done["error"], nullptr) << done.dump();
    EXPECT_EQ(done["canceled"], false);
    EXPECT_EQ(done["transferred"], bytes.size());
    EXPECT_EQ(done["total"], bytes.size());
    EXPECT_EQ(done["name"], "big.bin");
    // Compared inside `EXPECT_TRUE` because `EXPECT_EQ` would print both 16 MiB strings on a
    // mismatch. The same form is used for the other large contents.
    EXPECT_TRUE(read_file(disk_ / "big.bin") == bytes);
    EXPECT_TRUE(leftovers().empty());

    // A snapshot: the checks down to the download all work on this one list, so they agree on what
    // was sent for the upload.
    auto events = progress_of("up");
    std::size_t finals = 0;
    for (auto& e : events) {
        // The comparison adds 1 for a last event and 0 for any other, which counts them without a
        // branch.
        finals += e["done"] == true;
        // Pins the shape of the event: progress and last events alike carry nine fields, so a
        // field added or dropped in one of them fails here.
        EXPECT_EQ(e.size(), 9u);
    }
    EXPECT_EQ(finals, 1u);
    // A copy that outlasts a few intervals reports on the way, counting up.
    if (took > 500ms) EXPECT_GT(events.size(), 1u) << "progress before the last event";
    // Equal neighbours are allowed, since the last event may repeat the byte count of the progress
    // event before it; a count that goes back is not.
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(events[i]["transferred"].get<std::uint64_t>(), events[i - 1]["transferred"].get<std::uint64_t>());
    // Nothing may follow the last event: a progress event sent late by the copy would stand behind
    // it in this list.
    EXPECT_EQ(events.back()["done"], true);
    // At most one event per 100 ms, and the id is free again.
    EXPECT_LE(events.size() - 1, static_cast<std::size_t>(took / 100ms) + 1);
    EXPECT_FALSE(transfer_active("up"));

    // The second use of id "up" shows that a finished transfer gives its id back, and that uploads
    // and downloads draw on the same ids.
    const fs::path target = local_dir() / "copy.bin";
    ASSERT_EQ(ok_call("ftp_download", {{"transferId", "up"}, {"remotePath", remote("big.bin")},
                                       {"localPath", target.string()}, {"localDir", local_dir().string()}}),
              Json(nullptr));
    // Asks for the second last event, because the first under this id is still the upload's and
    // would be found at once, before the download is done.
    done = last_event("up", 2);
    EXPECT_EQ(done["error"], nullptr) << done.dump();
    EXPECT_EQ(done["kind"], "download");
    EXPECT_EQ(done["transferred"], bytes.size());
    EXPECT_EQ(done["total"], bytes.size());
    EXPECT_TRUE(read_file(target) == bytes);
    // The download's partial file stands beside the target under this suffix and has to be gone
    // once the target is in place.
    EXPECT_FALSE(fs::exists(target.string() + ".quorvy-partial"));
}

// Both directions aim at a file that exists already and are cancelled early in a 16 MiB copy. The
// old content on each side must survive, which holds as long as the data goes to a partial file
// and the target is replaced at the end.
TEST_P(Transfers, CancelKeepsAnExistingTargetAndRemovesOnlyThePartialFile) {
    make_base(GetParam());
    write_disk("keep.bin", "old remote");
    write_disk("big.bin", pattern(16 << 20));
    own();
    connected(GetParam());
    const fs::path source = local_dir() / "big.bin";
    std::ofstream(source, std::ios::binary) << pattern(16 << 20);
    const fs::path kept = local_dir() / "keep.bin";
    std::ofstream(kept) << "old local";

    ASSERT_TRUE(call("ftp_upload", {{"transferId", "u"}, {"localPath", source.string()},
                                    {"remotePath", remote("keep.bin")}})
                    .ok);
    // Relies on the upload still running, which its size gives time for. The refused command is a
    // download, so the check for an active id covers both directions; the upload under this id is
    // not disturbed by it.
    EXPECT_EQ(error_of("ftp_download", {{"transferId", "u"}, {"remotePath", remote("big.bin")},
                                        {"localPath", kept.string()}}),
              "transfer id already active: u");
    ok_call("ftp_transfer_cancel", {{"transferId", "u"}});
    // The second cancel may meet a transfer that is being cancelled or is already gone. It has to
    // succeed in both cases and must not cause another last event, which the count further down
    // checks.
    ok_call("ftp_transfer_cancel", {{"transferId", "u"}});
    Json done = last_event("u");
    // A cancel is not reported as an error: `canceled` is true and `error` stays null, so a reader
    // of the event has to look at both fields.
    EXPECT_EQ(done["canceled"], true) << done.dump();
    EXPECT_EQ(done["error"], nullptr);
    EXPECT_EQ(progress_of("u").back()["done"], true);

    ASSERT_TRUE(call("ftp_download", {{"transferId", "d"}, {"remotePath", remote("big.bin")},
                                      {"localPath", kept.string()}})
                    .ok);
    ok_call("ftp_transfer_cancel", {{"transferId", "d"}});
    done = last_event("d");
    EXPECT_EQ(done["canceled"], true) << done.dump();

    std::size_t finals = 0;
    // Counts over all ids rather than one. The upload and the download give one each; a last event
    // for the refused download, or for the second cancel of the upload, would raise the sum to 3.
    for (auto& e : events_named("ftp:transfer_progress")) finals += e["done"] == true;
    EXPECT_EQ(finals, 2u) << "one last event per transfer, however often it is cancelled";
    EXPECT_EQ(read_file(disk_ / "keep.bin"), "old remote");
    EXPECT_EQ(read_file(kept), "old local");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(kept.string() + ".quorvy-partial"));
    // Cancelling an id that was never used succeeds with null, so a caller need not know whether
    // the transfer is still there.
    EXPECT_EQ(ok_call("ftp_transfer_cancel", {{"transferId", "never"}}), Json(nullptr));
}

// The upload goes into a folder that does not exist and the download asks for an absent file. Both
// commands still start successfully, since these failures come up once the transfer talks to the
// server.
TEST_P(Transfers, AFailedTransferArrivesOnlyAsItsLastEvent) {
    make_base(GetParam());
    write_disk("keep.txt", "old");
    own();
    connected(GetParam());
    const fs::path source = local_dir() / "a.txt";
    std::ofstream(source) << "abc";
    ASSERT_EQ(ok_call("ftp_upload", {{"transferId", "f"}, {"localPath", source.string()},
                                     {"remotePath", remote("missing/a.txt")}}),
              Json(nullptr));
    Json done = last_event("f");
    // Only the beginning of the text is fixed, because the rest may differ between the servers
    // this test runs against.
    EXPECT_TRUE(done["error"].get<std::string>().starts_with("cannot ")) << done.dump();
    // One event in all: a transfer that fails before it moved data sends no progress event ahead
    // of its last one.
    EXPECT_EQ(progress_of("f").size(), 1u);

    const fs::path kept = local_dir() / "keep.txt";
    std::ofstream(kept) << "mine";
    ASSERT_TRUE(call("ftp_download", {{"transferId", "g"}, {"remotePath", remote("nothing-here")},
                                      {"localPath", kept.string()}})
                    .ok);
    done = last_event("g");
    // Here not even the beginning of the error is fixed, only that there is one. The local file
    // with the same name must keep its text, so the target may not be emptied before the server
    // has granted the read.
    EXPECT_FALSE(done["error"].is_null());
    EXPECT_EQ(read_file(kept), "mine");
}

// Follows a chunked upload through begin, chunks and finish, then a second one that is cancelled
// after its first chunk. Both write to the same target, so the second part can check that the
// first part's bytes are still there.
TEST_P(Transfers, ThreeChunksMakeOneFileAndOneLastEvent) {
    make_base(GetParam());
    write_disk("up.bin", "previous");
    own();
    connected(GetParam());
    // The total is 300017 bytes. Steps of 100006 start at 0, 100006 and 200012; the next would be
    // 300018, past the end. That gives three chunks of 100006, 100006 and 100005 bytes, the last
    // one cut short by `substr`.
    const std::string bytes = pattern(3 * 100000 + 17);
    ok_call("ftp_upload_begin", {{"transferId", "c-1"}, {"remotePath", remote("up.bin")}, {"size", bytes.size()}});
    for (std::size_t at = 0; at < bytes.size(); at += 100006)
        ok_call("ftp_upload_chunk",
                {{"transferId", "c-1"}, {"dataBase64", common::base64::encode(std::string_view(bytes).substr(at, 100006))}});
    EXPECT_EQ(read_file(disk_ / "up.bin"), "previous") << "the target changes only at finish";
    // Finish answers when the target has been replaced, unlike `ftp_upload`, which answers at the
    // start. The file is therefore read on the next line without waiting for the event.
    EXPECT_EQ(ok_call("ftp_upload_finish", {{"transferId", "c-1"}}), Json(nullptr));
    EXPECT_TRUE(read_file(disk_ / "up.bin") == bytes);
    EXPECT_TRUE(leftovers().empty());
    Json done = last_event("c-1");
    EXPECT_EQ(done["error"], nullptr) << done.dump();
    EXPECT_EQ(done["canceled"], false);
    std::size_t finals = 0;
    for (auto& e : progress_of("c-1")) finals += e["done"] == true;
    EXPECT_EQ(finals, 1u);
    // A finished upload is taken out of the table, so a second finish is refused and does not
    // touch the file again.
    EXPECT_EQ(error_of("ftp_upload_finish", {{"transferId", "c-1"}}), "unknown transfer: c-1");

    // Cancelled after a chunk: nothing arrives, the old file stays.
    ok_call("ftp_upload_begin", {{"transferId", "c-2"}, {"remotePath", remote("up.bin")}, {"size", 10}});
    // These are 5 of the 10 bytes announced at begin; the last event after the cancel shows both
    // numbers.
    ok_call("ftp_upload_chunk", {{"transferId", "c-2"}, {"dataBase64", common::base64::encode("12345")}});
    ok_call("ftp_transfer_cancel", {{"transferId", "c-2"}});
    done = last_event("c-2");
    EXPECT_EQ(done["canceled"], true);
    EXPECT_EQ(done["transferred"], 5);
    EXPECT_EQ(done["total"], 10);
    // Polled for up to 5 s because the last event may arrive before the partial file is removed.
    EXPECT_TRUE(wait_for([&] { return leftovers().empty(); }, 5s));
    EXPECT_TRUE(read_file(disk_ / "up.bin") == bytes);
    // The cancel has freed the id, and even an empty chunk does not bring the upload back.
    EXPECT_EQ(error_of("ftp_upload_chunk", {{"transferId", "c-2"}, {"dataBase64", ""}}), "unknown transfer: c-2");
}

// Checks the file mode on both upload paths, whole and in chunks. The two files get different
// modes, so an upload that gave its files one fixed mode would fail for at least one of them.
TEST_P(Transfers, RewritesKeepTheModeOfTheFileTheyReplace) {
    make_base(GetParam());
    write_disk("whole.txt", "old");
    write_disk("chunked.txt", "old");
    own();
    ::chmod((disk_ / "whole.txt").c_str(), 0600);
    ::chmod((disk_ / "chunked.txt").c_str(), 0640);
    connected(GetParam());
    const fs::path source = local_dir() / "new.txt";
    std::ofstream(source) << "new";

    ok_call("ftp_upload", {{"transferId", "w"}, {"localPath", source.string()}, {"remotePath", remote("whole.txt")}});
    EXPECT_EQ(last_event("w")["error"], nullptr);
    // The announced size matches the three bytes of "new", so this upload is complete when finish
    // is called.
    ok_call("ftp_upload_begin", {{"transferId", "c"}, {"remotePath", remote("chunked.txt")}, {"size", 3}});
    ok_call("ftp_upload_chunk", {{"transferId", "c"}, {"dataBase64", common::base64::encode("new")}});
    EXPECT_EQ(ok_call("ftp_upload_finish", {{"transferId", "c"}}), Json(nullptr));

    for (const auto& [name, mode] : {std::pair{"whole.txt", 0600u}, std::pair{"chunked.txt", 0640u}}) {
        EXPECT_EQ(read_file(disk_ / name), "new") << name;
        // The mask `perms::all` covers the setuid, setgid and sticky bits as well, so one of these
        // set by the rewrite would show up as a different number.
        EXPECT_EQ(static_cast<unsigned>(fs::status(disk_ / name).permissions() & fs::perms::all), mode) << name;
    }
    EXPECT_TRUE(leftovers().empty());
}

// Drives the transfers' clock by a test hook instead of waiting. The upload stays open after two
// of its four bytes, and the reaping is seen when the next chunk arrives.
TEST_P(Transfers, AStaleChunkedUploadIsReapedAndLeavesNothing) {
    make_base(GetParam());
    own();
    connected(GetParam());
    ok_call("ftp_upload_begin", {{"transferId", "old"}, {"remotePath", remote("old.bin")}, {"size", 4}});
    ok_call("ftp_upload_chunk", {{"transferId", "old"}, {"dataBase64", common::base64::encode("ab")}});
    // Where an FTP chunked upload is staged, with the transfer id in the name. Under SFTP this
    // file must not exist, while its folder does in both cases.
    const fs::path staging = *staging_folder() / "quorvy-ftp-upload-old.part";
    EXPECT_EQ(fs::exists(staging), !sftp());
    // The staged file holds the user's data on this machine, so just its owner may read and write
    // it, and the folder around it lets in nobody but the owner.
    if (!sftp()) EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(*staging_folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The first jump stays one second below the limit and the empty chunk after it restarts the
    // idle time. The second jump is counted from that chunk, so 301 s of idleness end the upload.
    // Without the restart the first jump alone would already count toward the limit.
    test_hooks::advance_transfer_clock(299s);
    ok_call("ftp_upload_chunk", {{"transferId", "old"}, {"dataBase64", ""}});  // not stale yet, and activity
    test_hooks::advance_transfer_clock(301s);
    // The chunk that finds the upload stale is itself answered as cancelled and clears the entry;
    // the next one finds no such id. The two different answers are checked in this order.
    EXPECT_EQ(error_of("ftp_upload_chunk", {{"transferId", "old"}, {"dataBase64", "YQ=="}}), "transfer canceled");
    EXPECT_EQ(error_of("ftp_upload_chunk", {{"transferId", "old"}, {"dataBase64", "YQ=="}}), "unknown transfer: old");
    EXPECT_FALSE(fs::exists(staging));
    // For SFTP this is the check that counts, as its partial file would lie on the server; for FTP
    // the staged file was checked above.
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(disk_ / "old.bin"));
    // A progress event may or may not have been sent before the reaping, so both an empty list and
    // one without a last event pass.
    EXPECT_TRUE(progress_of("old").empty() ||
                progress_of("old").back()["done"] == false) << "a reaped upload sends no last event";
}

// A download over a file with a second link goes over the file itself, in
// the recorded steps of the one writer of files written in place: both names
// hold the whole new text, and nothing of the write is left in the data folder.
TEST_P(Transfers, ADownloadOverALinkedFileGoesInPlaceWholeAndLeavesNoCopy) {
    make_base(GetParam());
    own();
    connected(GetParam());
    // The new content is 6 MiB and the old one 3 MiB, so the write both overwrites the old range
    // and extends the file.
    const std::string bytes = pattern(6 << 20);
    const fs::path source = local_dir() / "source.bin";
    std::ofstream(source, std::ios::binary) << bytes;
    ASSERT_EQ(ok_call("ftp_upload", {{"transferId", "up"}, {"localPath", source.string()}, {"remotePath", remote("big.bin")}}),
              Json(nullptr));
    ASSERT_EQ(last_event("up")["error"], nullptr);
    // The data folder's copies, as the program's start names them.
    const fs::path kept = home_.path() / "kept-copies";
    fs::create_directories(kept);
    // A process-wide setting, put back to an empty path at the end so that later tests in the same
    // process do not use this test's folder.
    fs_guard::set_kept_copies_folder(kept);
    const fs::path target = local_dir() / "linked.bin", twin = local_dir() / "twin.bin";
    std::ofstream(target, std::ios::binary) << std::string(3 << 20, 'o');
    // The second name is the probe. Had the download been renamed over the target, the twin would
    // keep the old bytes and the link count of the target would be 1.
    fs::create_hard_link(target, twin);
    ASSERT_EQ(ok_call("ftp_download", {{"transferId", "down"}, {"remotePath", remote("big.bin")},
                                       {"localPath", target.string()}, {"localDir", local_dir().string()}}),
              Json(nullptr));
    const Json done = last_event("down");
    EXPECT_EQ(done["error"], nullptr) << done.dump();
    EXPECT_EQ(fs::hard_link_count(target), 2u);
    EXPECT_TRUE(read_file(twin) == bytes);
    EXPECT_TRUE(fs::is_empty(kept)) << "the kept copy is left";
    fs_guard::set_kept_copies_folder({});
}

// A download over a file that another program locks never waits on it
// without end: it is refused with the holder named, or its cancel ends it at
// once; the file keeps its text either way.
TEST_P(Transfers, ADownloadOverALockedFileIsRefusedOrEndsAtItsCancel) {
    // The other two peers would repeat the same local write path; one peer for each protocol is
    // enough for the lock handling.
    if (GetParam() != Kind::Sftp && GetParam() != Kind::VsftpdPlain) GTEST_SKIP() << "one SFTP and one FTP peer";
    make_base(GetParam());
    own();
    connected(GetParam());
    const std::string bytes = pattern(4 << 20);
    const fs::path source = local_dir() / "source.bin";
    std::ofstream(source, std::ios::binary) << bytes;
    ASSERT_EQ(ok_call("ftp_upload", {{"transferId", "up"}, {"localPath", source.string()}, {"remotePath", remote("big.bin")}}),
              Json(nullptr));
    ASSERT_EQ(last_event("up")["error"], nullptr);
    const fs::path kept = home_.path() / "kept-copies";
    fs::create_directories(kept);
    fs_guard::set_kept_copies_folder(kept);
    // Kept as a string so the same bytes can be written for each lock kind and compared after it.
    const std::string old(3 << 20, 'o');
    for (const auto& kind : testing::kLockKinds) {
        SCOPED_TRACE(kind);
        // Each lock kind has its own pair of names, so a late write or a lock left by one round
        // cannot be taken for the next round's result.
        const fs::path target = local_dir() / ("locked-" + kind + ".bin"), twin = local_dir() / ("twin-" + kind + ".bin");
        std::ofstream(target, std::ios::binary) << old;
        fs::create_hard_link(target, twin);
        testing::LockHolder holder(target, kind);
        // Without the lock the download would simply succeed and the round would prove nothing, so
        // the test stops here.
        ASSERT_TRUE(holder.held());
        const std::string id = "locked-" + kind;
        // Measures the start command alone: it must not block on the lock, whether it refuses the
        // download or starts it.
        const auto asked = std::chrono::steady_clock::now();
        auto started = call("ftp_download", {{"transferId", id}, {"remotePath", remote("big.bin")},
                                             {"localPath", target.string()}, {"localDir", local_dir().string()}});
        EXPECT_LT(std::chrono::steady_clock::now() - asked, testing::scaled(5s));
        // Two outcomes are right. Where the lock is found at the start, the command is refused;
        // where it is met by the first write, the transfer runs and has to be ended by its cancel.
        if (!started.ok) {
            EXPECT_NE(started.value.dump().find("another program holds a lock on"), std::string::npos) << started.value.dump();
        } else {
            // Long enough for the copy to reach its first write, and the lock.
            std::this_thread::sleep_for(300ms);
            const auto cancelled = std::chrono::steady_clock::now();
            EXPECT_EQ(ok_call("ftp_transfer_cancel", {{"transferId", id}}), Json(nullptr));
            const Json done = last_event(id);
            EXPECT_LT(std::chrono::steady_clock::now() - cancelled, testing::scaled(1s)) << "the cancel waited on the lock";
            // The copy may fail on the lock by itself before the cancel reaches it, so its last
            // event may say either one.
            EXPECT_TRUE(done["canceled"] == true || done["error"].dump().find("another program holds a lock on") != std::string::npos)
                << done.dump();
        }
        // Releasing the lock and waiting gives a writer that was still blocked the chance to go
        // on. The old text read through the twin after that shows that the answered transfer left
        // no such writer behind.
        holder.release();
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(read_file(twin) == old) << "written after it answered";
    }
    fs_guard::set_kept_copies_folder({});
}

// A download over a linked file that the server refuses at its open (an FTP
// 550, an SFTP open that fails) wrote no step: it keeps no copy of the old
// text and writes nothing back, so the user's save made while the download
// waited for its connection (held here by an upload) stays whole.
TEST_P(Transfers, ADownloadRefusedAtItsOpenWritesNothingBackOverASaveMadeMeanwhile) {
    // Three things have to happen in order: an upload occupies the connection, a download of an
    // absent file is started and waits behind it, and the target is rewritten meanwhile. The last
    // two events are then awaited in the same order.
    make_base(GetParam());
    own();
    connected(GetParam());
    const fs::path kept = home_.path() / "kept-copies";
    fs::create_directories(kept);
    fs_guard::set_kept_copies_folder(kept);
    const fs::path target = local_dir() / "linked.txt", twin = local_dir() / "twin.txt";
    std::ofstream(target, std::ios::binary) << std::string(3 << 20, 'o');
    fs::create_hard_link(target, twin);
    const fs::path source = local_dir() / "busy.bin";
    // The size is what keeps the connection busy long enough for the save below to land before the
    // download gets its turn.
    std::ofstream(source, std::ios::binary) << pattern(48 << 20);
    ASSERT_EQ(ok_call("ftp_upload", {{"transferId", "busy"}, {"localPath", source.string()}, {"remotePath", remote("busy.bin")}}),
              Json(nullptr));
    ASSERT_EQ(ok_call("ftp_download", {{"transferId", "down"}, {"remotePath", remote("absent.txt")},
                                       {"localPath", target.string()}, {"localDir", local_dir().string()}}),
              Json(nullptr));
    const std::string saved = "the user's save while the download waited\n";
    {
        // Truncates and rewrites the file in place, so both names show the saved text. The stream
        // closes at the end of the block, which puts the text on disk before the next checks.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << saved;
    }
    EXPECT_TRUE(fs::is_empty(kept)) << "the old text was copied before a step went";
    EXPECT_EQ(last_event("busy")["error"], nullptr);
    const Json done = last_event("down");
    EXPECT_TRUE(done["error"].is_string()) << done.dump();
    // The old content was 3 MiB of one letter and the saved text is a single line. Writing back an
    // old copy, or a part of it, would change the file under both names.
    EXPECT_EQ(read_file(target), saved);
    EXPECT_EQ(read_file(twin), saved);
    EXPECT_TRUE(fs::is_empty(kept)) << "a copy is left";
    // The copy of the old text could also have been put beside the target, so the local folder is
    // searched for its suffix as well as the kept-copies folder.
    for (const auto& e : fs::directory_iterator(local_dir()))
        EXPECT_FALSE(e.path().string().ends_with(".kept-text")) << e.path();
    fs_guard::set_kept_copies_folder({});
}

// The four kinds make four runs of every `Transfers` test. The last argument names each run;
// GoogleTest accepts only letters, digits and underscores there and needs the names to differ.
INSTANTIATE_TEST_SUITE_P(Peers, Transfers,
                         ::testing::Values(Kind::VsftpdPlain, Kind::VsftpdTls, Kind::PureFtpd, Kind::Sftp),
                         [](const auto& info) { return kind_name(info.param); });

// SFTP past the handshake: OpenSSH's sftp-server behind a proxy that answers
// every read with at most 16 KiB, or with half of what it asked for
// (tests/peers/hostile_sftp.py), or that lists a folder without end. Downloads
// and text reads come whole, the endless folder is refused by its entries and
// a dripping one by its deadline;
// the rows are measured as the hostile table's.
class ShortReads : public Transfers {
protected:
    // Keeps one SSH server per proxy mode, started at the first request for that mode. The map is
    // static, so later tests asking for the same mode share the running server until the process
    // ends. Tests must therefore use connection ids and files of their own.
    static Sshd& short_peer(const std::string& mode) {
        static std::map<std::string, std::unique_ptr<Sshd>> peers;
        auto& p = peers[mode];
        // `peers[mode]` has just inserted an empty pointer for a new mode, and this is where it is
        // filled. The reference into the map stays valid, since a `std::map` does not move its
        // nodes.
        if (!p)
            p = std::make_unique<Sshd>(std::vector<std::string>{}, fs::path{},
                                       "/usr/bin/python3 " + proxy_script().string() + " " + mode + " --run=" + run_tag());
        return *p;
    }
    // This build's folder, which the check after the run looks for
    // (tests/peers/stand_ins_left.py), in bytes a command line keeps whole.
    static std::string run_tag() {
        // The tag becomes part of a command line split at spaces, so bytes other than letters,
        // digits and `/ . _ -` turn into an underscore: "/build/my tree" gives "/build/my_tree".
        // If the variable is not set, the tag is "none".
        const char* dir = std::getenv("QUORVY_BINARY_DIR");
        std::string tag = dir ? dir : "none";
        // The cast matters: `isalnum` is undefined for negative values, which a plain `char` above
        // 127 can have.
        for (char& c : tag)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '_' && c != '-') c = '_';
        return tag;
    }
    // The proxy runs as the session's user, so it runs from a copy that user
    // can read: the source tree may lie beneath a folder only root may enter.
    static const fs::path& proxy_script() {
        // A static local, so the copy is made once at the first call and removed by the destructor
        // when the process ends.
        static const struct Copy {
            fs::path dir, script;
            Copy() {
                // Has to be a writable array, because `mkdtemp` replaces the X's in place.
                char tmpl[] = "/tmp/quorvy-hostile-sftp-XXXXXX";
                dir = ::mkdtemp(tmpl);
                // `mkdtemp` creates the folder with mode 0700. Opening it to 0755 lets the
                // session's user enter it; the script itself needs just the read bit, as it is
                // passed to python3 as an argument.
                fs::permissions(dir, fs::perms(0755));
                script = dir / "hostile_sftp.py";
                fs::copy_file(fs::path(QUORVY_SOURCE_DIR) / "tests/peers/hostile_sftp.py", script);
                fs::permissions(script, fs::perms(0644));
            }
            ~Copy() {
                std::error_code ec;
                // The overload with an error code is used because an exception leaving a
                // destructor would end the process.
                fs::remove_all(dir, ec);
            }
        } copy;
        return copy.script;
    }
    // An agent's upload (the terminal's put-file) of `content` to `path` on an
    // SSH session of its own to the proxy of `mode`: its error, or "" once written.
    std::string agent_put(const std::string& mode, const std::string& path, const std::string& content) {
        // Each step that fails returns its own text at once, so a test row can compare the whole
        // answer. The session is built here by hand and has no connection id: what happens to it
        // does not change the connections made by `connect`.
        install_agent_replace();
        const std::uint16_t port = short_peer(mode).port();
        auto fd = ssh_term::connect_tcp("127.0.0.1", port);
        if (!fd) return fd.error();
        auto session = ssh_exec::Session::create(*fd);
        if (!session) return session.error();
        if (auto shaken = (*session)->handshake(15s); !shaken) return shaken.error();
        const std::string user = "quorvy-pw", password = "pw-secret";
        // The lengths are passed explicitly and the null at the end means that no callback for a
        // password change is given. libssh2 returns 0 on success.
        if (libssh2_userauth_password_ex((*session)->raw(), user.data(), static_cast<unsigned>(user.size()),
                                         password.data(), static_cast<unsigned>(password.size()), nullptr) != 0)
            return "ssh password auth failed";
        auto put = ssh_term::put_file_on_session(*app(), *session, {user, "127.0.0.1", port}, path, content, std::nullopt);
        return put ? std::string() : put.error();
    }
};

TEST_P(ShortReads, AServerThatAnswersEveryReadShortStillGivesTheWholeFile) {
    namespace qt = quorvy::testing;
    make_base(Kind::Sftp);
    // The odd size makes the file end inside a read. With answers of 16384 bytes, 6303801 bytes
    // are 384 full answers and one of 12345, so the short answer at the end of the file is tested
    // along with those in the middle.
    const std::string bytes = pattern((6 << 20) + 12345);
    write_disk("short.bin", bytes);
    // Each line carries the offset at which it starts, so a piece lost, repeated or swapped by a
    // short read changes the text. The loop stops after a whole line, a little past 300000 bytes.
    std::string text;
    while (text.size() < 300000) text += "line " + std::to_string(text.size()) + " of a text read short\n";
    write_disk("short.txt", text);
    own();
    int n = 0;
    for (const std::string mode : {"16k", "half"}) {
        // One string serves as connection id and as transfer id; the mode in it keeps the two
        // rounds apart.
        const std::string id = "s" + mode;
        Json args = connect_args(Kind::Sftp, id);
        // The arguments are those of a normal SFTP connection with the port swapped for the
        // proxy's, so client and login are the same and just the server's answers differ.
        args["port"] = short_peer(mode).port();
        ASSERT_TRUE(connect(args).ok) << mode;
        const fs::path target = local_dir() / ("short-" + mode + ".bin");
        const std::string row = "sftp: every read answered short (" + mode + ")";
        auto got = qt::run_row(row, 120s, [&]() -> std::string {
            auto started = call("ftp_download", {{"connId", id}, {"transferId", id}, {"remotePath", remote("short.bin")},
                                                 {"localPath", target.string()}});
            if (!started.ok) return started.value.dump();
            // Waits less than the 120 s given to the row, so a missing event is reported as such
            // before the row's own limit is reached.
            Json done = last_event(id, 1, 110s);
            return done["error"].is_null() ? std::string() : done["error"].dump();
        });
        qt::expect_row(row, got, "", 60s);
        EXPECT_TRUE(read_file(target) == bytes) << mode;
        // The text read is another command than the download, so it is checked for short answers
        // separately.
        auto read = call("ftp_read_text", {{"connId", id}, {"path", remote("short.txt")}});
        ASSERT_TRUE(read.ok) << read.value.dump();
        EXPECT_TRUE(read.value["content"] == text) << mode;
        ++n;
    }
    EXPECT_EQ(n, 2);
}

// A server that announces another protocol version than 3 is spoken to in
// version 3 as before: a listing and a download come whole.
TEST_P(ShortReads, AnyAnnouncedVersionIsSpokenToInVersionThree) {
    make_base(Kind::Sftp);
    const std::string bytes = pattern((1 << 20) + 777);
    write_disk("versioned.bin", bytes);
    own();
    for (const std::string version : {"0", "2", "4", "6"}) {
        const std::string id = "v" + version;
        Json args = connect_args(Kind::Sftp, id);
        // The version is part of the mode, so each one gets a server of its own.
        args["port"] = short_peer("version-" + version).port();
        auto connected = connect(args);
        ASSERT_TRUE(connected.ok) << version << ": " << connected.value.dump();
        auto listed = call("ftp_list_dir", {{"connId", id}, {"path", remote_}});
        ASSERT_TRUE(listed.ok) << version << ": " << listed.value.dump();
        // The listing proves that folder answers are still understood, the download after it that
        // file data is; both go over the same connection.
        EXPECT_NE(listed.value.dump().find("versioned.bin"), std::string::npos) << version;
        const fs::path target = local_dir() / (id + ".bin");
        ASSERT_TRUE(call("ftp_download", {{"connId", id}, {"transferId", id}, {"remotePath", remote("versioned.bin")},
                                          {"localPath", target.string()}})
                        .ok);
        Json done = last_event(id);
        EXPECT_EQ(done["error"], nullptr) << version << ": " << done.dump();
        EXPECT_TRUE(read_file(target) == bytes) << version;
    }
}

TEST_P(ShortReads, AFolderWithoutEndIsRefusedByItsEntries) {
    namespace qt = quorvy::testing;
    make_base(Kind::Sftp);
    own();
    Json args = connect_args(Kind::Sftp, "endless");
    args["port"] = short_peer("endless").port();
    ASSERT_TRUE(connect(args).ok);
    auto got = qt::run_row("sftp: a folder read without end", 120s, [&] {
        auto listed = call("ftp_list_dir", {{"connId", "endless"}, {"path", remote_}});
        // A listing that wrongly succeeds yields "listed", which differs from the expected error
        // and fails the row with a readable text.
        return listed.ok ? std::string("listed") : listed.value.get<std::string>();
    });
    qt::expect_row("sftp: a folder read without end", got,
                   "list " + remote_ + " failed: the folder holds more than 100000 entries", 60s);
}

// A folder read ends on silence, not on its length: one the server stops
// answering is cut once nothing came for the folder-read limit (the
// transfers' clock is moved past it while it waits), and one that arrives
// steadily over more than that limit comes whole.
TEST_P(ShortReads, AFolderReadEndsOnSilenceNotOnItsLength) {
    namespace qt = quorvy::testing;
    make_base(Kind::Sftp);
    own();
    // Lists while the transfers' clock moves on by `step` every 250 ms.
    auto listing = [&](const std::string& id, std::chrono::seconds step) {
        // The call runs on another thread because it blocks until the listing ends, while this
        // thread has to keep moving the clock.
        auto listed = std::async(std::launch::async, [&] { return call("ftp_list_dir", {{"connId", id}, {"path", remote_}}); });
        // At most 400 waits of 250 ms, about 100 s of real time, which stays below the row's 120
        // s. The loop ends early once the listing has answered.
        for (int i = 0; i < 400 && listed.wait_for(250ms) != std::future_status::ready; ++i)
            test_hooks::advance_transfer_clock(step);
        if (listed.wait_for(0s) != std::future_status::ready) return std::string("still listing");
        auto r = listed.get();
        // The number of entries is part of the answer, so a listing that came back cut short is
        // told apart from a whole one.
        return r.ok ? "listed " + std::to_string(r.value.size()) : r.value.get<std::string>();
    };
    // With a step of 121 s one tick is already past the 120 s limit, so the silent folder is cut.
    // With 10 s per tick the steady folder passes 120 s in total after 13 ticks, but it would need
    // 12 ticks, 3 s of real time, without a single answer to be cut.
    const struct {
        std::string mode, name;
        std::chrono::seconds step;
        std::string answer;
    } rows[] = {
        {"silent", "sftp: a folder read never answered", 121s,
         "list " + remote_ + " failed: the server sent nothing of the folder for 120 s"},
        {"steady", "sftp: a steady 40,000-entry folder over more than the limit", 10s, "listed 40000"},
    };
    for (const auto& row : rows) {
        Json args = connect_args(Kind::Sftp, row.mode);
        args["port"] = short_peer(row.mode).port();
        ASSERT_TRUE(connect(args).ok) << row.mode;
        auto got = qt::run_row(row.name, 120s, [&] { return listing(row.mode, row.step); });
        qt::expect_row(row.name, got, row.answer, 60s);
    }
}

// Answers the client never asked for, and entries that are skipped, count
// toward their bounds: a folder of endless "." entries is refused by its
// entries; status answers to requests never made, or a packet past the
// protocol's size, end a folder read, a download, a rename, a stat, an
// in-place save, an editor's write-back and a chunked upload's finish at
// once, and a finish the server never answers ends at its cancel. Each row
// then makes a folder: the connection answers it, or says at once why it
// can no longer.
TEST_P(ShortReads, AnswersNeverAskedAndSkippedEntriesCountTowardTheirBounds) {
    namespace qt = quorvy::testing;
    make_base(Kind::Sftp);
    write_disk("file.bin", pattern(1 << 20));
    write_disk("over.txt", "the old text\n");
    write_disk("agent.txt", "the agent's old text\n");
    own();
    const std::string stray = "the server sent more than 1024 answers to requests never made";
    const std::string gone = "the connection is no longer usable: ";
    const fs::path target = local_dir() / "stray.bin";
    // Makes one comparable string of an answer: the given word on success, the bare text if the
    // error is a string, and its JSON form otherwise.
    auto error_or = [](const Answer& r, const std::string& ok) {
        return r.ok ? ok : r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    };
    auto list = [&](const std::string& id) {
        return error_or(call("ftp_list_dir", {{"connId", id}, {"path", remote_}}), "listed");
    };
    // A chunked upload whose finish meets the server's answer to its close;
    // with a cancel, the transfer is cancelled a second into the finish.
    auto finish = [&](const std::string& id, bool cancel) {
        // The announced size of 65536 bytes is sent in one chunk, so the upload is complete and
        // finish has nothing left to wait for but the server's answers.
        auto begun = call("ftp_upload_begin", {{"connId", id}, {"transferId", id}, {"remotePath", remote("chunked.bin")},
                                               {"size", 1 << 16}});
        if (!begun.ok) return begun.value.dump();
        auto chunk = call("ftp_upload_chunk", {{"transferId", id}, {"dataBase64", common::base64::encode(pattern(1 << 16))}});
        if (!chunk.ok) return chunk.value.dump();
        // Finish blocks until the server answers, so it runs on another thread and this one stays
        // free to send the cancel.
        auto finished = std::async(std::launch::async, [&] { return call("ftp_upload_finish", {{"transferId", id}}); });
        // Without `cancel` the wait is skipped. With it, a finish that ends by itself within the
        // second is not cancelled, and its own answer is returned.
        if (cancel && finished.wait_for(1s) != std::future_status::ready)
            if (auto c = call("ftp_transfer_cancel", {{"transferId", id}}); !c.ok) return c.value.dump();
        return error_or(finished.get(), "finished");
    };
    // An editor that appends a line a moment after it starts; the write-back's end as the sync says it.
    auto edit = [&](const std::string& id) -> std::string {
        // The script returns at once and leaves the append to a background process with its output
        // sent to /dev/null. The change thus happens after the editor was started and seems to
        // have ended, and has to be noticed for a write-back to follow.
        const fs::path script = home_.path() / "appending-editor.sh";
        std::ofstream(script) << "#!/bin/sh\n(sleep 1; printf 'more\\n' >> \"$1\") >/dev/null 2>&1 &\n";
        fs::permissions(script, fs::perms(0755));
        auto store_file = external_editors::store_path(*app());
        if (!store_file) return store_file.error();
        auto store = external_editors::load_from(*store_file);
        // The token in the argument list is the place of the edited file, which the script then
        // receives as `$1`. The entry is added to the loaded store and saved, so the editors
        // already there are kept.
        store.editors.push_back({"appending", "Appending", script.string(), {std::string(external_editors::kFileToken)}});
        if (!external_editors::save_to(*store_file, store)) return "editor not saved";
        auto opened = call("ftp_external_open", {{"connId", id}, {"remotePath", remote("over.txt")}, {"editorId", "appending"}});
        if (!opened.ok) return opened.value.dump();
        // Only an event of this open with an error text ends the wait. If none comes within 60 s
        // the value stays null and the answer becomes "no failed sync", which matches no row.
        Json failed;
        wait_for(
            [&] {
                for (auto& e : events_named("ftp-external-sync"))
                    if (e["id"] == opened.value["id"] && e["error"].is_string()) failed = e;
                return !failed.is_null();
            },
            60s);
        return failed.is_null() ? std::string("no failed sync") : failed["error"].get<std::string>();
    };
    // Each row names the proxy's mode, the operation to run, the exact answer and the time it may
    // take. `after` is the reason the connection should give when used again; an empty one means
    // that the connection must still work.
    const struct {
        std::string mode, name;
        std::function<std::string(const std::string& id)> call;
        std::string answer, after;
        std::chrono::seconds within;
    } rows[] = {
        {"dots", "sftp: a folder of endless \".\" entries", list,
         "list " + remote_ + " failed: the folder holds more than 100000 entries", "", 30s},
        {"stray", "sftp: a folder read answered by answers never asked", list, "list " + remote_ + " failed: " + stray,
         stray, 30s},
        {"stray", "sftp: a download answered by answers never asked",
         [&](const std::string& id) {
             auto started = call("ftp_download", {{"connId", id}, {"transferId", id}, {"remotePath", remote("file.bin")},
                                                  {"localPath", target.string()}});
             // A refused start is returned as the row's answer, so that it shows up in the
             // comparison instead of as a wait for an event that will not come.
             if (!started.ok) return started.value.dump();
             Json done = last_event(id, 1, 110s);
             return done["error"].is_null() ? std::string() : done["error"].get<std::string>();
         },
         "read failed: " + stray, stray, 30s},
        {"stray-meta", "sftp: a rename answered by answers never asked",
         [&](const std::string& id) {
             return error_or(call("ftp_rename", {{"connId", id}, {"from", remote("file.bin")}, {"to", remote("moved.bin")}}),
                             "renamed");
         },
         "rename " + remote("file.bin") + " -> " + remote("moved.bin") + " failed: " + stray, stray, 10s},
        {"stray-meta", "sftp: a stat answered by answers never asked",
         [&](const std::string& id) {
             // The text read asks for the file's stat first, which is why the expected error
             // speaks of the stat and not of a read.
             return error_or(call("ftp_read_text", {{"connId", id}, {"path", remote("over.txt")}}), "read");
         },
         "stat " + remote("over.txt") + " failed: " + stray, stray, 10s},
        {"stray-over", "sftp: an in-place save answered by answers never asked",
         [&](const std::string& id) {
             return error_or(call("ftp_write_text", {{"connId", id}, {"path", remote("over.txt")}, {"content", "new\n"}}),
                             "saved");
         },
         "write " + remote("over.txt") + " failed: " + stray, stray, 10s},
        {"stray-write", "sftp: an editor's write-back answered by answers never asked", edit,
         "write " + remote("over.txt") + " failed: " + stray + "; the file on the server was left as it was", stray, 30s},
        {"stray-close", "sftp: a chunked upload's finish answered by answers never asked",
         [&](const std::string& id) { return finish(id, false); }, "write failed: " + stray, stray, 10s},
        {"big-close", "sftp: a chunked upload's finish answered by a packet of 1 GiB",
         [&](const std::string& id) { return finish(id, false); },
         "write failed: the server sent an SFTP packet of 1073741824 bytes",
         "the server sent an SFTP packet of 1073741824 bytes", 10s},
        {"silent-close", "sftp: a chunked upload's finish never answered, then cancelled",
         [&](const std::string& id) { return finish(id, true); }, "write failed: canceled", "", 4s},
        // The agent's upload goes on a session of its own: the row's connection stays usable.
        {"stray-meta", "sftp: an agent's upload whose stat is answered by answers never asked",
         [&](const std::string&) { return agent_put("stray-meta", remote("agent.txt"), "new\n"); },
         "write " + remote("agent.txt") + " failed: " + stray, "", 10s},
        {"stray-write", "sftp: an agent's upload answered by answers never asked",
         [&](const std::string&) { return agent_put("stray-write", remote("agent.txt"), pattern(200000)); },
         "write " + remote("agent.txt") + " failed: " + stray, "", 10s},
        {"big-close", "sftp: an agent's upload whose close is answered by a packet of 1 GiB",
         [&](const std::string&) { return agent_put("big-close", remote("agent.txt"), "new\n"); },
         "write " + remote("agent.txt") + " failed: the server sent an SFTP packet of 1073741824 bytes", "", 10s},
    };
    int n = 0;
    for (const auto& row : rows) {
        // Several rows share a mode and so a server; the counter keeps their connection and
        // transfer ids apart. It is raised here, so the first row is "dots0" and its folder below
        // is "after-1".
        const std::string id = row.mode + std::to_string(n++);
        Json args = connect_args(Kind::Sftp, id);
        args["port"] = short_peer(row.mode).port();
        ASSERT_TRUE(connect(args).ok) << row.mode;
        auto got = qt::run_row(row.name, 120s, [&] { return row.call(id); });
        qt::expect_row(row.name, got, row.answer, row.within);
        const std::string folder = remote("after-" + std::to_string(n));
        // The second use of the same connection. After a broken exchange it must not hang: it
        // either makes the folder or says within 5 s why the connection cannot be used, as the
        // row's `after` tells.
        auto after = qt::run_row(row.name + ", then a new folder", 120s, [&] {
            return error_or(call("ftp_mkdir", {{"connId", id}, {"path", folder}}), "");
        });
        qt::expect_row(row.name + ", then a new folder", after,
                       row.after.empty() ? "" : "mkdir " + folder + " failed: " + gone + row.after, 5s);
    }
    // Checked after all rows, since the three uploads by the agent aim at this one file and each
    // of them fails at a different point.
    EXPECT_EQ(read_file(disk_ / "agent.txt"), "the agent's old text\n") << "the agent's failed uploads left the file";
}

// A server that holds the client with bytes never asked for, or with
// silence, cannot hold it past its bounds: an upload answered by answers to
// requests never made fails at once, one never answered ends at its cancel,
// and a VERSION announcing 1 GiB ends the connect.
TEST_P(ShortReads, AFloodedUploadEndsAtItsCancelAndAnEndlessVersionAtTheConnectsDeadline) {
    namespace qt = quorvy::testing;
    make_base(Kind::Sftp);
    own();
    const fs::path source = local_dir() / "flooded.bin";
    std::ofstream(source, std::ios::binary) << pattern(4 << 20);
    // The two rows differ in how the upload ends: one has to fail by itself from the flood of
    // answers, the other gets nothing and is ended by a cancel.
    const struct {
        std::string mode, name;
        bool cancel;
        std::string answer;
    } rows[] = {
        {"stray-write", "sftp: an upload answered by answers never asked", false,
         "write failed: the server sent more than 1024 answers to requests never made"},
        {"silent-write", "sftp: an upload never answered, then cancelled", true, "canceled"},
    };
    for (const auto& row : rows) {
        Json args = connect_args(Kind::Sftp, row.mode);
        args["port"] = short_peer(row.mode).port();
        ASSERT_TRUE(connect(args).ok) << row.mode;
        auto got = qt::run_row(row.name, 120s, [&]() -> std::string {
            auto started = call("ftp_upload", {{"connId", row.mode}, {"transferId", row.mode},
                                               {"localPath", source.string()}, {"remotePath", remote("up.bin")}});
            if (!started.ok) return started.value.dump();
            if (row.cancel) {
                std::this_thread::sleep_for(1s);  // the writes are out, unanswered
                if (auto c = call("ftp_transfer_cancel", {{"transferId", row.mode}}); !c.ok) return c.value.dump();
            }
            Json done = last_event(row.mode, 1, 60s);
            // Looked at first because a cancelled transfer has a null error; without this the row
            // would return the whole event as text.
            if (done["canceled"] == true) return std::string("canceled");
            return done["error"].is_string() ? done["error"].get<std::string>() : done.dump();
        });
        qt::expect_row(row.name, got, row.answer, 15s);
    }

    // A VERSION past the packet bound is refused at its header, whether it
    // floods or stops after 64 KiB; one within the bound that stops midway
    // ends at the start's 15 s. No core is busy meanwhile: the process's CPU
    // time over the wait stays a small part of it.
    const std::string huge = "sftp channel open failed: the server sent an SFTP packet of 1073741824 bytes";
    // Each mode is expected to fail during connect. The two oversized packets have 5 s, as they
    // are refused by the length in the header; the third is within the size limit, so it runs into
    // the 15 s start limit and is given 20 s.
    const struct {
        std::string mode, name, answer;
        std::chrono::seconds within;
    } versions[] = {
        {"bigversion", "sftp: a VERSION of 1 GiB", huge, 5s},
        {"bigversion-stall", "sftp: a VERSION of 1 GiB, 64 KiB of it, then nothing", huge, 5s},
        {"slow-version", "sftp: a VERSION of 128 KiB, 64 KiB of it, then nothing",
         "sftp channel open failed: the server sent no SFTP VERSION within 15 s", 20s},
    };
    // Sums user and system time of this process over all its threads. The SSH servers and proxies
    // are processes of their own and do not count.
    auto cpu = [] {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        return std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
               std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
    };
    for (const auto& row : versions) {
        Json version = connect_args(Kind::Sftp, row.mode);
        version["port"] = short_peer(row.mode).port();
        const auto cpu_before = cpu();
        auto connected = qt::run_row(row.name, 120s, [&] {
            auto r = connect(version);
            return r.ok ? std::string("connected") : r.value.get<std::string>();
        });
        const auto cpu_used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - cpu_before);
        qt::expect_row(row.name, connected, row.answer, row.within);
        // Just a long wait can show a busy loop, so short rows are skipped. A wait of 15 s allows
        // up to 3 s of CPU time; a thread spinning throughout would use about 15 s.
        if (connected.took > 5s) {
            EXPECT_LT(cpu_used, connected.took / 5) << row.name << ": " << cpu_used.count() << " ms of CPU over "
                                                    << connected.took.count() << " ms";
        }
    }
    // The agent's upload opens SFTP on its own session instead of through `connect`, so it has to
    // meet the oversized packet separately, and its error starts with other words than the
    // connect's.
    const std::string agent_row = "sftp: an agent's upload meeting a VERSION of 1 GiB";
    auto put = qt::run_row(agent_row, 120s, [&] { return agent_put("bigversion", remote("agent.txt"), "new\n"); });
    qt::expect_row(agent_row, put, "sftp open failed: *", 20s);
}

// A download the server stops answering midway (its reads and the close of
// its handle alike) ends at its cancel at once, and without a cancel at its
// stall limit (the transfers' clock moved past it once the reads stalled):
// the handle's close is sent, never waited for. The connection then still
// makes a folder.
TEST_P(ShortReads, AStalledDownloadEndsAtItsCancelAndAtItsStallLimit) {
    namespace qt = quorvy::testing;
    make_base(Kind::Sftp);
    // Far larger than the 2 MiB that arrive before the stall, so the download cannot complete in
    // either row.
    write_disk("stalled.bin", pattern(8 << 20));
    own();
    const struct {
        std::string name;
        bool cancel;
        std::string answer;
    } rows[] = {
        {"sftp: a stalled download, cancelled", true, "canceled"},
        {"sftp: a stalled download at its stall limit", false, stall_error()},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string id = "stall" + std::to_string(n++);
        Json args = connect_args(Kind::Sftp, id);
        args["port"] = short_peer("stall-read").port();
        ASSERT_TRUE(connect(args).ok) << row.name;
        const fs::path target = local_dir() / (id + ".bin");
        auto started = call("ftp_download", {{"connId", id}, {"transferId", id}, {"remotePath", remote("stalled.bin")},
                                             {"localPath", target.string()}});
        ASSERT_TRUE(started.ok) << started.value.dump();
        // The first 32 reads come, then nothing.
        std::this_thread::sleep_for(3s);
        auto got = qt::run_row(row.name, 120s, [&]() -> std::string {
            if (row.cancel) {
                if (auto c = call("ftp_transfer_cancel", {{"transferId", id}}); !c.ok) return c.value.dump();
            } else {
                // One second past the limit. Moving the clock takes the place of waiting, so this
                // row can be held to the same 5 s as the cancelled one.
                test_hooks::advance_transfer_clock(kStallLimit + 1s);
            }
            Json done = last_event(id, 1, 100s);
            // The byte count is added to the answer so that the row also proves where the stall
            // happened: 32 reads of 65536 bytes are 2097152. A download ended before or after that
            // point would not match.
            const std::string after = " after " + done["transferred"].dump() + " bytes";
            if (done["canceled"] == true) return "canceled" + after;
            return done["error"].is_string() ? done["error"].get<std::string>() + after : done.dump();
        });
        qt::expect_row(row.name, got, row.answer + " after 2097152 bytes", 5s);
        // The target did not exist before, so a download that was cut off must not leave a file
        // under its final name.
        EXPECT_FALSE(fs::exists(target)) << row.name;
        // Uses the connection of the stalled download again: the unanswered close of the file
        // handle must not block the next operation.
        auto made = call("ftp_mkdir", {{"connId", id}, {"path", remote("after-" + id)}});
        EXPECT_TRUE(made.ok) << row.name << ": " << made.value.dump();
    }
}

// A folder past the listing's cap is refused as a listing but deleted whole:
// the delete reads and removes its entries in batches.
TEST_P(ShortReads, AFolderOfAnySizeIsDeleted) {
    namespace qt = quorvy::testing;
    make_base(Kind::Sftp);
    // With the subfolder the listing has 100001 entries, one more than the cap. The file inside
    // `inner` makes the delete go down a level, as a folder that is not empty cannot be removed.
    fs::create_directories(disk_ / "big" / "inner");
    // Each temporary stream creates an empty file and closes it at once, so the loop holds one
    // file open at a time.
    for (int i = 0; i < 100000; ++i) std::ofstream(disk_ / "big" / ("f" + std::to_string(i)));
    std::ofstream(disk_ / "big" / "inner" / "last");
    own();
    // Connects to the ordinary SFTP peer instead of a proxy, because here it is the folder's size
    // that is tested and not the server's behaviour.
    connected(Kind::Sftp, "big");
    auto listed = call("ftp_list_dir", {{"connId", "big"}, {"path", remote("big")}});
    EXPECT_EQ(listed.value, Json("list " + remote("big") + " failed: the folder holds more than 100000 entries"));
    const std::string row = "sftp: delete of a folder of 100,001 entries";
    // The row's limit of 300 s is above the 240 s it is judged by, so a slow delete can still
    // finish and be reported with its result.
    auto got = qt::run_row(row, 300s, [&] {
        auto r = call("ftp_delete", {{"connId", "big"}, {"path", remote("big")}, {"isDir", true}});
        return r.ok ? std::string() : r.value.dump();
    });
    qt::expect_row(row, got, "", 240s);
    EXPECT_FALSE(fs::exists(disk_ / "big"));
}

// The tests of `Transfers` are not run again for this class: GoogleTest binds a `TEST_P` to the
// suite it names. The single value is there because the inherited fixture takes a parameter.
INSTANTIATE_TEST_SUITE_P(Sftp, ShortReads, ::testing::Values(Kind::Sftp),
                         [](const auto& info) { return kind_name(info.param); });

// Not parameterized: each test below picks the one peer it needs.
class TransferRefusals : public Remote {};

TEST_F(TransferRefusals, BadInputIsRefusedBeforeAnythingIsRegistered) {
    make_base(Kind::PureFtpd);
    own();
    connected(Kind::PureFtpd);
    // `beside` is a neighbour of the chosen folder `dl`. Paths into it are valid and writable, so
    // a refusal can only come from the check against the chosen folder.
    const fs::path local = home_.path() / "dl";
    fs::create_directories(local / "in");
    fs::create_directories(home_.path() / "beside");
    const fs::path own_file = app()->paths().app_data / "state.json";
    fs::create_directories(own_file.parent_path());
    std::ofstream(own_file) << "{}";
    // One byte over the limit and exactly at it, which tests both sides of the boundary.
    const std::string big(kChunkLimit + 1, 'x');
    const std::string exact(kChunkLimit, 'x');
    const std::string app_owned = "app_owned: Quorvy's own data files cannot be opened or edited from here";

    // This upload stays open during all the cases: it provides the active id for one of them and
    // the target for the chunks that are too large or malformed.
    ok_call("ftp_upload_begin", {{"transferId", "ok"}, {"remotePath", remote("x.bin")}, {"size", 1}});
    // Each case is one command with its full error text. The order of checks is tested too: an
    // upload of the program's own file over the unknown connection "nope" is answered with the
    // file's refusal, so the local path is judged before the connection is looked up.
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    } cases[] = {
        {"ftp_upload_begin", {{"transferId", "a/b"}, {"remotePath", remote("x")}, {"size", 1}}, "invalid transfer id"},
        {"ftp_upload_begin", {{"transferId", "a.b"}, {"remotePath", remote("x")}, {"size", 1}}, "invalid transfer id"},
        {"ftp_upload_begin", {{"transferId", ""}, {"remotePath", remote("x")}, {"size", 1}}, "invalid transfer id"},
        {"ftp_upload_begin", {{"transferId", "ok"}, {"remotePath", remote("x")}, {"size", 1}},
         "transfer id already active: ok"},
        {"ftp_upload_begin", {{"connId", "nope"}, {"transferId", "n"}, {"remotePath", "x"}, {"size", 1}},
         "not connected: nope"},
        {"ftp_upload_chunk", {{"transferId", "ok"}, {"dataBase64", common::base64::encode(big)}},
         "chunk too large: 4194305 bytes (max 4194304)"},
        {"ftp_upload_chunk", {{"transferId", "zz"}, {"dataBase64", ""}}, "unknown transfer: zz"},
        {"ftp_download", {{"transferId", "d"}, {"remotePath", "x"}, {"localPath", (local / "../x").string()}},
         "download path must not contain \"..\""},
        {"ftp_download",
         {{"transferId", "d"}, {"remotePath", "x"}, {"localPath", (home_.path() / "beside/f").string()},
          {"localDir", local.string()}},
         "download destination " + (home_.path() / "beside/f").string() + " is outside the selected local folder"},
        {"ftp_download", {{"transferId", "d"}, {"remotePath", "x"}, {"localPath", (local / "f").string()},
                          {"localDir", (local / "gone").string()}},
         "cannot resolve download directory " + (local / "gone").string() + ": No such file or directory"},
        {"ftp_download", {{"transferId", "d"}, {"remotePath", "x"}, {"localPath", own_file.string()}}, app_owned},
        {"ftp_upload", {{"transferId", "u"}, {"localPath", own_file.string()}, {"remotePath", "x"}}, app_owned},
        {"ftp_upload", {{"connId", "nope"}, {"transferId", "u"}, {"localPath", own_file.string()}, {"remotePath", "x"}},
         app_owned},
        {"ftp_upload", {{"transferId", "u"}, {"localPath", (local / "none").string()}, {"remotePath", "x"}},
         "cannot resolve " + (local / "none").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(error_of("ftp_connect_vault", {{"connId", "team:only-one-part"}}), "team vault: malformed item id");
    // The padding is incomplete, so the decoder refuses the chunk. Only the start of the message
    // is compared, as the rest comes from the decoder.
    EXPECT_TRUE(error_of("ftp_upload_chunk", {{"transferId", "ok"}, {"dataBase64", "YQ="}})
                    .starts_with("chunk base64 invalid: "));
    // A refusal that registered its id first would leave it active and block the next transfer
    // under that name.
    for (const char* id : {"a/b", "d", "u", "n"}) EXPECT_FALSE(transfer_active(id)) << id;
    // The refused chunks left the upload as it was; exactly 4 MiB is taken.
    ok_call("ftp_upload_chunk", {{"transferId", "ok"}, {"dataBase64", common::base64::encode(exact)}});
    ok_call("ftp_upload_finish", {{"transferId", "ok"}});
    // The size on disk is exactly the one good chunk of 4194304 bytes, so nothing of the refused
    // chunks was stored before they were turned down.
    EXPECT_EQ(fs::file_size(disk_ / "x.bin"), kChunkLimit);

    // A symbolic link inside the chosen folder that leads out of it is outside.
    fs::create_symlink(home_.path() / "beside", local / "out");
    // As text, this path lies inside the chosen folder; it turns out to be outside once the link
    // is resolved. The message still shows the path as the user gave it.
    EXPECT_EQ(error_of("ftp_download", {{"transferId", "d"}, {"remotePath", "x"},
                                        {"localPath", (local / "out/f").string()}, {"localDir", local.string()}}),
              "download destination " + (local / "out/f").string() + " is outside the selected local folder");
}

// Disconnects while a chunked upload has all its bytes but was not finished. Over FTP these bytes
// lie in a local staging file, so the cleanup can be seen without asking the server.
TEST_F(TransferRefusals, DisconnectSweepsStagedUploadsButNotRunningCopies) {
    make_base(Kind::PureFtpd);
    own();
    connected(Kind::PureFtpd);
    ok_call("ftp_upload_begin", {{"transferId", "s"}, {"remotePath", remote("s.bin")}, {"size", 3}});
    ok_call("ftp_upload_chunk", {{"transferId", "s"}, {"dataBase64", common::base64::encode("abc")}});
    ok_call("ftp_disconnect", {});
    EXPECT_EQ(error_of("ftp_upload_finish", {{"transferId", "s"}}), "unknown transfer: s");
    // Checked without polling: the staged file has to be gone by the time the disconnect answers.
    EXPECT_FALSE(fs::exists(*staging_folder() / "quorvy-ftp-upload-s.part"));
    for (auto& e : events_named("ftp:transfer_progress")) EXPECT_NE(e["done"], true) << "a swept upload sends nothing";
}

TEST_F(TransferRefusals, DisconnectNeverWaitsForABusySessionAndCleansUpAfterIt) {
    make_base(Kind::Sftp);
    own();
    connected(Kind::Sftp);
    ok_call("ftp_upload_begin", {{"transferId", "b"}, {"remotePath", remote("b.bin")}, {"size", 6}});
    ok_call("ftp_upload_chunk", {{"transferId", "b"}, {"dataBase64", common::base64::encode("abc")}});
    // Over SFTP the chunks go straight to a partial file on the server, so removing it needs the
    // session. That is what sets this test apart from the one before.
    const fs::path partial = disk_ / ("b.bin" + std::string(kPartialSuffix));
    ASSERT_TRUE(fs::exists(partial));

    auto entry = get_session("c1");
    ASSERT_TRUE(entry.has_value());
    // Holding the session's lock here makes every operation that needs the session wait, for as
    // long as the test wants.
    auto held = lock_session(*entry);  // as a long operation would
    ASSERT_TRUE(held.has_value());
    // Runs on another thread, since a disconnect that waited for the lock would block this one,
    // which holds it.
    auto disconnected = std::async(std::launch::async, [&] { return call("ftp_disconnect", {}); });
    // Must stay an `EXPECT`. If the test returned here, `disconnected` would be destroyed before
    // `held`, and the destructor of a future from `std::async` waits for its call: a disconnect
    // stuck on the lock would then hang the test for good.
    EXPECT_EQ(disconnected.wait_for(30s), std::future_status::ready) << "disconnect waited for the session";
    // The upload and the connection are out of their tables while the session is still held; the
    // cleanup on the server is the part that is put off.
    EXPECT_EQ(error_of("ftp_upload_chunk", {{"transferId", "b"}, {"dataBase64", ""}}), "unknown transfer: b");
    EXPECT_EQ(error_of("ftp_list_dir", {{"path", remote_}}), "not connected: c1");
    EXPECT_TRUE(fs::exists(partial)) << "the partial file goes once the session is free";

    // Assigning an error to the expected value destroys the lock inside it, which frees the
    // session without ending the scope.
    held = std::unexpected(std::string("released"));
    // Polled, because the removal is done after the release and not by the disconnect call, which
    // has answered already.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(partial); }, 30s));
    EXPECT_TRUE(disconnected.get().ok);
}

}  // namespace
}  // namespace quorvy::ftp::test

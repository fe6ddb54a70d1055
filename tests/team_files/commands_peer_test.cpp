// The team-file commands through the real dispatcher of the headless shell,
// against the stand-in team storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "fs_guard/fs_guard.hpp"
#include "standins/team_storage/standin.hpp"
#include "support/headless_app.hpp"
#include "sync/engine/engine.hpp"
#include "team_files/commands.hpp"
#include "team_files/commands_stage.hpp"

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;
using Answer = framework::headless::Answer;
using namespace std::chrono_literals;

// The bytes cycle through 23 letters from the seed up: with 'a', i = 0, 1, 2, 3, 4 gives 'a', 'h',
// 'o', 'v', 'f', since 4 * 7 = 28 and 28 % 23 = 5. The text is the same on each run and its
// pattern repeats after 23 bytes, so a shifted or cut block shows up in a comparison.
std::string bytes_of(std::size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
    return s;
}

// The unnamed stream is destroyed at the end of the statement, so the data is flushed and the file
// closed before the caller goes on. An existing file is truncated.
void write_text(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// A file that can't be opened reads as an empty text, so a comparison with "" alone can't tell a
// missing file from an empty one.
std::string read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An answer of another kind turns into a marker text instead of an exception, so a failing
// EXPECT_EQ prints what came back.
std::string binary_text(const Answer& a) {
    if (!a.value.is_binary()) return "<not binary: " + a.value.dump() + ">";
    const auto& b = a.value.get_binary();
    return {b.begin(), b.end()};
}

// An unexpected success becomes "<ok: ...>", which matches no error text in these tests. A failed
// answer has to hold a string, or get throws.
std::string error_of(const Answer& a) { return a.ok ? "<ok: " + a.value.dump() + ">" : a.value.get<std::string>(); }

class TeamFilesCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/quorvy-team-files-tmp-XXXXXX";
        tmp_ = ::mkdtemp(tmpl);
        // Set before any application starts: the tests look for stage files under tmp_ by their
        // full names, so the code that creates them has to see this folder as the temporary one.
        setenv("TMPDIR", tmp_.c_str(), 1);
        storage_ = std::make_unique<TeamStorageStandIn>();
    }
    static void TearDownTestSuite() {
        storage_.reset();
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    void SetUp() override {
        // The storage outlives a test, so its state is cleared first. The token and the team come
        // after the reset, and before sign_in, which uses that same token.
        storage_->reset();
        storage_->token("tok-alice", "alice");
        storage_->team("team-1", {"alice"});
        app_ = std::make_unique<HeadlessApp>();
        char tmpl[] = "/tmp/quorvy-team-files-work-XXXXXX";
        work_ = ::mkdtemp(tmpl);
        sign_in();
    }
    void TearDown() override {
        // The application goes first, so nothing of it is still at work in work_ when the folder
        // is removed. The bandwidth limit is not tied to the application and would otherwise carry
        // the 128 KiB per second of the cancelling test into later ones.
        app_.reset();
        team_files::commands::set_bandwidth_limit(0);
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    // An ASSERT here returns from this helper only. When SetUp is the caller, GoogleTest sees the
    // fatal failure and skips the test body.
    void sign_in() {
        auto* engine = app_->app().try_state<sync::engine::EngineState>();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->set_auth(sync::engine::AuthCfg{common::SecretBytes("tok-alice"), storage_->base(),
                                                            "client-1", "alice"}));
    }
    // Clearing the session leaves the application running, so stages begun while signed in are
    // still there for the commands that follow.
    void sign_out() { ASSERT_TRUE(app_->app().try_state<sync::engine::EngineState>()->set_auth(std::nullopt)); }

    // Blocks until the command has answered. Use start for a transfer that must still be running
    // while the test sends other commands.
    Answer call(const std::string& cmd, Json args) { return app_->invoke(cmd, std::move(args)); }
    std::future<Answer> start(const std::string& cmd, Json args) {
        return app_->backend().invoke(app_->app(), cmd, std::move(args));
    }

    // Uploads the text as a new top-level file; the done record.
    Json upload_new(const std::string& name, const std::string& data) {
        // The transfer id is fixed at "up", so two uploads through this helper can't overlap, and
        // progress_of("up") returns the reports of all of them in the test. The check is an EXPECT
        // because ASSERT can't be used in a function that returns a value; after a failure the
        // caller gets the error value instead of a record.
        write_text(work_ / name, data);
        auto a = call("team_files_upload",
                      {{"transferId", "up"}, {"teamId", "team-1"}, {"path", (work_ / name).string()}, {"name", name}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value;
    }

    std::vector<Json> progress_of(const std::string& id) {
        std::vector<Json> out;
        for (const auto& [name, payload] : app_->events())
            if (name == "team_files:transfer_progress" && payload.value("transferId", "") == id) out.push_back(payload);
        return out;
    }

    // Transfers enter and leave the map on other threads, hence the lock. An id counts as
    // registered from before it gets a permit until the transfer ends, which lets a test see a
    // queued transfer.
    static bool registered(const std::string& id) {
        auto& reg = team_files::commands::registry();
        std::lock_guard lock(reg.running_mutex);
        return reg.running.contains(id);
    }

    fs::path app_cache() const { return app_->app().paths().app_cache; }
    // XDG_CACHE_HOME must be set by the time this is called, as a path can't be built from a null
    // pointer.
    fs::path cache_dir() const { return fs::path(std::getenv("XDG_CACHE_HOME")); }
    // Walks the cache with error codes instead of exceptions: a missing folder gives an empty
    // list, and an error on the way ends the walk with what was found so far.
    std::vector<fs::path> copies() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(cache_dir(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".copy") out.push_back(it->path());
        return out;
    }

    static inline fs::path tmp_;
    static inline std::unique_ptr<TeamStorageStandIn> storage_;
    std::unique_ptr<HeadlessApp> app_;
    fs::path work_;
};

// A download over a file with a second link goes over the file itself, in
// the recorded steps of the one writer of files written in place (its old
// text kept first in the data folder, gone once the download is whole).
TEST_F(TeamFilesCommands, ADownloadOverALinkedFileGoesInPlaceWhole) {
    // 3 MiB over an old file of 1 MiB, so the write in place also has to grow the file.
    const std::string data = bytes_of(3 << 20);
    const Json done = upload_new("big.bin", data);
    ASSERT_EQ(done["status"], "done");
    const fs::path kept = work_ / "kept-copies";
    fs::create_directories(kept);
    // This setting is global. It is cleared at the end of the test, and the checks in between are
    // EXPECTs, which don't return early and so can't skip that step.
    fs_guard::set_kept_copies_folder(kept);
    const auto target = work_ / "linked-out.bin", twin = work_ / "twin-out.bin";
    std::ofstream(target, std::ios::binary) << std::string(1 << 20, 'o');
    fs::create_hard_link(target, twin);
    auto d = call("team_files_download", {{"transferId", "d2"}, {"teamId", "team-1"}, {"versionId", done["versionId"]},
                                          {"targetPath", target.string()}});
    EXPECT_TRUE(d.ok) << d.value.dump();
    // A count of 2 and the new bytes under the twin name together prove the same file was written.
    // Replacing it by a rename would leave the target with one link and the twin with its old 'o'
    // bytes.
    EXPECT_EQ(fs::hard_link_count(target), 2u);
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of text.
    EXPECT_TRUE(read_text_file(twin) == data);
    EXPECT_TRUE(fs::is_empty(kept)) << "the kept copy is left";
    fs_guard::set_kept_copies_folder({});
}

TEST_F(TeamFilesCommands, UploadsThenDownloadsToAFileAndAsCappedBytes) {
    const std::string data = bytes_of(3000);
    const Json done = upload_new("a.bin", data);
    ASSERT_EQ(done["status"], "done");
    // The four members are status, nodeId, versionId and size. The size differs by direction: an
    // upload reports the stored bytes, a download the 3000 plain ones.
    EXPECT_EQ(done.size(), 4u);
    EXPECT_GT(done["size"].get<std::uint64_t>(), data.size());  // the stored, encrypted size
    const std::string version = done["versionId"];

    const auto target = work_ / "out.bin";
    auto d = call("team_files_download",
                  {{"transferId", "d1"}, {"teamId", "team-1"}, {"versionId", version}, {"targetPath", target.string()}});
    ASSERT_TRUE(d.ok) << d.value.dump();
    // Comparing the dumped texts pins the order of the members as well as their values.
    EXPECT_EQ(d.value.dump(), Json({{"status", "done"}, {"nodeId", done["nodeId"]}, {"versionId", version},
                                    {"size", data.size()}})
                                  .dump());
    EXPECT_EQ(read_text_file(target), data);
    // Progress members in their order; the last report carries the last count.
    auto events = progress_of("d1");
    ASSERT_FALSE(events.empty());
    std::vector<std::string> keys;
    // The members are read in the order they are stored. The expected order is not alphabetical,
    // so sorted keys would fail here.
    for (auto it = events.back().begin(); it != events.back().end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"transferId", "kind", "transferred", "total"}));
    EXPECT_EQ(events.back()["kind"], "download");
    EXPECT_EQ(events.back()["transferred"], events.back()["total"]);

    // The link names the node, not a version. The node has a single version so far, so the
    // download must answer with that one.
    const std::string public_id = storage_->control("POST", "link", {{"team_id", "team-1"}, {"node_id", done["nodeId"]}})["public_id"];
    auto link = call("team_files_download_link",
                     {{"transferId", "l1"}, {"publicId", public_id}, {"targetPath", (work_ / "linked.bin").string()}});
    ASSERT_TRUE(link.ok) << link.value.dump();
    EXPECT_EQ(link.value["versionId"], version);
    EXPECT_EQ(read_text_file(work_ / "linked.bin"), data);

    auto bytes = [&](std::uint64_t max) {
        return call("team_files_download_bytes",
                    {{"transferId", "b1"}, {"teamId", "team-1"}, {"versionId", version}, {"maxSize", max}});
    };
    // The cap is inclusive: 3000 bytes pass with a maximum of 3000.
    auto equal = bytes(data.size());
    ASSERT_TRUE(equal.ok) << equal.value.dump();
    EXPECT_EQ(binary_text(equal), data);

    // Cleared so that the object_get requests of the downloads above don't count in the check
    // after the loop.
    storage_->clear_journal();
    // 2999 is one byte short, and 0 is a real cap rather than a sign for "no limit". Both are
    // refused with the plain size in the message.
    for (std::uint64_t max : {std::uint64_t{0}, std::uint64_t{data.size() - 1}}) {
        auto small = bytes(max);
        EXPECT_EQ(error_of(small), "too_large: 3000 bytes, at most " + std::to_string(max));
    }
    EXPECT_TRUE(storage_->requests("object_get").empty()) << "no body fetched for a version over the cap";
    EXPECT_TRUE(copies().empty());

    // The edge where both sides are zero: 0 bytes are not more than a maximum of 0, so the answer
    // is an empty binary value and not an error.
    const Json empty = upload_new("empty.bin", "");
    auto zero = call("team_files_download_bytes", {{"transferId", "b2"}, {"teamId", "team-1"},
                                                   {"versionId", empty["versionId"]}, {"maxSize", 0}});
    ASSERT_TRUE(zero.ok) << zero.value.dump();
    EXPECT_EQ(binary_text(zero), "");
    EXPECT_TRUE(copies().empty());
}

TEST_F(TeamFilesCommands, RefusesBadIdsAndTargetsBeforeAnythingRuns) {
    storage_->clear_journal();
    const std::string id64(64, 'x');
    // One byte over the length limit, a path separator, and an empty id. Each is tried in both
    // places while the other arguments stay good, so the error can only come from the bad one.
    for (const std::string& bad : {std::string(65, 'x'), std::string("a/b"), std::string()}) {
        for (const char* key : {"teamId", "versionId"}) {
            Json args = {{"transferId", "x"}, {"teamId", "team-1"}, {"versionId", "v1"}, {"maxSize", 10}};
            args[key] = bad;
            EXPECT_EQ(error_of(call("team_files_download_bytes", args)), "invalid_id: bad id") << key << "=" << bad;
        }
    }
    // Transfer ids have a check and an error text of their own. A single dot is refused too,
    // although it holds no separator.
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string(".")}) {
        auto a = call("team_files_download", {{"transferId", bad}, {"teamId", "team-1"}, {"versionId", "v1"},
                                              {"targetPath", (work_ / "t").string()}});
        EXPECT_EQ(error_of(a), "invalid_transfer_id") << "'" << bad << "'";
    }
    // An empty journal proves that the refusals above came before any request to storage.
    EXPECT_TRUE(storage_->journal().empty()) << storage_->journal().dump();
    // 64 bytes is a good id: the request reaches storage (and finds no version).
    auto a = call("team_files_download",
                  {{"transferId", id64}, {"teamId", "team-1"}, {"versionId", "v1"}, {"targetPath", (work_ / "t").string()}});
    EXPECT_NE(error_of(a), "invalid_transfer_id");
    EXPECT_FALSE(storage_->journal().empty());

    // A negative size and a fractional rate must fail as arguments instead of being wrapped or
    // rounded to a whole number. The error text is left unchecked here.
    EXPECT_FALSE(call("team_files_download_bytes",
                      {{"transferId", "x"}, {"teamId", "team-1"}, {"versionId", "v1"}, {"maxSize", -1}})
                     .ok);
    EXPECT_FALSE(call("team_files_set_bandwidth_limit", {{"bytesPerSec", 1.5}}).ok);

    // The target is checked before the session: a signed-out user gets the path error.
    sign_out();
    // The path is joined as text, so the ".." is still in it when the command sees it. Were the
    // session checked first, the answer would be the not_signed_in error.
    auto dots = call("team_files_download", {{"transferId", "x"}, {"teamId", "team-1"}, {"versionId", "v1"},
                                             {"targetPath", (work_ / ".." / "t").string()}});
    EXPECT_EQ(error_of(dots), "path must not contain \"..\"");
    fs::create_directories(app_cache());
    auto own = call("team_files_download_link", {{"transferId", "x"}, {"publicId", "p"},
                                                 {"targetPath", (app_cache() / "t").string()}});
    EXPECT_TRUE(error_of(own).starts_with("app_owned: ")) << error_of(own);
}

TEST_F(TeamFilesCommands, SignedOutEveryCommandRefusesAndTouchesNothing) {
    const fs::path src = work_ / "s.txt";
    write_text(src, "hello");
    // Begun while signed in. With an announced size of 0 the stage is complete without a chunk, so
    // the upload below can't fail for missing bytes.
    ASSERT_TRUE(call("team_files_stage_begin", {{"stageId", "st1"}, {"size", 0}}).ok);
    sign_out();
    storage_->clear_journal();
    // Upload appears twice, once from a path and once from a stage, because the two sources must
    // end differently: the user's own file stays, the stage goes.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"team_files_download", {{"transferId", "x"}, {"teamId", "team-1"}, {"versionId", "v"}, {"targetPath", (work_ / "o").string()}}},
        {"team_files_download_link", {{"transferId", "x"}, {"publicId", "p"}, {"targetPath", (work_ / "o").string()}}},
        {"team_files_download_bytes", {{"transferId", "x"}, {"teamId", "team-1"}, {"versionId", "v"}, {"maxSize", 5}}},
        {"team_files_upload", {{"transferId", "x"}, {"teamId", "team-1"}, {"path", src.string()}, {"name", "n"}}},
        {"team_files_upload", {{"transferId", "x"}, {"teamId", "team-1"}, {"stageId", "st1"}, {"name", "n"}}},
        {"team_files_complete_as_copy", {{"teamId", "team-1"}, {"uploadId", "u"}, {"name", "n"}}},
        {"team_files_discard_upload", {{"teamId", "team-1"}, {"uploadId", "u"}}},
    };
    for (const auto& [cmd, args] : calls)
        EXPECT_EQ(error_of(call(cmd, args)), "not_signed_in: sign in to use team files") << cmd;
    EXPECT_TRUE(storage_->journal().empty());
    EXPECT_FALSE(fs::exists(work_ / "o"));
    EXPECT_EQ(read_text_file(src), "hello");
    // The staged upload dropped its stage all the same.
    EXPECT_EQ(error_of(call("team_files_stage_chunk", {{"stageId", "st1"}, {"dataBase64", ""}})), "unknown_stage");
    EXPECT_FALSE(fs::exists(tmp_ / "quorvy-team-drop-st1.part"));
    EXPECT_TRUE(copies().empty());
}

TEST_F(TeamFilesCommands, AFourthTransferWaitsForAPermitAndCanBeCancelledWhileQueued) {
    const Json done = upload_new("p.bin", bytes_of(2000));
    // Three delayed answers, one for each running download, hold the permits for about 1.5
    // seconds. After that the fault is used up and later downloads run at full speed.
    storage_->faults(Json::array({{{"match", {{"route", "object_get"}}}, {"delay_ms", 1500}, {"times", 3}}}));
    auto args = [&](const std::string& id) {
        return Json{{"transferId", id}, {"teamId", "team-1"}, {"versionId", done["versionId"]},
                    {"targetPath", (work_ / (id + ".out")).string()}};
    };
    std::vector<std::future<Answer>> running;
    for (const char* id : {"r1", "r2", "r3"}) running.push_back(start("team_files_download", args(id)));
    // Wait until the three hold their permits.
    for (int i = 0; i < 500 && team_files::commands::registry().permits.available() > 0; ++i) std::this_thread::sleep_for(10ms);
    // Must be zero before the fourth starts, or it could take a permit itself instead of queueing.
    ASSERT_EQ(team_files::commands::registry().permits.available(), 0u);
    auto fourth = start("team_files_download", args("q4"));
    // Waits for the registration and not for a permit, since cancel can only find an id that is in
    // the registry.
    for (int i = 0; i < 500 && !registered("q4"); ++i) std::this_thread::sleep_for(10ms);

    // The id check comes before the wait for a permit, so a duplicate is refused at once even
    // though all permits are taken.
    EXPECT_EQ(error_of(call("team_files_download", args("r1"))), "transfer_id_in_use");
    EXPECT_EQ(call("team_files_cancel", {{"transferId", "q4"}}).value, true);
    // A second cancel still answers true, because the queued transfer stays registered until it
    // gets its turn.
    EXPECT_EQ(call("team_files_cancel", {{"transferId", "q4"}}).value, true);
    // Cancelling doesn't wake a queued transfer. It ends once a running one gives up its permit,
    // so its future is still pending 300 ms later.
    EXPECT_EQ(fourth.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(progress_of("q4").empty());

    for (auto& f : running) {
        auto a = f.get();
        EXPECT_TRUE(a.ok) << a.value.dump();
    }
    EXPECT_EQ(error_of(fourth.get()), "cancelled: transfer cancelled");
    EXPECT_FALSE(fs::exists(work_ / "q4.out"));
    // With the transfer over, its id is unknown again and cancel answers false, just as for an id
    // that was never used.
    EXPECT_EQ(call("team_files_cancel", {{"transferId", "q4"}}).value, false);
    EXPECT_EQ(call("team_files_cancel", {{"transferId", "never"}}).value, false);
    // Every id is free again, whatever the outcome.
    for (const char* id : {"r1", "q4"}) EXPECT_TRUE(call("team_files_download", args(id)).ok) << id;
}

TEST_F(TeamFilesCommands, CancellingARunningDownloadLeavesTheOldTarget) {
    const auto t0 = std::chrono::steady_clock::now();
    const Json done = upload_new("big.bin", bytes_of(1 << 20));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Reports come at most every 100 ms; the one held back goes out at the end.
    const auto up = progress_of("up");
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up.back()["kind"], "upload");
    EXPECT_EQ(up.back()["transferred"], up.back()["total"]);
    // The division gives whole intervals, and the 2 allows for a report at the start and the
    // held-back one at the end. An upload of 250 ms may send 2 + 2 = 4 reports at most.
    EXPECT_LE(up.size(), static_cast<std::size_t>(elapsed / 100ms) + 2);
    const auto target = work_ / "kept.bin";
    write_text(target, "old");
    // 1 MiB at 128 KiB per second takes about 8 seconds, so the cancel below lands in the middle
    // of the transfer. Without the limit the download could finish first.
    ASSERT_TRUE(call("team_files_set_bandwidth_limit", {{"bytesPerSec", 128 * 1024}}).ok);
    auto f = start("team_files_download", {{"transferId", "c1"}, {"teamId", "team-1"}, {"versionId", done["versionId"]},
                                           {"targetPath", target.string()}});
    for (int i = 0; i < 300 && progress_of("c1").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(progress_of("c1").empty());
    EXPECT_EQ(call("team_files_cancel", {{"transferId", "c1"}}).value, true);
    // Two seconds is well under the time the throttled transfer still needs, so a ready future
    // means the cancel cut it short.
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(error_of(f.get()), "cancelled: transfer cancelled");
    EXPECT_EQ(read_text_file(target), "old");
    // The full listing shows that no partly written file stays beside the target. It is sorted
    // because a directory iterator promises no order.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big.bin", "kept.bin"}));
}

TEST_F(TeamFilesCommands, StagesChunksWithinTheirLimits) {
    auto begin = [&](const std::string& id, std::uint64_t size) {
        return call("team_files_stage_begin", {{"stageId", id}, {"size", size}});
    };
    auto chunk = [&](const std::string& id, const std::string& raw) {
        return call("team_files_stage_chunk", {{"stageId", id}, {"dataBase64", common::base64::encode(raw)}});
    };
    const std::size_t mib4 = team_files::commands_stage::kMaxChunk;
    // One byte more than a full chunk is announced, so the stage stays open after the first chunk.
    ASSERT_TRUE(begin("big", mib4 + 1).ok);
    EXPECT_TRUE(chunk("big", std::string(mib4, 'z')).ok);
    // This chunk breaks both the chunk limit and the announced size; the chunk limit is reported.
    // The next line gets the same answer for an unknown stage, so the length is checked before the
    // stage is looked up.
    EXPECT_EQ(error_of(chunk("big", std::string(mib4 + 1, 'z'))), "invalid_chunk: larger than 4 MiB");
    EXPECT_EQ(error_of(chunk("nobody", std::string(mib4 + 1, 'z'))), "invalid_chunk: larger than 4 MiB");
    EXPECT_EQ(error_of(begin("big", 1)), "stage_id_in_use");
    // Neither the oversized chunk nor the refused second begin touched the bytes already staged.
    EXPECT_EQ(fs::file_size(tmp_ / "quorvy-team-drop-big.part"), mib4);
    call("team_files_stage_discard", {{"stageId", "big"}});
    EXPECT_FALSE(fs::exists(tmp_ / "quorvy-team-drop-big.part"));

    // In order: padding missing, a trailing newline, leftover bits that aren't zero, a space
    // inside, and characters outside the alphabet. In "aGl=" the letter l is 37, binary 100101,
    // whose last two bits must be 0 before one "=". Stage "x" was never begun, so the decoding
    // check also comes before the lookup.
    for (const char* bad : {"aGk", "aGk=\n", "aGl=", "a Gk=", "!!!!"})
        EXPECT_EQ(error_of(call("team_files_stage_chunk", {{"stageId", "x"}, {"dataBase64", bad}})),
                  "invalid_chunk: not base64")
            << bad;
    EXPECT_EQ(error_of(begin("a/b", 1)), "invalid transfer id");

    // A planted link is removed, not followed; the file is private.
    const fs::path victim = work_ / "victim";
    write_text(victim, "keep");
    fs::create_symlink(victim, tmp_ / "quorvy-team-drop-s1.part");
    ASSERT_TRUE(begin("s1", 3).ok);
    EXPECT_FALSE(fs::is_symlink(tmp_ / "quorvy-team-drop-s1.part"));
    EXPECT_EQ((fs::status(tmp_ / "quorvy-team-drop-s1.part").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(chunk("s1", "ab").ok);
    EXPECT_EQ(read_text_file(victim), "keep");

    auto& app = app_->app();
    // Only 2 of the 3 announced bytes are there. The refusal keeps the stage, so the missing byte
    // can still be sent.
    EXPECT_EQ(team_files::commands_stage::take_staged(app, "s1").error(), "incomplete_stage: not every byte arrived");
    EXPECT_TRUE(chunk("s1", "c").ok);
    // 3 bytes held plus 1 is over the announced 3, while the empty chunk after it adds nothing and
    // is accepted even on a full stage.
    EXPECT_EQ(error_of(chunk("s1", "d")), "invalid_chunk: more bytes than announced");
    EXPECT_TRUE(chunk("s1", "").ok);
    auto taken = team_files::commands_stage::take_staged(app, "s1");
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(read_text_file(*taken), "abc");
    // Taking is repeatable and gives the same path again, but the stage is closed to chunks from
    // then on: the empty chunk that was accepted before now gets unknown_stage. An extra byte
    // still gets the size error, as that check runs first.
    EXPECT_EQ(team_files::commands_stage::take_staged(app, "s1").value(), *taken);
    EXPECT_EQ(error_of(chunk("s1", "d")), "invalid_chunk: more bytes than announced");
    EXPECT_EQ(error_of(chunk("s1", "")), "unknown_stage");
    // The discard frees the id, so s1 can be begun again. With size 0 the file must exist right
    // after begin, without a chunk.
    call("team_files_stage_discard", {{"stageId", "s1"}});
    ASSERT_TRUE(begin("s1", 0).ok);
    EXPECT_EQ(fs::file_size(tmp_ / "quorvy-team-drop-s1.part"), 0u);
    call("team_files_stage_discard", {{"stageId", "s1"}});

    // Discarding an unknown id clears a leftover file of that name.
    write_text(tmp_ / "quorvy-team-drop-old.part", "x");
    EXPECT_TRUE(call("team_files_stage_discard", {{"stageId", "old"}}).ok);
    EXPECT_FALSE(fs::exists(tmp_ / "quorvy-team-drop-old.part"));
}

// The current time is passed in, so the ages are exact and the result doesn't depend on the clock
// or on how long the test runs.
TEST(TeamFilesStageReaper, DeletesOnlyFilesOlderThanADay) {
    char tmpl[] = "/tmp/quorvy-reap-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    auto plant = [&](const std::string& name, std::int64_t age) {
        write_text(dir / name, "x");
        // The two entries are the access and the modification time. A negative age puts both in
        // the future: -10 gives ten seconds after now.
        const timespec times[2] = {{1'800'000'000 - age, 0}, {1'800'000'000 - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    };
    // The limit is exclusive: exactly 86,400 seconds stays, one second more goes. other-old.part
    // is older than both but lacks the name prefix, so it must stay as well.
    plant("quorvy-team-drop-day.part", 86'400);
    plant("quorvy-team-drop-older.part", 86'401);
    plant("quorvy-team-drop-future", -10);
    plant("other-old.part", 100'000);
    team_files::commands_stage::reap_stale(dir, now);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other-old.part", "quorvy-team-drop-day.part", "quorvy-team-drop-future"}));
    fs::remove_all(dir);
}

TEST_F(TeamFilesCommands, UploadsAStagedFileAndSettlesConflicts) {
    const std::string content = "staged content";
    // Announces the exact length and sends it as one chunk, which leaves a complete stage. The
    // ASSERTs return from the lambda only.
    auto stage = [&](const std::string& id, const std::string& data) {
        ASSERT_TRUE(call("team_files_stage_begin", {{"stageId", id}, {"size", data.size()}}).ok);
        ASSERT_TRUE(call("team_files_stage_chunk", {{"stageId", id}, {"dataBase64", common::base64::encode(data)}}).ok);
    };
    stage("d1", content);
    auto up = call("team_files_upload", {{"transferId", "u1"}, {"teamId", "team-1"}, {"stageId", "d1"}, {"name", "doc.txt"}});
    ASSERT_TRUE(up.ok) << up.value.dump();
    EXPECT_FALSE(fs::exists(tmp_ / "quorvy-team-drop-d1.part"));
    const std::string node = up.value["nodeId"], v1 = up.value["versionId"];

    // Target before source; both sources at once leave the stage alone.
    stage("d2", "second");
    // Two mistakes at once: baseVersion without nodeId, and both a stage and a path. The next call
    // mends the target alone, and then the source error shows. Neither refusal may use up the
    // stage, as the upload below needs d2.
    EXPECT_EQ(error_of(call("team_files_upload", {{"transferId", "u2"}, {"teamId", "team-1"}, {"name", "x"},
                                                  {"baseVersion", v1}, {"stageId", "d2"}, {"path", "/etc/hostname"}})),
              "invalid_target: give name, or node_id and base_version");
    EXPECT_EQ(error_of(call("team_files_upload", {{"transferId", "u2"}, {"teamId", "team-1"}, {"name", "x"},
                                                  {"stageId", "d2"}, {"path", "/etc/hostname"}})),
              "invalid_source: give path or stage_id");
    EXPECT_TRUE(fs::exists(tmp_ / "quorvy-team-drop-d2.part"));
    // A new version (the name is ignored) from the stage.
    auto v2 = call("team_files_upload", {{"transferId", "u2"}, {"teamId", "team-1"}, {"stageId", "d2"},
                                          {"nodeId", node}, {"baseVersion", v1}, {"name", "ignored"}});
    ASSERT_TRUE(v2.ok) << v2.value.dump();
    EXPECT_EQ(v2.value["nodeId"], node);

    // A stale base: a conflict record, then a copy with the kept MAC.
    const fs::path src = work_ / "mine.txt";
    write_text(src, "my edit");
    // The base is still v1 while the node has moved on to v2. A conflict is a successful answer
    // with its own status, and its uploadId is the handle for finishing or discarding what was
    // sent.
    auto conflict = call("team_files_upload", {{"transferId", "u3"}, {"teamId", "team-1"}, {"path", src.string()},
                                                {"nodeId", node}, {"baseVersion", v1}});
    ASSERT_TRUE(conflict.ok) << conflict.value.dump();
    EXPECT_EQ(conflict.value["status"], "conflict");
    EXPECT_EQ(conflict.value["currentVersionId"], v2.value["versionId"]);
    ASSERT_TRUE(conflict.value["uploadId"].is_string());
    // No path or stage is given: the content was already uploaded with the conflicting attempt,
    // and only the name is new. The record has no size member.
    auto copy = call("team_files_complete_as_copy",
                     {{"teamId", "team-1"}, {"uploadId", conflict.value["uploadId"]}, {"name", "mine (copy).txt"}});
    ASSERT_TRUE(copy.ok) << copy.value.dump();
    std::vector<std::string> keys;
    for (auto it = copy.value.begin(); it != copy.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "nodeId", "versionId"}));
    auto bytes = call("team_files_download_bytes", {{"transferId", "b"}, {"teamId", "team-1"},
                                                    {"versionId", copy.value["versionId"]}, {"maxSize", 100}});
    EXPECT_EQ(binary_text(bytes), "my edit");

    // Another conflict, discarded: the upload is gone from storage.
    auto again = call("team_files_upload", {{"transferId", "u4"}, {"teamId", "team-1"}, {"path", src.string()},
                                             {"nodeId", node}, {"baseVersion", v1}});
    ASSERT_EQ(again.value["status"], "conflict");
    auto discard = call("team_files_discard_upload", {{"teamId", "team-1"}, {"uploadId", again.value["uploadId"]}});
    ASSERT_TRUE(discard.ok) << discard.value.dump();
    EXPECT_TRUE(discard.value.is_null());
    // No upload at all is open, so this also covers the first conflict, which became a copy.
    EXPECT_TRUE(storage_->open_uploads().empty());

    // A staged upload refused by the runner still drops its stage.
    stage("d3", "x");
    // The delay keeps the "busy" download running long enough for the upload below to collide with
    // its id.
    storage_->faults(Json::array({{{"match", {{"route", "object_get"}}}, {"delay_ms", 1000}}}));
    auto held = start("team_files_download", {{"transferId", "busy"}, {"teamId", "team-1"}, {"versionId", v1},
                                              {"targetPath", (work_ / "busy").string()}});
    for (int i = 0; i < 200 && !registered("busy"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(error_of(call("team_files_upload",
                            {{"transferId", "busy"}, {"teamId", "team-1"}, {"stageId", "d3"}, {"name", "y"}})),
              "transfer_id_in_use");
    EXPECT_FALSE(fs::exists(tmp_ / "quorvy-team-drop-d3.part"));
    // Waits for the delayed download, which must end well: the refused upload with the same id may
    // not disturb it.
    EXPECT_TRUE(held.get().ok);

    // A path inside the application's own folders.
    const fs::path own = app_cache() / "own.txt";
    fs::create_directories(own.parent_path());
    write_text(own, "x");
    EXPECT_TRUE(error_of(call("team_files_upload", {{"transferId", "u5"}, {"teamId", "team-1"}, {"path", own.string()},
                                                    {"name", "z"}}))
                    .starts_with("app_owned: "));
}

}  // namespace
}  // namespace quorvy::testing

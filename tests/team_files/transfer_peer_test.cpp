// Uploads and downloads against the stand-in team storage: round trips,
// resumption, refreshed addresses, retries, conflicts and the refusals that
// abort an upload.
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "team_files/transfer_fixture.hpp"

namespace quorvy::testing {
namespace {

using Kind = tr::TransferError::Kind;

class Transfer : public StandInSuite<false> {
protected:
    std::string code_of(const std::expected<tr::download::DownloadResult, tr::TransferError>& r) {
        return r ? std::string("ok") : r.error().code() + ": " + r.error().message();
    }
    std::expected<tr::download::DownloadResult, tr::TransferError> download(const std::string& version,
                                                                             const std::string& name = "out.bin",
                                                                             const tr::Control& c = fast_control()) {
        return tr::download::download_version(api(), version, work(name), c);
    }
};

TEST_F(Transfer, EmptyAndOneMebibyteFilesRoundTrip) {
    for (std::size_t size : {0u, 1'048'576u, 3'000'000u}) {
        const Bytes data = random_bytes_of(size, static_cast<unsigned>(size));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        auto control = fast_control();
        control.progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
        auto up = upload_bytes(data, "f" + std::to_string(size), control);
        const auto stored = *team_files::crypto::cipher_len(size, 1'048'576);
        EXPECT_EQ(up.stored_bytes, stored);
        auto version = storage().version(up.version_id);
        EXPECT_EQ(version["cipher_size"], stored);
        if (size == 0) {
            EXPECT_EQ(stored, 41u);
        }
        if (size == 1'048'576) {
            EXPECT_EQ(stored, 1'048'617u);
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), std::make_pair(stored, stored));

        auto down = download(up.version_id);
        ASSERT_EQ(code_of(down), "ok");
        EXPECT_EQ(down->size, size);
        EXPECT_EQ(down->node_id, up.node_id);
        EXPECT_EQ(read_file(work("out.bin")), data);
    }
    EXPECT_TRUE(leftovers().empty());
    // Every request carried the bearer headers; no storage request did.
    for (const auto& e : storage().journal()) {
        const bool storage_route = e["route"] == "part_put" || e["route"] == "object_get";
        EXPECT_EQ(e["headers"].contains("Authorization"), !storage_route) << e["route"];
    }
}

TEST_F(Transfer, ManyPartsWithAddressesFetchedInBatches) {
    storage().config({{"part_size", 100'000}, {"initial_parts", 3}});
    // A middle part whose answer is lost goes again, as it was, while the next one fills.
    storage().faults({{{"match", {{"route", "part_put"}, {"part", 5}}}, {"drop", true}}});
    const Bytes data = random_bytes_of(2'500'000, 3);
    auto up = upload_bytes(data, "parts.bin");
    EXPECT_EQ(storage().requests("part_put").size(), 27u);
    EXPECT_EQ(storage().requests("parts").size(), 1u);  // parts 4 to 26 in one batch
    ASSERT_EQ(code_of(download(up.version_id)), "ok");
    EXPECT_EQ(read_file(work("out.bin")), data);
}

TEST_F(Transfer, ADropMidBodyResumesWhereItStopped) {
    const Bytes data = random_bytes_of(600'000, 4);
    auto up = upload_bytes(data, "a.bin");
    storage().clear_journal();
    storage().faults({{{"match", {{"route", "object_get"}}}, {"cut_after", 200'000}, {"times", 2}}});
    ASSERT_EQ(code_of(download(up.version_id)), "ok");
    EXPECT_EQ(read_file(work("out.bin")), data);
    auto gets = storage().requests("object_get");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_FALSE(gets[0]["headers"].contains("Range"));
    EXPECT_EQ(gets[1]["headers"]["Range"], "bytes=200000-");
    EXPECT_EQ(gets[2]["headers"]["Range"], "bytes=400000-");
}

TEST_F(Transfer, AServerThatIgnoresTheRangeIsSkippedToTheOffset) {
    const Bytes data = random_bytes_of(500'000, 5);
    auto up = upload_bytes(data, "a.bin");
    storage().faults({{{"match", {{"route", "object_get"}}}, {"cut_after", 300'001}},
                      {{"match", {{"route", "object_get"}}}, {"ignore_range", true}}});
    ASSERT_EQ(code_of(download(up.version_id)), "ok");
    EXPECT_EQ(read_file(work("out.bin")), data);
}

TEST_F(Transfer, BadAnswersOfTheObjectAreRefusedAndLeaveTheTargetAsItWas) {
    const Bytes data = random_bytes_of(300'000, 6);
    auto up = upload_bytes(data, "a.bin");
    struct Case {
        Json faults;
        std::string outcome;
        std::size_t gets;
    };
    const std::vector<Case> cases = {
        {Json::array({{{"match", {{"route", "object_get"}}}, {"cut_after", 1000}},
                      {{"match", {{"route", "object_get"}}}, {"content_range", "bytes 5-299999/300000"}}}),
         "protocol: unexpected answer from team storage: range answer starts elsewhere", 2},
        {Json::array({{{"match", {{"route", "object_get"}}}, {"extra", 10}}}),
         "protocol: unexpected answer from team storage: object is longer than the version", 1},
        {Json::array({{{"match", {{"route", "object_get"}}}, {"flip", 40}}}),
         "integrity: team file chunk 0 failed authentication", 1},
        {Json::array({{{"match", {{"route", "object_get"}}}, {"status", 404}, {"body", "gone"}}}),
         "storage_404: file storage answered 404", 1},
        {Json::array({{{"match", {{"route", "object_get"}}}, {"short", 100}, {"times", 6}}}),
         "network: team storage unreachable: connection closed early", 6},
    };
    for (const auto& c : cases) {
        write_file(work("out.bin"), {'o', 'l', 'd'});
        storage().clear_journal();
        storage().clear_faults();
        storage().faults(c.faults);
        EXPECT_EQ(code_of(download(up.version_id)), c.outcome);
        EXPECT_EQ(storage().requests("object_get").size(), c.gets) << c.outcome;
        EXPECT_EQ(read_file(work("out.bin")), (Bytes{'o', 'l', 'd'}));
        EXPECT_TRUE(leftovers().empty());
    }

    // Every chunk of a file of several write buffers opens, but its content MAC
    // is not the version's: the file is refused once all of it is written.
    const Bytes big = random_bytes_of(3'500'000, 7);
    auto up_big = upload_bytes(big, "big.bin");
    auto v = storage().version(up_big.version_id);
    Json item = {{"version_id", up_big.version_id}, {"node_id", up_big.node_id},
                 {"url", storage().base() + "/_storage/objects/" + up_big.version_id}, {"file_key", v["file_key"]},
                 {"size", v["size"]}, {"cipher_size", v["cipher_size"]}, {"chunk_size", v["chunk_size"]},
                 {"key_alg", v["key_alg"]}, {"aad", v["aad"]}, {"content_mac", v["content_mac"]}};
    storage().clear_faults();
    storage().faults(Json::array({{{"match", {{"route", "access"}}},
                                   {"json", {{"items", Json::array({item})}, {"url_expires_in", 60}}}}}));
    ASSERT_EQ(code_of(download(up_big.version_id)), "ok");
    EXPECT_EQ(read_file(work("out.bin")), big);
    item["content_mac"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    write_file(work("out.bin"), {'o', 'l', 'd'});
    storage().clear_faults();
    storage().faults(Json::array({{{"match", {{"route", "access"}}},
                                   {"json", {{"items", Json::array({item})}, {"url_expires_in", 60}}}}}));
    EXPECT_EQ(code_of(download(up_big.version_id)), "integrity: team file content does not match its content_mac");
    EXPECT_EQ(read_file(work("out.bin")), (Bytes{'o', 'l', 'd'}));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Transfer, ExpiredAddressesAreRefreshed) {
    const Bytes data = random_bytes_of(200'000, 7);
    storage().faults({{{"match", {{"route", "part_put"}}}, {"expire", true}}});
    auto up = upload_bytes(data, "a.bin");
    EXPECT_EQ(storage().requests("part_put").size(), 2u);
    EXPECT_EQ(storage().requests("parts").size(), 1u);

    storage().clear_journal();
    storage().faults({{{"match", {{"route", "object_get"}}}, {"expire", true}, {"times", 2}}});
    ASSERT_EQ(code_of(download(up.version_id)), "ok");
    EXPECT_EQ(storage().requests("access").size(), 3u);
    EXPECT_EQ(read_file(work("out.bin")), data);

    // An address that lives under the 60-second margin is renewed before each use.
    storage().config({{"part_size", 100'000}, {"url_expires_in", 30}});
    storage().clear_journal();
    upload_bytes(data, "b.bin");
    EXPECT_EQ(storage().requests("parts").size(), 3u);
}

TEST_F(Transfer, TransientRefusalsAreRetriedSixTimesOthersOnce) {
    const Bytes data = random_bytes_of(10, 8);
    write_file(work("a.bin"), data);
    struct Case {
        Json fault;
        std::string code;
        std::size_t calls;
    };
    for (const auto& c : std::vector<Case>{
             {{{"status", 503}, {"json", {{"error", "busy"}}}, {"times", 10}}, "busy", 6},
             {{{"status", 500}, {"json", {{"error", "storage_unconfigured"}}}}, "storage_unconfigured", 1},
             {{{"status", 429}, {"json", {{"error", "rate_limited"}}}, {"times", 10}}, "rate_limited", 6},
             {{{"status", 400}, {"body", "nope"}}, "http_400", 1},
             {{{"drop", true}, {"times", 10}}, "network", 6},
         }) {
        storage().clear_journal();
        storage().clear_faults();
        Json f = c.fault;
        f["match"] = {{"route", "start"}};
        storage().faults(Json::array({f}));
        auto r = tr::upload::upload_file(api(), work("a.bin"), tr::wire::NewFile{std::nullopt, "a.bin"}, fast_control());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code) << r.error().message();
        EXPECT_EQ(storage().requests("start").size(), c.calls) << c.code;
        EXPECT_TRUE(storage().requests("abort").empty());
    }
}

TEST_F(Transfer, ALostCompletionAnswerIsReportedAndNotAborted) {
    storage().faults({{{"match", {{"route", "complete"}}}, {"apply", true}, {"drop", true}}});
    write_file(work("a.bin"), random_bytes_of(1000, 9));
    auto r = tr::upload::upload_file(api(), work("a.bin"), tr::wire::NewFile{std::nullopt, "a.bin"}, fast_control());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "complete_outcome_unknown");
    EXPECT_EQ(r.error().message(), "the upload may have finished; refresh to see");
    EXPECT_EQ(storage().requests("complete").size(), 2u);
    EXPECT_TRUE(storage().requests("abort").empty());
    // The first completion did store the file.
    auto page = api().changes(0, 500);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->changes.size(), 1u);
    EXPECT_EQ(page->changes[0].name, "a.bin");
}

TEST_F(Transfer, AConflictKeepsTheMacForACopy) {
    auto first = upload_bytes(random_bytes_of(100, 10), "doc.txt");
    auto mine = upload_bytes(random_bytes_of(100, 11), "other.txt");
    // Someone else saves a newer version of doc.txt.
    write_file(work("new.txt"), random_bytes_of(50, 12));
    auto bob_api = tr::api::Api::create(storage().session("tok-bob"), "team-1");
    auto bob = tr::upload::upload_file(*bob_api, work("new.txt"), tr::wire::NewVersion{first.node_id, first.version_id},
                                       fast_control());
    ASSERT_TRUE(bob);

    const Bytes data = random_bytes_of(3000, 13);
    write_file(work("mine.txt"), data);
    auto r = tr::upload::upload_file(api(), work("mine.txt"), tr::wire::NewVersion{first.node_id, first.version_id},
                                     fast_control());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "conflict");
    EXPECT_EQ(r.error().current_version_id, bob->version_id);
    ASSERT_TRUE(r.error().upload_id);
    const std::string upload_id = *r.error().upload_id;
    EXPECT_EQ(storage().open_uploads(), std::vector<std::string>{upload_id});
    const auto mac = storage().requests("complete").back()["body"]["content_mac"];
    ASSERT_TRUE(mac.is_string());

    // A taken name is refused and the MAC stays for the next try.
    auto taken = tr::upload::complete_as_copy(api(), upload_id, "other.txt", std::nullopt, fast_control());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code(), "name_taken");
    auto copy = tr::upload::complete_as_copy(api(), upload_id, "doc (copy).txt", std::nullopt, fast_control());
    ASSERT_TRUE(copy) << copy.error().message();
    auto completes = storage().requests("complete");
    EXPECT_EQ(completes[completes.size() - 2]["body"]["content_mac"], mac);
    EXPECT_EQ(completes.back()["body"], Json({{"name", "doc (copy).txt"}, {"parent_id", nullptr}, {"content_mac", mac}}));
    // The copy opens under the ids it was encrypted for.
    ASSERT_TRUE(copy->current_version);
    ASSERT_EQ(code_of(download(copy->current_version->id)), "ok");
    EXPECT_EQ(read_file(work("out.bin")), data);
    (void)mine;

    // Without a kept MAC the copy is completed without one; discard aborts once.
    write_file(work("late.txt"), random_bytes_of(10, 14));
    auto again = tr::upload::upload_file(api(), work("late.txt"),
                                         tr::wire::NewVersion{first.node_id, first.version_id}, fast_control());
    ASSERT_FALSE(again);
    EXPECT_TRUE(tr::upload::discard(api(), *again.error().upload_id));
    EXPECT_TRUE(storage().open_uploads().empty());
}

TEST_F(Transfer, AReusedKeyIsRefusedAndTheUploadAborted) {
    upload_bytes(random_bytes_of(10, 15), "one.bin");
    storage().faults({{{"match", {{"route", "start"}}}, {"reuse_key", true}}});
    write_file(work("two.bin"), random_bytes_of(10, 16));
    auto r = tr::upload::upload_file(api(), work("two.bin"), tr::wire::NewFile{std::nullopt, "two.bin"}, fast_control());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "key_reused");
    EXPECT_TRUE(storage().requests("part_put").size() == 1u);  // only the first upload's part
    EXPECT_EQ(storage().requests("abort").size(), 1u);
    EXPECT_TRUE(storage().open_uploads().empty());
}

TEST_F(Transfer, ASourceThatChangesWhileItIsReadIsAborted) {
    storage().config({{"part_size", 65'536}});
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"grown",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; },
         "integrity: team file length mismatch: more plaintext than the header announced"},
        {"shrunk", [](const fs::path& p) { fs::resize_file(p, 1'500'000); },
         "integrity: team file length mismatch: less plaintext than the header announced"},
        {"rewritten",
         [](const fs::path& p) {
             std::fstream(p, std::ios::binary | std::ios::in | std::ios::out).write("xyz", 3);
             timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         },
         "source_changed: the file changed while it was uploading"},
    };
    for (const auto& c : cases) {
        storage().clear_journal();
        const fs::path src = work(c.name);
        write_file(src, random_bytes_of(3'000'000, 17));
        bool changed = false;
        auto control = fast_control();
        control.progress = [&](std::uint64_t, std::uint64_t) {
            if (!changed) c.change(src);
            changed = true;
        };
        auto r = tr::upload::upload_file(api(), src, tr::wire::NewFile{std::nullopt, c.name}, control);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code() + ": " + r.error().message(), c.outcome);
        EXPECT_EQ(storage().requests("abort").size(), 1u) << c.name;
        EXPECT_TRUE(storage().requests("complete").empty()) << c.name;
        EXPECT_TRUE(storage().open_uploads().empty());
    }
}

TEST_F(Transfer, CancellationAbortsTheUploadAndStopsTheDownload) {
    storage().config({{"part_size", 65'536}});
    write_file(work("big.bin"), random_bytes_of(2'000'000, 18));
    auto control = fast_control();
    control.progress = [&](std::uint64_t, std::uint64_t) { control.cancel->store(true); };
    auto r = tr::upload::upload_file(api(), work("big.bin"), tr::wire::NewFile{std::nullopt, "big.bin"}, control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "cancelled");
    EXPECT_EQ(storage().requests("abort").size(), 1u);

    auto up = upload_bytes(random_bytes_of(700'000, 19), "c.bin");
    auto dc = fast_control();
    dc.progress = [&](std::uint64_t, std::uint64_t) { dc.cancel->store(true); };
    EXPECT_EQ(code_of(download(up.version_id, "out.bin", dc)), "cancelled: transfer cancelled");
    EXPECT_FALSE(fs::exists(work("out.bin")));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Transfer, TheSharedThrottleHoldsTheRateBothWays) {
    // At most one second of the rate is saved up, so 1.3 MB at 1 MB/s waits
    // at least 0.3 s whatever the bucket held.
    auto control = fast_control();
    control.shared_throttle = std::make_shared<tr::control::Throttle>();
    control.shared_throttle->set_rate(1'000'000);
    auto t0 = std::chrono::steady_clock::now();
    auto up = upload_bytes(random_bytes_of(1'300'000, 23), "slow.bin", control);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));
    control.shared_throttle = std::make_shared<tr::control::Throttle>();
    control.shared_throttle->set_rate(1'000'000);
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(code_of(download(up.version_id, "out.bin", control)), "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));
}

TEST_F(Transfer, BadTargetsAndIdsAreRefusedBeforeTheBody) {
    auto up = upload_bytes(random_bytes_of(10, 20), "a.bin");
    storage().clear_journal();
    auto r = tr::download::download_version(api(), up.version_id, work("sub") / "..", fast_control());
    EXPECT_EQ(code_of(r), "protocol: unexpected answer from team storage: target has no name");
    r = tr::download::download_version(api(), up.version_id, "/", fast_control());
    EXPECT_EQ(code_of(r), "protocol: unexpected answer from team storage: target has no folder");
    EXPECT_EQ(storage().requests("access").size(), 2u);
    EXPECT_TRUE(storage().requests("object_get").empty());

    storage().clear_journal();
    for (std::string bad : {std::string(65, 'v'), std::string("v.1")})
        EXPECT_EQ(code_of(download(bad)), "protocol: unexpected answer from team storage: malformed id");
    EXPECT_EQ(code_of(download("v_unknown")), "not_found: this file or folder is not available to you");
    EXPECT_EQ(storage().journal().size(), 1u);
}

TEST_F(Transfer, StorageAddressesAreNeverFilesAndNeverRedirect) {
    auto up = upload_bytes(random_bytes_of(10, 24), "a.bin");
    auto v = storage().version(up.version_id);
    Json item = {{"version_id", up.version_id}, {"node_id", up.node_id}, {"url", "file:///etc/passwd"},
                 {"file_key", v["file_key"]}, {"size", 10}, {"cipher_size", 51}, {"chunk_size", 1048576},
                 {"key_alg", "A256GCM-STREAM-v1"}};
    storage().faults(Json::array({{{"match", {{"route", "access"}}},
                                   {"json", {{"items", Json::array({item})}, {"url_expires_in", 60}}}}}));
    EXPECT_EQ(code_of(download(up.version_id)), "protocol: unexpected answer from team storage: storage address is not https");

    storage().faults(Json::array({{{"match", {{"route", "object_get"}}}, {"status", 302}, {"body", ""},
                                   {"headers", {{"Location", storage().base() + "/elsewhere"}}}}}));
    EXPECT_EQ(code_of(download(up.version_id)), "storage_302: file storage answered 302");
    EXPECT_TRUE(storage().requests("unknown").empty());
    EXPECT_FALSE(fs::exists(work("out.bin")));
}

TEST_F(Transfer, ShareLinksDownloadAndNoticeAChangedVersion) {
    const Bytes data = random_bytes_of(5000, 21);
    auto up = upload_bytes(data, "shared.txt");
    const std::string link = storage().control("POST", "link", {{"team_id", "team-1"}, {"node_id", up.node_id}})["public_id"];
    auto r = tr::download::download_link(storage().session("tok-bob"), link, work("got.txt"), fast_control());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(work("got.txt")), data);

    // Someone saves a new version while the first answer, still naming the
    // old one, is in use: its address is refused and the link resolved again.
    write_file(work("v2.txt"), random_bytes_of(10, 22));
    auto bob_api = tr::api::Api::create(storage().session("tok-bob"), "team-1");
    ASSERT_TRUE(tr::upload::upload_file(*bob_api, work("v2.txt"), tr::wire::NewVersion{up.node_id, up.version_id},
                                        fast_control()));
    auto old = storage().version(up.version_id);
    Json stale = {{"team_id", "team-1"}, {"name", "shared.txt"}, {"version_id", up.version_id}, {"node_id", up.node_id},
                  {"url", storage().base() + "/_storage/objects/" + up.version_id}, {"file_key", old["file_key"]},
                  {"size", old["size"]}, {"cipher_size", old["cipher_size"]}, {"chunk_size", old["chunk_size"]},
                  {"key_alg", old["key_alg"]}, {"content_mac", old["content_mac"]}, {"aad", old["aad"]}};
    storage().faults(Json::array({{{"match", {{"route", "link"}}}, {"json", stale}}}));
    auto changed = tr::download::download_link(storage().session(), link, work("got2.txt"), fast_control());
    EXPECT_EQ(storage().requests("link").size(), 3u);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "unexpected answer from team storage: the shared file changed during the download");
    EXPECT_FALSE(fs::exists(work("got2.txt")));
}

// Streams of the independent Python reference open here, and ours there.
class Reference : public StandInSuite<false> {
protected:
    Json run_reference(const std::vector<std::string>& args) {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        std::string cmd = "/usr/bin/python3 " + (fs::path(src ? src : ".") / "tests/standins/team_file_ref/team_file_ref.py").string();
        for (const auto& a : args) cmd += " '" + a + "'";
        cmd += " > " + work("ref.out").string();
        const int rc = std::system(cmd.c_str());
        auto text = read_file(work("ref.out"));
        Json out = Json::parse(std::string(text.begin(), text.end()));
        out["rc"] = rc;
        return out;
    }
};

TEST_F(Reference, OurStreamsOpenInTheReference) {
    for (std::size_t size : {0u, 1'048'576u, 2'100'000u}) {
        const Bytes data = random_bytes_of(size, 30);
        auto up = upload_bytes(data, "r" + std::to_string(size));
        auto v = storage().version(up.version_id);
        auto out = run_reference({"decrypt", v["file_key"], v["aad"]["team_id"], v["aad"]["node_id"],
                                  v["aad"]["version_id"], v["object_path"], work("plain").string()});
        ASSERT_EQ(out["rc"], 0) << out.dump();
        EXPECT_EQ(out["mac"], v["content_mac"]);
        EXPECT_EQ(read_file(work("plain")), data);
    }
}

TEST_F(Reference, ReferenceStreamsOpenHereWithAndWithoutTheLength) {
    const std::string key = common::base64::encode(std::span<const std::uint8_t>(random_bytes_of(32, 31)));
    struct Case {
        std::size_t size;
        std::string chunk;
        bool with_length;
    };
    int n = 0;
    for (const auto& c : std::vector<Case>{{0, "64", true}, {1000, "64", true}, {1000, "64", false},
                                           {0, "1048576", false}, {300'000, "65536", false}}) {
        const Bytes data = random_bytes_of(c.size, 32);
        write_file(work("plain"), data);
        const std::string vid = "vref" + std::to_string(n), nid = "nref" + std::to_string(n++);
        std::vector<std::string> args = {"encrypt", key, "team-1", nid, vid, work("plain").string(),
                                         work("stream").string(), "--chunk", c.chunk};
        if (!c.with_length) args.push_back("--no-length");
        auto out = run_reference(args);
        ASSERT_EQ(out["rc"], 0);
        storage().control("POST", "put_version",
                          {{"team_id", "team-1"}, {"new_node_id", nid}, {"version_id", vid}, {"name", nid},
                           {"object_path", work("stream").string()}, {"size", c.size},
                           {"chunk_size", std::stoul(c.chunk)}, {"file_key", key}, {"content_mac", out["mac"]}});
        auto r = tr::download::download_version(api(), vid, work("back"), fast_control());
        ASSERT_TRUE(r) << c.size << ": " << r.error().message();
        EXPECT_EQ(read_file(work("back")), data);
    }
}

class TransferTls : public StandInSuite<true> {};

TEST_F(TransferTls, RoundTripOverTls) {
    const Bytes data = random_bytes_of(1'500'000, 40);
    auto up = upload_bytes(data, "tls.bin");
    EXPECT_NE(up.version_id, "");
    storage().faults({{{"match", {{"route", "object_get"}}}, {"cut_after", 700'000}}});
    auto r = tr::download::download_version(api(), up.version_id, work("out.bin"), fast_control());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(work("out.bin")), data);
    EXPECT_EQ(storage().requests("object_get").size(), 2u);

    // Over an https session, a plain http storage address is refused.
    auto v = storage().version(up.version_id);
    Json item = {{"version_id", up.version_id}, {"node_id", up.node_id}, {"url", "http://127.0.0.1:1/o"},
                 {"file_key", v["file_key"]}, {"size", data.size()}, {"cipher_size", v["cipher_size"]},
                 {"chunk_size", 1048576}, {"key_alg", "A256GCM-STREAM-v1"}};
    storage().faults(Json::array({{{"match", {{"route", "access"}}},
                                   {"json", {{"items", Json::array({item})}, {"url_expires_in", 60}}}}}));
    auto plain = tr::download::download_version(api(), up.version_id, work("plain.bin"), fast_control());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "unexpected answer from team storage: storage address is not https");
}

}  // namespace
}  // namespace quorvy::testing

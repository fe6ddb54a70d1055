// The bridge installer against a local HTTPS release host with a throwaway CA,
// its host allowed through the fetcher's release hosts.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fs_guard/run_as_nobody.hpp"
#include "http_request/peers.hpp"
#include "mcp/host/bridge_install.hpp"
#include "mcp/server/transport.hpp"

namespace {

namespace bridge = quorvy::mcp::bridge_install;
namespace fs = std::filesystem;
using quorvy::testing::Process;
using quorvy::testing::read_text;
using Json = quorvy::common::json::Json;

// Creating the parent folders lets publish write into a version folder that does not exist yet.
// Opening the stream truncates, so a second write to one path replaces its content, and binary
// mode keeps the bytes equal to those the digests are computed over.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

const std::string ASSET(*bridge::asset_name());

// Owns one temporary folder and the server process working in it. The folder holds the CA files,
// the published files, the server's output and its request log, so it has to outlive the server.
struct ReleaseHost {
    fs::path dir;
    Process server;
    int port = 0;
    ReleaseHost() {
        const fs::path source = std::getenv("QUORVY_SOURCE_DIR");
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/quorvy-bridge-host-XXXXXX";
        dir = ::mkdtemp(tmpl);
        if (std::system(("bash " + (source / "tests/peers/make_test_ca.sh").string() + " " + dir.string()).c_str()) != 0)
            throw std::runtime_error("make_test_ca.sh failed");
        fs::create_directories(dir / "files");
        server.start({"python3", (source / "tests/standins/bridge_release/release_host.py").string(), dir.string(),
                      (dir / "files").string()},
                     dir / "server.out");
        // The server prints its port as the first line of its output. Waiting for the newline
        // avoids reading a half-written number, such as 43 out of 43127. After 200 tries of 50 ms,
        // about ten seconds, the port is still 0 and wait_for_port has to deal with it.
        for (int i = 0; i < 200 && port == 0; ++i) {
            const std::string first = read_text(dir / "server.out");
            if (first.find('\n') != std::string::npos) port = std::stoi(first);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        quorvy::testing::wait_for_port(port, "release host");
    }
    ~ReleaseHost() {
        // The server stops before its folder goes, so it cannot write there during the removal.
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The port is part of this host, while the fetcher's allow list names only the bare
    // "localhost".
    std::string host() const { return "localhost:" + std::to_string(port); }
    // An empty suffix publishes the program's own bytes. The failure tests use suffixes such as
    // ".status" to put a short text value beside that name instead.
    void publish(const std::string& version, const std::string& suffix, const std::string& content) {
        write(dir / "files" / version / (ASSET + suffix), content);
    }
    // Counts the lines of the request log. The host serves the whole suite, so only the difference
    // between two readings means something.
    std::size_t requests() const {
        const std::string log = read_text(dir / "requests.log");
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }
};

ReleaseHost* host = nullptr;

class BridgeInstall : public ::testing::Test {
protected:
    // The CA and the server are made once for the suite, and published files stay until its end.
    // Each test therefore uses version numbers of its own.
    static void SetUpTestSuite() { host = new ReleaseHost(); }
    static void TearDownTestSuite() {
        delete host;
        host = nullptr;
    }
    BridgeInstall() {
        char tmpl[] = "/tmp/quorvy-bridge-XXXXXX";
        root = ::mkdtemp(tmpl);
        // The bridge folder is a child of the temporary root, so a test can give the two different
        // permissions.
        dir = root / "mcp-bridge";
        fs::create_directories(dir);
    }
    ~BridgeInstall() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::pair<bridge::Outcome, bridge::Trail> install(const std::string& version, const std::string& digest) {
        return bridge::install_with(fetcher, dir, version, digest, host->host());
    }
    // The installed program, the record and the leftovers an install must not leave.
    std::string program() const { return read_text(dir / bridge::PROGRAM); }
    std::string record() const { return read_text(dir / bridge::RECORD); }
    // Directory iteration has no defined order. Sorting allows comparison with a fixed list, and
    // the expected lists name RECORD before PROGRAM because that is their sorted order.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root, dir;
    // This initializer runs while the fixture is being constructed and reads host->dir, so
    // SetUpTestSuite must have set host by then.
    bridge::HttpFetcher fetcher{{"localhost"}, {(host->dir / "ca.pem").string()}};
};

TEST_F(BridgeInstall, InstallsTheVerifiedProgramWithItsRecord) {
    const std::string bytes = "#!/bin/sh\necho bridge 1.2.4\n";
    host->publish("1.2.4", "", bytes);
    const std::string digest = quorvy::mcp::transport::hex_of_sha256(bytes);
    write(dir / bridge::PROGRAM, "old program");  // installing over an existing one

    auto [outcome, trail] = install("1.2.4", digest);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, dir / bridge::PROGRAM);
    // The trail names the steps in the order they were reached. The failure tests use its length
    // or last entry to tell where an install stopped.
    EXPECT_EQ(trail, (bridge::Trail{"fetch", "hash-compare", "set-permissions", "rename"}));
    EXPECT_EQ(program(), bytes);
    EXPECT_EQ(fs::status(dir / bridge::PROGRAM).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // An exact listing also shows that no staged download and no set-aside copy of the old program
    // remains.
    EXPECT_EQ(entries(), (std::vector<std::string>{std::string(bridge::RECORD), std::string(bridge::PROGRAM)}));

    auto parsed = Json::parse(record());
    EXPECT_EQ(parsed["version"], "1.2.4");
    EXPECT_EQ(parsed["sha256"], digest);
    // The third field is the install time, which differs from run to run, so only the field count
    // is checked here.
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(record().substr(0, 4), "{\n  ");
    EXPECT_EQ(fs::status(dir / bridge::RECORD).permissions() & fs::perms::all, static_cast<fs::perms>(0600));

    EXPECT_EQ(bridge::status_for(dir, "1.2.4").to_json().dump(),
              Json({{"state", "installed"}, {"path", (dir / bridge::PROGRAM).string()}, {"installedVersion", "1.2.4"},
                    {"appVersion", "1.2.4"}})
                  .dump());
    // The same version once more, with the digest in capitals.
    std::string upper = digest;
    // toupper is undefined for negative values, hence the cast through unsigned char. Digits pass
    // unchanged, so only the letters a to f differ from the first digest.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(install("1.2.4", upper).first);
    EXPECT_EQ(bridge::status_for(dir, "1.2.5").state, "update_available");
}

TEST_F(BridgeInstall, FailuresLeaveTheOldProgramAndRecord) {
    const std::string good = "new program";
    host->publish("2.0.0", "", good);
    host->publish("4.0.4", ".status", "404");
    host->publish("5.0.0", ".status", "500");
    host->publish("4.0.3", ".status", "403");
    const std::string digest = quorvy::mcp::transport::hex_of_sha256(good);
    // steps is the expected trail length: 1 means the install stopped at the fetch, 2 means it got
    // as far as the hash comparison.
    struct Case {
        std::string version, digest, error;
        std::size_t steps;
    };
    // Only a 404 gets the error for an unpublished version; 403 and 500 both count as a failed
    // download. The last case drops the digest's first character, leaving 63 that all match the
    // end of the right one, so a partial match must not pass.
    const std::vector<Case> cases = {
        {"4.0.4", digest, "bridge_not_published_for_this_version", 1},
        {"5.0.0", digest, "bridge_download_failed", 1},
        {"4.0.3", digest, "bridge_download_failed", 1},
        {"2.0.0", std::string(64, 'a'), "bridge_checksum_mismatch", 2},
        {"2.0.0", digest.substr(1), "bridge_checksum_mismatch", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + c.digest);
        // Both files are written anew in each round, so what one case does to them cannot affect
        // the next.
        write(dir / bridge::PROGRAM, "old program");
        write(dir / bridge::RECORD, R"({"version": "1.0.0", "sha256": "x", "installedAt": "y"})");
        auto [outcome, trail] = install(c.version, c.digest);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(trail.size(), c.steps);
        EXPECT_EQ(program(), "old program");
        // status_for reads the version out of the record, so 1.0.0 shows that the old record is
        // still there and still parses.
        EXPECT_EQ(bridge::status_for(dir, "2.0.0").installed_version, "1.0.0");
        EXPECT_EQ(entries(), (std::vector<std::string>{std::string(bridge::RECORD), std::string(bridge::PROGRAM)}));
    }
}

TEST_F(BridgeInstall, ABodyOverTheCapIsAFailedDownload) {
    // Both versions go one byte past the cap, the smallest size that must be refused. The all-zero
    // digest is never compared, because the trail ends at the fetch.
    host->publish("6.4.0", ".announce", std::to_string(bridge::MAX_DOWNLOAD + 1));
    host->publish("6.4.1", ".size", std::to_string(bridge::MAX_DOWNLOAD + 1));
    for (const std::string version : {"6.4.0", "6.4.1"}) {
        SCOPED_TRACE(version);
        auto [outcome, trail] = install(version, std::string(64, '0'));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "bridge_download_failed");
        EXPECT_EQ(trail, bridge::Trail{"fetch"});
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(BridgeInstall, AFailedFinalRenameLeavesTheOldProgram) {
    host->publish("3.0.0", "", "three");
    write(dir / bridge::PROGRAM, "old program");
    // The hook is armed before the install, so the earlier steps run normally and the failure
    // comes at the last one. The folder had no record beforehand, and the final listing shows that
    // none is written when the rename fails.
    bridge::test_hooks::fail_next_final_rename();
    auto [outcome, trail] = install("3.0.0", quorvy::mcp::transport::hex_of_sha256("three"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "bridge_download_failed");
    EXPECT_EQ(trail.back(), "rename");
    EXPECT_EQ(program(), "old program");
    EXPECT_EQ(entries(), std::vector<std::string>{std::string(bridge::PROGRAM)});
}

TEST_F(BridgeInstall, AProgramThatCannotBeMovedAsideStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to nobody";
    host->publish("3.1.0", "", "three one");
    write(dir / bridge::PROGRAM, "old program");
    // A sticky folder: nobody may add files but not move root's program.
    fs::permissions(dir, static_cast<fs::perms>(01777));
    // mkdtemp creates folders with mode 0700. Without these two changes nobody could reach the
    // bridge folder or the CA file in the host's folder.
    fs::permissions(root, static_cast<fs::perms>(0755));
    fs::permissions(host->dir, static_cast<fs::perms>(0755));
    // The outcome and the trail length are flattened into one string to be handed back.
    // "bridge_in_use 4" means that all four steps were reached and the move was refused.
    const std::string answer = quorvy::testing::run_as_nobody([&] {
        auto [outcome, trail] = install("3.1.0", quorvy::mcp::transport::hex_of_sha256("three one"));
        return outcome ? std::string("installed") : outcome.error() + " " + std::to_string(trail.size());
    });
    EXPECT_EQ(answer, "bridge_in_use 4");
    EXPECT_EQ(program(), "old program");
    EXPECT_EQ(entries(), std::vector<std::string>{std::string(bridge::PROGRAM)});
}

TEST_F(BridgeInstall, AddressesOffTheReleaseHostAreRefusedUnconnected) {
    host->publish("7.0.0", "", "seven");
    const std::size_t before = host->requests();
    const std::string path = "/7.0.0/" + ASSET;
    // The three are the right host over plain HTTP, the same server under an address that is not
    // on the allow list, and text that does not parse as an address.
    for (const std::string& url : {"http://localhost:" + std::to_string(host->port) + path,
                                   "https://127.0.0.1:" + std::to_string(host->port) + path, std::string("not a url")}) {
        SCOPED_TRACE(url);
        auto fetched = fetcher.fetch(url);
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error(), bridge::FetchError::Failed);
    }
    EXPECT_EQ(host->requests(), before);
    // The allowed address reaches the host.
    EXPECT_EQ(fetcher.fetch("https://localhost:" + std::to_string(host->port) + path).value_or(""), "seven");
    EXPECT_EQ(host->requests(), before + 1);
}

TEST(BridgeStatus, AProgramSetAsideByAStoppedInstallComesBack) {
    char tmpl[] = "/tmp/quorvy-bridge-aside-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const std::string aside = std::string(bridge::PROGRAM) + ".old-";
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    };
    // No program under its name: the newest set-aside copy takes it.
    write(dir / (aside + "900"), "older");
    write(dir / (aside + "1000"), "newer");
    bridge::sweep_staging(dir);
    EXPECT_EQ(names(), std::vector<std::string>{std::string(bridge::PROGRAM)});
    std::ifstream in(dir / bridge::PROGRAM);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
    // A program in place: the copy beside it goes.
    write(dir / (aside + "1100"), "older");
    bridge::sweep_staging(dir);
    EXPECT_EQ(names(), std::vector<std::string>{std::string(bridge::PROGRAM)});
    fs::remove_all(dir);
}

TEST(BridgeStatus, FollowsTheRecordAndTheProgram) {
    char tmpl[] = "/tmp/quorvy-bridge-status-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const std::string record = R"({"version": "1.2.3", "sha256": "ab", "installedAt": "2026-01-01T00:00:00.000Z"})";
    struct Case {
        std::optional<std::string> record;
        bool program;
        std::string state;
        std::optional<std::string> installed;
    };
    // Being installed takes both a program and a readable record. A record alone still reports its
    // version, and an unknown extra field is accepted. A repeated key, a version that is not a
    // string, a missing installedAt, an array or trailing text each make the record count as
    // absent.
    const std::vector<Case> cases = {
        {std::nullopt, false, "not_installed", std::nullopt},
        {record, false, "not_installed", "1.2.3"},
        {std::nullopt, true, "not_installed", std::nullopt},
        {record, true, "update_available", "1.2.3"},
        {R"({"version": "1.2.4", "sha256": "ab", "installedAt": "t", "more": 1})", true, "installed", "1.2.4"},
        // Unreadable records are no record.
        {R"({"version": "1.2.4", "version": "1.2.4", "sha256": "ab", "installedAt": "t"})", true, "not_installed",
         std::nullopt},
        {R"({"version": 124, "sha256": "ab", "installedAt": "t"})", true, "not_installed", std::nullopt},
        {R"({"version": "1.2.4", "sha256": "ab"})", true, "not_installed", std::nullopt},
        {R"(["1.2.4"])", true, "not_installed", std::nullopt},
        {R"({"version": "1.2.4", "sha256": "ab", "installedAt": "t"} x)", true, "not_installed", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.value_or("no record"));
        // The folder is rebuilt for each case, so no record or program carries over from the one
        // before.
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.record) write(dir / bridge::RECORD, *c.record);
        if (c.program) write(dir / bridge::PROGRAM, "p");
        const auto status = bridge::status_for(dir, "1.2.4");
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.installed_version, c.installed);
        // The path is filled in even when no program exists there.
        EXPECT_EQ(status.path, (dir / bridge::PROGRAM).string());
    }
    fs::remove_all(dir);
}

TEST(BridgeStatus, NoBuiltDigestInstallsNothing) {
    // A fetcher that fails the test when it is called, which proves that a missing digest stops
    // the install before any download.
    struct Never : bridge::Fetcher {
        std::expected<std::string, bridge::FetchError> fetch(const std::string&) override {
            ADD_FAILURE() << "fetched";
            return std::unexpected(bridge::FetchError::Failed);
        }
    } never;
    auto [outcome, trail] = bridge::install_with(never, "/nonexistent/mcp-bridge", "1.0.0", std::nullopt, "h");
    EXPECT_EQ(outcome.error(), "bridge_cannot_verify");
    EXPECT_TRUE(trail.empty());
    // The target's parent does not exist either, so this also shows that the refusal comes before
    // any folder is created.
    EXPECT_FALSE(fs::exists("/nonexistent"));
}

}  // namespace

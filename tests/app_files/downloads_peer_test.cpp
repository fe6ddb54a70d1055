// Update and extension bundle downloads against a local HTTPS server with a
// throwaway CA playing the release and bundle hosts.
#include <openssl/evp.h>

#include <future>

#include "app_files/downloads.hpp"
#include "fixture.hpp"
#include "http_request/peers.hpp"
#include "support/time_scale.hpp"


using namespace quorvy::testing;
namespace files = quorvy::app_files;

namespace {

// Gives the digest in small letters, 64 characters for the 32 bytes of SHA-256.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first, so 0x3c is written as "3c". The braces append two
    // characters at once.
    for (unsigned i = 0; i < n; ++i) out += {digits[md[i] >> 4], digits[md[i] & 15]};
    return out;
}

// Used to show that checksums are compared without regard to case. The cast to unsigned char is
// needed because toupper is undefined for negative values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The answer of a kept download, as show() writes it.
std::string stored_as(const fs::path& p, std::size_t bytes) {
    // The result is compared as text, so the keys and their order must match what show() prints
    // for a real download.
    return "= " + Json{{"path", p.string()}, {"bytes_written", bytes}}.dump();
}

// Everything below a folder, as relative paths.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // A missing folder looks the same as an empty one, so the refusal tests need not care whether
    // the download had already made it.
    if (!fs::exists(dir)) return out;
    // Folders are listed as well as files, so even an empty folder left behind is noticed.
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The release server and its CA, shared by the whole suite.
struct ReleaseServer {
    // Holds the CA, the served files and the server's output, so removing this one folder cleans
    // up everything.
    fs::path dir;
    Process server;
    int port = 0;
    ReleaseServer() {
        // The variable must be set, because a path cannot be built from the null pointer that
        // getenv gives otherwise.
        fs::path peers = fs::path(std::getenv("QUORVY_SOURCE_DIR")) / "tests" / "peers";
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvy-release-XXXXXX";
        dir = ::mkdtemp(tmpl);
        if (std::system(("bash " + (peers / "make_test_ca.sh").string() + " " + dir.string()).c_str()) != 0)
            throw std::runtime_error("make_test_ca.sh failed");
        fs::create_directories(dir / "files");
        for (const char* n : {"v1_2_3_4.exe", "v1_1_9.exe", "noversion.exe"})
            if (!std::string(QUORVY_PE_FIXTURES).empty()) fs::copy_file(fs::path(QUORVY_PE_FIXTURES) / n, dir / "files" / n);
        write_file(dir / "files" / "bundle.js", "export default () => 42;\n");
        // A body of plain letters, so no version can be read from it; one of the refusal cases
        // depends on that.
        write_file(dir / "files" / "Quorvy.AppImage", std::string(5000, 'A'));
        // The output goes to a file because the server announces its port there; the loop below
        // reads it back.
        server.start({"python3", (peers / "release_server.py").string(), dir.string(), (dir / "files").string()},
                     dir / "server.out");
        // Polls for at most 200 times 50 ms, about 10 seconds plus the reads.
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::string first = read_text(dir / "server.out");
            // Waits for the newline before parsing, since half a line would give a wrong port:
            // "438" where "43817" was on its way.
            if (first.find('\n') != std::string::npos) port = std::stoi(first);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        wait_for_port(port, "release server");
    }
    ~ReleaseServer() {
        // The server is stopped before its files are removed. The error code form of remove_all
        // keeps a failed cleanup from throwing out of the destructor.
        server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port) + path;
    }
    std::string file(const std::string& name) const { return read_text(dir / "files" / name); }
};

// A pointer, so that the server starts with the suite and not when the program loads. It is valid
// only between SetUpTestSuite and TearDownTestSuite.
ReleaseServer* peer = nullptr;

}  // namespace

class DownloadTest : public FilesTest {
protected:
    // Runs once, before the first fixture is built, which the constructor below relies on when it
    // reads peer->dir.
    static void SetUpTestSuite() { peer = new ReleaseServer(); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    DownloadTest() {
        files::DownloadSettings s;
        s.hosts = {"127.0.0.1", "127.0.0.1", "localhost", "/files/"};
        // Generous: a loaded machine can take more than a second for the TLS handshake.
        s.stall_timeout = std::chrono::seconds(5);
        // Without the throwaway CA among the roots, the TLS handshake with the local server would
        // fail.
        s.extra_root_certificates = {(peer->dir / "ca.pem").string()};
        shell.app().manage(s);
    }
    void SetUp() override {
        // Skips each test of the suite, including those that need no installer. The server's
        // constructor leaves out the installer files under the same condition.
        if (std::string(QUORVY_PE_FIXTURES).empty()) GTEST_SKIP() << "the mingw binutils are not installed";
    }
    // A reference to the app's own state, so a limit changed in a test applies to the downloads
    // that follow. It relies on the constructor having registered the settings.
    files::DownloadSettings& settings() { return *shell.app().try_state<files::DownloadSettings>(); }
    fs::path updates() { return data() / "temp" / "updates"; }
    fs::path bundles() { return data() / "extensions"; }

    // An absent checksum and an absent expected version are passed on as such, so the cases can
    // tell a missing value from an empty one.
    std::string update(const std::string& url, const std::string& filename, std::optional<std::string> sha,
                       std::optional<std::string> expected = std::nullopt) {
        return show(files::download_update(app(), {url, filename, std::move(sha), std::move(expected)}));
    }
    std::string bundle(const std::string& url, const std::string& slug, const std::string& version,
                       const std::string& sha) {
        return show(files::download_extension_bundle(app(), {url, slug, version, sha}));
    }
};

TEST_F(DownloadTest, KeepsAVerifiedNewerInstallerUnderItsFinalName) {
    const std::string exe = peer->file("v1_2_3_4.exe");
    // The request asks for "../../Quorvy-Setup.exe"; only the last part is used, so the file stays
    // in the updates folder.
    const fs::path stored = updates() / "Quorvy-Setup.exe";
    // Through a redirect that stays on an allowed host, with the checksum in capitals.
    auto answer = shell.invoke("download_update",
                               {{"request",
                                 {{"url", peer->url("/redirect?to=" + peer->url("/files/v1_2_3_4.exe"))},
                                  {"filename", "../../Quorvy-Setup.exe"},
                                  {"sha256", upper(sha256_hex(exe))},
                                  {"expectedVersion", "v1.2.3"},
                                  {"ignored", 1}}}});
    // The declared version "v1.2.3" is accepted for a build that other cases report as 1.2.3, so a
    // leading v does not matter, and the unknown key "ignored" does no harm.
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, (Json{{"path", stored.string()}, {"bytes_written", exe.size()}}));
    EXPECT_EQ(read_file(stored), exe);
    // The exact listing also shows that no partial file remains beside the finished one.
    EXPECT_EQ(tree(updates()), std::vector<std::string>{"Quorvy-Setup.exe"});

    std::optional<Json> last_progress;
    // Later events overwrite earlier ones, which leaves the final progress report to check.
    for (const auto& [name, payload] : shell.events())
        if (name == files::kUpdateProgressEvent) last_progress = payload;
    ASSERT_TRUE(last_progress);
    // Progress repeats the filename as it was requested, not the shortened one, so a listener can
    // match it to its request. At the end both byte counts equal the file's size.
    EXPECT_EQ(*last_progress, (Json{{"filename", "../../Quorvy-Setup.exe"}, {"bytesWritten", exe.size()},
                                    {"totalBytes", exe.size()}}));

    // A second download under the same name replaces the first; a refused one removes the old file too.
    write_file(stored, "older");
    // The file "older" written above is replaced in full, not appended to or kept.
    EXPECT_EQ(update(peer->url("/files/v1_2_3_4.exe"), "Quorvy-Setup.exe", sha256_hex(exe)),
              stored_as(stored, exe.size()));
    EXPECT_EQ(read_file(stored), exe);
}

TEST_F(DownloadTest, RefusalsLeaveNothingInTheUpdatesFolder) {
    const std::string exe = peer->file("v1_2_3_4.exe");
    const std::string sha = sha256_hex(exe);
    const std::string not_official = "! Download URL must be from the official release server";
    // 4 << 20 is 4194304, the number in the answer expected for the endless body. The installer
    // has to fit below it, or the version cases would fail on size first.
    settings().update_size_limit = 4 << 20;
    struct Case {
        std::string url, filename;
        // An absent and an empty checksum get the same answer. An empty expected version means
        // that the request declares none, so only the comparison with the installed version
        // applies.
        std::optional<std::string> sha, expected;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"", "x.exe", sha, {}, "! Invalid download URL"},
        {"https://", "x.exe", sha, {}, "! Invalid download URL"},
        {"http://127.0.0.1:" + std::to_string(peer->port) + "/files/v1_2_3_4.exe", "x.exe", sha, {},
         "! Download URL must use HTTPS"},
        {"data:text/plain,hi", "x.exe", sha, {}, "! Download URL must use HTTPS"},
        {peer->url("/files/v1_2_3_4.exe", "localhost"), "x.exe", sha, {}, not_official},
        {"https://127.0.0.1.evil.example/x.exe", "x.exe", sha, {}, not_official},
        {"https://127.0.0.1@evil.example/x.exe", "x.exe", sha, {}, not_official},
        {"https://evil.example\\@127.0.0.1/x.exe", "x.exe", sha, {}, not_official},
        {"https://evil.example#@127.0.0.1/x.exe", "x.exe", sha, {}, not_official},
        {peer->url("/status/404"), "x.exe", sha, {}, "! Download failed: HTTP 404"},
        {peer->url("/status/500"), "x.exe", sha, {}, "! Download failed: HTTP 500"},
        {peer->url("/redirect?to=" + peer->url("/files/v1_2_3_4.exe", "localhost")), "x.exe", sha, {},
         "! Download failed: redirect refused: Download URL must be from the official release server"},
        {peer->url("/redirect?to=http://127.0.0.1:" + std::to_string(peer->port) + "/files/v1_2_3_4.exe"), "x.exe",
         sha, {}, "! Download failed: redirect refused: Download URL must use HTTPS"},
        {peer->url("/files/v1_2_3_4.exe"), "..", sha, {}, "! Invalid filename"},
        {peer->url("/files/v1_2_3_4.exe"), "", sha, {}, "! Invalid filename"},
        {peer->url("/files/v1_2_3_4.exe"), "/", sha, {}, "! Invalid filename"},
        {peer->url("/files/v1_2_3_4.exe"), "x.exe", std::nullopt, {},
         "! sha256 checksum is required for update integrity verification"},
        {peer->url("/files/v1_2_3_4.exe"), "x.exe", "", {},
         "! sha256 checksum is required for update integrity verification"},
        {peer->url("/files/v1_2_3_4.exe"), "x.exe", sha + "\n", {}, "! Download checksum mismatch"},
        {peer->url("/files/v1_2_3_4.exe"), "x.exe", sha256_hex("other"), {}, "! Download checksum mismatch"},
        {peer->url("/files/v1_2_3_4.exe"), "x.exe", sha, "1.3.0",
         "! Refusing to install: the update manifest declared version 1.3.0 but the downloaded build is version "
         "1.2.3."},
        {peer->url("/files/v1_1_9.exe"), "x.exe", sha256_hex(peer->file("v1_1_9.exe")), {},
         "! Refusing to install: the downloaded build is version 1.1.9, which is not newer than the installed "
         "version 1.1.9. The update manifest may have been tampered with."},
        {peer->url("/files/noversion.exe"), "x.exe", sha256_hex(peer->file("noversion.exe")), {},
         "! Refusing to install: this artifact's version should have been readable and was not (no "
         "VS_FIXEDFILEINFO version resource in the .exe)."},
        {peer->url("/files/Quorvy.AppImage"), "Quorvy.AppImage", sha256_hex(peer->file("Quorvy.AppImage")), {},
         "! Refusing to install: the update's real version could not be verified (no readable embedded version for "
         "a .appimage artifact)."},
        {peer->url("/files/v1_2_3_4.exe"), "quorvy_1.2.3_amd64.deb", sha, {},
         "! Refusing to install: the update's real version could not be verified (no readable embedded version for "
         "a .deb artifact)."},
        {peer->url("/status/204"), "empty.exe", sha256_hex(""), {},
         "! Refusing to install: this artifact's version should have been readable and was not (no "
         "VS_FIXEDFILEINFO version resource in the .exe)."},
        {peer->url("/stall?after=5000"), "x.exe", sha, {}, "! Download stream error: no data received for 5 s"},
        {peer->url("/slow-head?ms=12000"), "x.exe", sha, {}, "! Download failed: no answer within 5 s"},
        {peer->url("/endless"), "x.exe", sha, {}, "! Download too large: more than 4194304 bytes"},
    };
    // The version cases use the right checksum so that they get past that check. A build equal to
    // the installed 1.1.9 is refused, since it must be newer. The kind of artifact follows the
    // requested filename: the same installer bytes asked for as a .deb have no readable version.
    // The empty 204 body matches the checksum of "" and is stopped by the version check.
    for (const auto& c : cases) {
        EXPECT_EQ(update(c.url, c.filename, c.sha, c.expected), c.answer) << c.url << " as " << c.filename;
        // Checked after every case, including those that fail in mid-stream after data may have
        // been written.
        EXPECT_EQ(tree(updates()), std::vector<std::string>{}) << c.url << " left something behind";
    }
    // One byte less than the installer, so the smallest possible excess is refused. It is set
    // after the loop because the cases there need the whole file to fit.
    settings().update_size_limit = exe.size() - 1;
    EXPECT_EQ(update(peer->url("/files/v1_2_3_4.exe"), "x.exe", sha),
              "! Download too large: more than " + std::to_string(exe.size() - 1) + " bytes");
    EXPECT_EQ(tree(updates()), std::vector<std::string>{});
}

TEST_F(DownloadTest, BundlesAreKeptPerVersionOnlyWithTheirChecksum) {
    const std::string js = peer->file("bundle.js");
    const std::string sha = sha256_hex(js);
    const std::string on_bundle_host = peer->url("/files/bundle.js", "localhost");
    // The very address that is refused here for an update is accepted below for a bundle.
    EXPECT_EQ(update(on_bundle_host, "x.exe", sha), "! Download URL must be from the official release server");

    // "../tm" is cut to "tm", so the bundle stays in the bundles folder, and the checksum in
    // capitals is accepted.
    EXPECT_EQ(bundle(on_bundle_host, "../tm", "1.0.0", upper(sha)),
              stored_as(bundles() / "tm" / "1.0.0" / "main.js", js.size()));
    EXPECT_EQ(bundle(peer->url("/files/bundle.js"), "tm", "1.1.0", sha),
              stored_as(bundles() / "tm" / "1.1.0" / "main.js", js.size()));
    EXPECT_EQ(read_file(bundles() / "tm" / "1.0.0" / "main.js"), js);
    // The second version is stored beside the first and does not replace it.
    EXPECT_EQ(tree(bundles()), (std::vector<std::string>{"tm", "tm/1.0.0", "tm/1.0.0/main.js", "tm/1.1.0",
                                                         "tm/1.1.0/main.js"}));

    struct Case {
        std::string url, slug, version, sha, answer;
    };
    // Nothing is ever stored for the slug nb, so a folder made too early for it would show up in
    // the listing. The tm case with version 3.0.0 does the same for a new version under an
    // existing slug. The trailing space in its checksum is not trimmed. The path prefix ends in a
    // slash, so /filesx/ does not pass for /files/.
    for (const auto& c : std::vector<Case>{
             {peer->url("/files/bundle.js"), "..", "1.0.0", sha, "! Invalid extension slug"},
             {peer->url("/files/bundle.js"), "nb", "..", sha, "! Invalid extension version"},
             {peer->url("/files/bundle.js"), "nb", "2.0.0", "",
              "! sha256 checksum is required for extension bundle verification"},
             {peer->url("/files/bundle.js"), "nb", "2.0.0", sha256_hex("x"), "! Extension bundle checksum mismatch"},
             {peer->url("/files/bundle.js"), "tm", "3.0.0", sha + " ", "! Extension bundle checksum mismatch"},
             {peer->url("/status/404"), "nb", "2.0.0", sha, "! Download failed: HTTP 404"},
             {peer->url("/redirect?to=https://example.invalid/x.js"), "nb", "2.0.0", sha,
              "! Download failed: redirect refused: Download URL must be from the official release server"},
             // The bundle host serves other buckets too: only the bundle path prefix is ours.
             {peer->url("/other-bucket/bundle.js", "localhost"), "nb", "2.0.0", sha,
              "! Download URL must be from the official release server"},
             {peer->url("/filesx/bundle.js", "localhost"), "nb", "2.0.0", sha,
              "! Download URL must be from the official release server"},
             {peer->url("/redirect?to=" + peer->url("/other-bucket/bundle.js", "localhost")), "nb", "2.0.0", sha,
              "! Download failed: redirect refused: Download URL must be from the official release server"},
             {peer->url("/stall?after=10"), "nb", "2.0.0", sha, "! Download stream error: no data received for 5 s"},
         }) {
        EXPECT_EQ(bundle(c.url, c.slug, c.version, c.sha), c.answer) << c.slug << "@" << c.version;
        // Besides finding leftovers, this shows that a refused download does not disturb the
        // versions already stored.
        EXPECT_EQ(tree(bundles()), (std::vector<std::string>{"tm", "tm/1.0.0", "tm/1.0.0/main.js", "tm/1.1.0",
                                                             "tm/1.1.0/main.js"}))
            << c.slug << "@" << c.version << " left something behind";
    }

    // A null checksum is turned down while the arguments are read, before any download starts. An
    // empty string gets through that step and is refused by the download itself, as in the cases
    // above.
    auto null_sha = shell.invoke("download_extension_bundle",
                                 {{"request", {{"url", on_bundle_host}, {"slug", "nb"}, {"version", "1"}, {"sha256", nullptr}}}});
    EXPECT_FALSE(null_sha.ok);
    EXPECT_EQ(null_sha.value,
              "invalid args `request` for command `download_extension_bundle`: invalid type: null, expected a string");

    // Both versions go in one call, together with the tm folder itself.
    EXPECT_EQ(show(files::delete_extension_bundle(app(), "tm")), "= null");
    EXPECT_EQ(tree(bundles()), std::vector<std::string>{});
}

// A body dripped a byte at a time keeps the stall timer from firing: the
// overall time ends it, and the owner's stop ends it sooner.
TEST_F(DownloadTest, ADripEndsAtTheOverallTimeOrWhenTheDownloadsAreStopped) {
    // One byte every 100 ms is far below the 5 second stall limit, so only the overall time or a
    // stop can end it.
    const std::string drip = peer->url("/drip?ms=100");
    settings().total_timeout = std::chrono::seconds(3);
    const auto started = std::chrono::steady_clock::now();
    // The stream fails before there is a whole body to check, so the checksum passed here plays no
    // part in the answer.
    EXPECT_EQ(update(drip, "x.exe", sha256_hex("")), "! Download stream error: not finished within 3 s");
    EXPECT_EQ(bundle(drip, "nb", "2.0.0", sha256_hex("")), "! Download stream error: not finished within 3 s");
    // Two downloads of 3 seconds each take about 6, which leaves a wide margin below the scaled
    // limit for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(std::chrono::seconds(20)));
    EXPECT_EQ(tree(updates()), std::vector<std::string>{});

    // Set far beyond the test's length, so that the end of the next download can only come from
    // the stop.
    settings().total_timeout = std::chrono::hours(2);
    // update() blocks until the download ends, so it runs on another thread while this one calls
    // the stop.
    auto answer = std::async(std::launch::async, [&] { return update(drip, "x.exe", sha256_hex("")); });
    // Gives the download time to get under way. A stop does not carry over to later downloads, as
    // the last check shows, so it has to come while this one is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    files::stop_downloads();
    // The limit is scaled for slow machines but far below the two hours set above, so a stop
    // without effect fails here.
    ASSERT_EQ(answer.wait_for(scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(answer.get(), "! Download cancelled");
    EXPECT_EQ(tree(updates()), std::vector<std::string>{});
    // Later downloads run as usual.
    const std::string js = peer->file("bundle.js");
    // Shows that the stop leaves no lasting state behind: the next download is not cancelled.
    EXPECT_EQ(bundle(peer->url("/files/bundle.js"), "tm", "1.0.0", sha256_hex(js)),
              stored_as(bundles() / "tm" / "1.0.0" / "main.js", js.size()));
}

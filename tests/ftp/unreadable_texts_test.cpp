// A file or folder that the path guard lets through but that cannot be opened
// (mode 000) reads as each command's own text, not as a failure to resolve:
// an upload, an archive export, a picked form file and the browser's upload
// tool. The commands run with the effective user "nobody", so permissions
// bite although the tests run as root.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fs_guard/run_as_nobody.hpp"
#include "ftp_peers.hpp"
#include "mcp_browser/browser_upload/upload.hpp"
#include "support/headless_app.hpp"

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;
using namespace std::chrono_literals;

// Only a success gets the "ok " prefix, so a command that unexpectedly works cannot match an
// expected error text. Strings come back raw and other values as JSON, so a null success reads "ok
// null".
std::string text_of(const HeadlessApp::Answer& a) {
    return (a.ok ? "ok " : "") + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
}

class UnreadableTexts : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvy-unreadable-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // mkdtemp makes the directory with mode 0700. Others need read and search rights here, or
        // "nobody" would already be stopped at the directory and the modes of the entries below
        // would never be tested.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(dir / "locked.txt") << "locked";
        fs::permissions(dir / "locked.txt", fs::perms::none);
        fs::create_directory(dir / "locked");
        std::ofstream(dir / "locked" / "inside.txt") << "inside";
        // The folder is closed only after its file is written.
        fs::permissions(dir / "locked", fs::perms::none);
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner access again so that the folder can be listed and emptied. The
        // error_code overloads keep a failed cleanup from throwing out of the teardown.
        fs::permissions(dir / "locked", fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    // The last transfer event of id (bounded).
    Json last_event(const std::string& id) {
        // Polls the app's recorded events every 5 ms until one for this id has done set, and
        // returns its payload. After 30 s it records a test failure and returns a null Json, so a
        // lost event cannot hang the run.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& [name, payload] : app.events())
                if (name == "ftp:transfer_progress" && payload["transferId"] == id && payload["done"] == true)
                    return payload;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no last event for " << id;
        return Json();
    }

    fs::path dir;
    HeadlessApp app;
};

TEST_F(UnreadableTexts, EachCommandWordsAnUnopenableFileItsOwnWay) {
    static ftp::test::ScriptPeer vsftpd("vsftpd.sh", {"plain"});
    auto connected = app.invoke("ftp_connect", {{"connId", "c1"}, {"protocol", "ftp"}, {"host", "127.0.0.1"},
                                                {"port", vsftpd.port()}, {"username", "quorvy-ftp"},
                                                {"password", "ftp-secret"}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
    const std::string file = (dir / "locked.txt").string();
    const std::string folder = (dir / "locked").string();
    // Taken from strerror rather than spelled out, so the expected texts follow the C library's
    // own wording.
    const std::string denied = std::strerror(EACCES);
    const std::string fifo = (dir / "pipe").string();
    // Unlike the locked entries, the FIFO has a mode with read bits, and its case expects a
    // complaint about the file type, not about permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_TRUE(app.invoke("register_upload_path", {{"path", file}}).ok);

    // run returns everything the command said as one string, which must equal expect exactly.
    struct Case {
        std::string name;
        std::function<std::string()> run;
        std::string expect;
    };
    const Case cases[] = {
        {"ftp_upload answers null, then its last event",
         [&] {
             // The upload reports in two steps: the call itself answers null, and the failure
             // arrives later as an event. Any other direct answer is returned with "answered " in
             // front, which cannot equal the expected text.
             auto a = app.invoke("ftp_upload", {{"connId", "c1"}, {"transferId", "up-locked"}, {"localPath", file},
                                                {"remotePath", "/locked.txt"}});
             if (!a.ok || !a.value.is_null()) return "answered " + text_of(a);
             // dump keeps the JSON quotes, which is why the expected text is also built through
             // Json and dump.
             return last_event("up-locked")["error"].dump();
         },
         Json("cannot open " + file + ": " + denied).dump()},
        {"ftp_upload of a FIFO, which the copy cannot read from its handle",
         [&] {
             auto a = app.invoke("ftp_upload", {{"connId", "c1"}, {"transferId", "up-fifo"}, {"localPath", fifo},
                                                {"remotePath", "/fifo.txt"}});
             if (!a.ok || !a.value.is_null()) return "answered " + text_of(a);
             return last_event("up-fifo")["error"].dump();
         },
         Json("cannot open " + fifo + ": not a regular file").dump()},
        {"ftp_local_export of a file",
         [&] {
             // "nobody" has no write right in the directory either, so out.zip could not be
             // created. The expected text names the source, so that is the error which must be
             // reported.
             return text_of(app.invoke("ftp_local_export",
                                       {{"sources", {file}}, {"dest", (dir / "out.zip").string()}}));
         },
         "cannot open " + file + ": " + denied},
        {"ftp_local_export of a folder",
         [&] {
             return text_of(app.invoke("ftp_local_export",
                                       {{"sources", {folder}}, {"dest", (dir / "out.zip").string()}}));
         },
         "cannot read " + folder + ": " + denied},
        {"send_http_request with a picked form file",
         [&] {
             const Json request = {{"method", "POST"},
                                   {"url", "http://127.0.0.1:9/"},
                                   {"headers", Json::object()},
                                   {"multipart", {{{"name", "f"}, {"file_path", file}}}}};
             return text_of(app.invoke("send_http_request", {{"request", request}}));
         },
         "Failed to read file " + file + ": " + denied},
        {"browser_upload_file",
         [&] {
             // Called directly instead of through invoke, so code and message are joined here.
             // With EACCES the code is still file_not_found, and only the message tells the real
             // reason.
             auto r = mcp::browser_upload::upload(app.app(), {{"ref", "e1"}, {"path", file}});
             return r ? "ok " + r->dump() : r.error().code.value_or("") + ": " + r.error().message;
         },
         "file_not_found: " + denied},
    };
    for (const auto& c : cases) {
        std::string got;
        {
            // The identity change lasts for this block only, so the comparison and later the
            // teardown run as the original user again.
            AsNobody nobody;
            got = c.run();
        }
        // EXPECT rather than ASSERT, so one wrong text does not hide the results of the remaining
        // cases.
        EXPECT_EQ(got, c.expect) << c.name;
    }
    (void)app.invoke("ftp_disconnect_all", Json::object());
}

}  // namespace
}  // namespace quorvy::testing

// A FIFO where a command reads a file by name, in the user's folders, the
// home or the application's own folders: a writer holds it open and never
// writes, so a reader that opened it would wait for ever, and with it every
// later command. Each command answers at once, and a later one still answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "support/time_scale.hpp"

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class FifoReaders : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::getenv("HOME");
        config = app.app().paths().app_config;
    }

    // A FIFO at p that a writer holds open (O_RDWR opens at once) and never
    // writes; the writer's descriptor.
    int make_fifo(const fs::path& p) {
        fs::create_directories(p.parent_path());
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        return ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    }

    // The answer of a command, which must come within the (scaled) deadline.
    // When it does not, the writer goes, so that the waiting read ends, and
    // the row fails.
    std::string answer_of(const std::string& cmd, const Json& args, int& writer) {
        auto pending = app.backend().invoke(app.app(), cmd, args);
        if (pending.wait_for(scaled(10s)) != std::future_status::ready) {
            ADD_FAILURE() << cmd << " did not answer";
            if (writer >= 0) ::close(std::exchange(writer, -1));
        }
        auto a = pending.get();
        return (a.ok ? "ok " : "") + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
    }

    HeadlessApp app;
    fs::path home, config;
};

TEST_F(FifoReaders, AFifoWhereACommandReadsStallsNoCommandAndNoLaterOne) {
    struct Case {
        std::string name, command;
        fs::path fifo;
        std::function<Json(const fs::path&)> args;
        std::string answer;  // what the answer holds
    };
    const std::vector<Case> cases = {
        {"a store file in the configuration folder", "editors_list", config / "external_editors.json",
         [](const fs::path&) { return Json::object(); }, "ok "},
        {"a picked file uploaded to team storage", "team_files_upload", home / "Documents/up.bin",
         [](const fs::path& p) {
             return Json{{"transferId", "t1"}, {"teamId", "team-1"}, {"path", p.string()}, {"name", "up.bin"}};
         },
         "not a regular file"},
        {"a certificate file copied into the account", "save_certificate_file", home / "Documents/client.pem",
         [](const fs::path& p) { return Json{{"sourcePath", p.string()}, {"certId", "c1"}, {"fileType", "cert"}}; },
         "Failed to copy certificate file: the source path is not an existing regular file"},
        // The trusted roots file SSL_CERT_FILE names, as for every program that speaks TLS.
        {"the trusted roots a gRPC call over TLS reads", "call_grpc_unary", home / "Documents/roots.pem",
         [](const fs::path& p) {
             ::setenv("SSL_CERT_FILE", p.c_str(), 1);
             return Json{{"address", "127.0.0.1:1"}, {"service", "quorvy.peer.Greeter"}, {"method", "SayHello"},
                         {"requestJson", "{}"},     {"metadata", Json::array()},        {"useTls", true},
                         {"protoPath", nullptr}};
         },
         "no system root certificates at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int writer = make_fifo(c.fifo);
        ASSERT_GE(writer, 0);
        const std::string got = answer_of(c.command, c.args(c.fifo), writer);
        EXPECT_NE(got.find(c.answer), std::string::npos) << got;
        if (writer >= 0) ::close(writer);
        fs::remove(c.fifo);
        ::unsetenv("SSL_CERT_FILE");
    }
    int none = -1;
    EXPECT_TRUE(answer_of("editors_list", Json::object(), none).starts_with("ok ")) << "a later command";
}

// The usage scan walks the agents' log folders in the home and opens each log
// it met as a regular file; a local process swaps a log for a FIFO between
// the two, over and over. Every scan answers, and counts the logs it read.
TEST_F(FifoReaders, AUsageLogSwappedForAFifoStallsNoScan) {
    const fs::path logs = home / ".claude/projects/p";
    const std::string line =
        R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"id":"m1","model":"m","usage":{"input_tokens":1,"output_tokens":1}}})";
    put(logs / "a.jsonl", line + "\n");
    int writer = make_fifo(logs / ".fifo");
    ASSERT_GE(writer, 0);
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        for (int i = 0; !stop; ++i) {
            // The FIFO takes the log's name, then a fresh log takes it back
            // (a new modification time, so that no scan answers from its cache).
            (void)::link((logs / ".fifo").c_str(), (logs / ".fifo2").c_str());
            (void)::rename((logs / ".fifo2").c_str(), (logs / "a.jsonl").c_str());
            put(logs / ".log", line + "\n");
            (void)::rename((logs / ".log").c_str(), (logs / "a.jsonl").c_str());
        }
    });
    for (int round = 0; round < 200 && !HasFailure(); ++round)
        EXPECT_TRUE(answer_of("ai_usage_history_scan", {{"days", 120}}, writer).starts_with("ok "));
    stop = true;
    racer.join();
    if (writer >= 0) ::close(writer);
    int none = -1;
    EXPECT_TRUE(answer_of("editors_list", Json::object(), none).starts_with("ok ")) << "a later command";
}

// A picture taken in as an attachment is kept in the attachment store under a
// name its content gives, then read there for its size and thumbnail; a local
// process swaps that name for a FIFO, over and over. Every import answers.
TEST_F(FifoReaders, AStoredPictureSwappedForAFifoStallsNoImport) {
    const std::string png(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08"
        "\x04\x00\x00\x00\xb5\x1c\x0c\x02\x00\x00\x00\x0b\x49\x44\x41\x54\x78\xda\x63\x64\x60\x00\x00\x00\x06"
        "\x00\x02\x30\x81\xd0\x2f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        68);
    const fs::path picked = home / "Pictures/dot.png";
    put(picked, png);
    const Json args{{"chatId", "chat1"}, {"path", picked.string()}};
    int none = -1;
    const std::string first = answer_of("agent_attachment_import", args, none);
    ASSERT_TRUE(first.starts_with("ok ")) << first;
    const std::string id = Json::parse(first.substr(3))["id"];
    fs::path stored;
    for (const auto& e : fs::recursive_directory_iterator(app.app().paths().app_local_data))
        if (e.path().filename() == id + "-dot.png") stored = e.path();
    ASSERT_TRUE(fs::is_regular_file(stored)) << "the stored copy of " << id;
    const fs::path folder = stored.parent_path();
    int writer = make_fifo(folder / ".fifo");
    ASSERT_GE(writer, 0);
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        while (!stop) {
            (void)::link((folder / ".fifo").c_str(), (folder / ".fifo2").c_str());
            (void)::rename((folder / ".fifo2").c_str(), stored.c_str());
        }
    });
    for (int round = 0; round < 200 && !HasFailure(); ++round)
        (void)answer_of("agent_attachment_import", args, writer);
    stop = true;
    racer.join();
    if (writer >= 0) ::close(writer);
    EXPECT_TRUE(answer_of("editors_list", Json::object(), none).starts_with("ok ")) << "a later command";
}

}  // namespace
}  // namespace quorvy::testing

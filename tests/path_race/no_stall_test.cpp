// Files that are not what a reader expects, met by commands that read a
// named file: a FIFO that a writer holds open and never writes must not hold
// a command (nor, through it, every later one) for ever; and the image
// plug-in reads only inside the file scopes that the file plug-in keeps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "framework/plugins/plugins.hpp"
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

std::string png_bytes() {
    auto png = framework::plugins::png_from_rgba({std::string("\xff\x00\x00\xff\x00\xff\x00\xff", 8), 2, 1});
    return png ? std::string(png->begin(), png->end()) : std::string();
}

Json bytes_json(const std::string& bytes) {
    Json out = Json::array();
    for (unsigned char c : bytes) out.push_back(c);
    return out;
}

class Readers : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::getenv("HOME");
        local = app.app().paths().app_local_data;
        workspaces = local / "local-workspaces";
        outbox = local / "doc-media-outbox";
        fs::create_directories(workspaces);
        fs::create_directories(outbox);
    }

    // The answer of a command, which must come within the (scaled) deadline.
    // When it does not, the FIFO's peer changes so that the waiting call ends
    // (the writer goes, or, where there was none, both ends appear), and the
    // row fails.
    std::string answer_of(const std::string& cmd, const Json& args, const fs::path& fifo, int& peer) {
        auto pending = app.backend().invoke(app.app(), cmd, args);
        if (pending.wait_for(scaled(10s)) != std::future_status::ready) {
            ADD_FAILURE() << cmd << " did not answer";
            if (peer >= 0) ::close(std::exchange(peer, -1));
            else peer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        }
        auto a = pending.get();
        return (a.ok ? "ok " : "") + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
    }

    // A FIFO at p; with_writer: one that never writes holds it open (O_RDWR
    // opens at once), else nobody has it open.
    int make_fifo(const fs::path& p, bool with_writer) {
        fs::create_directories(p.parent_path());
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        return with_writer ? ::open(p.c_str(), O_RDWR | O_CLOEXEC) : -1;
    }

    HeadlessApp app;
    fs::path home, local, workspaces, outbox;
};

TEST_F(Readers, AFifoStallsNoCommandAndNoLaterOne) {
    struct Case {
        std::string name, command;
        fs::path fifo;
        bool with_writer;  // else nobody has the FIFO open
        std::function<Json(const fs::path&)> args;
        std::string refusal;  // what the answer holds
    };
    auto path_only = [](const fs::path& p) { return Json{{"path", p.string()}}; };
    const std::vector<Case> cases = {
        {"an image by path", "plugin:image|from_path", workspaces / "icon.png", true, path_only,
         "failed to read the image"},
        {"a tray icon by path", "plugin:tray|new", workspaces / "tray.png", true,
         [](const fs::path& p) { return Json{{"options", {{"id", "t"}, {"icon", p.string()}}}}; },
         "failed to read the image"},
        {"a file of the file plug-in", "plugin:fs|read_file", outbox / "note.bin", true, path_only,
         "failed to read file at path"},
        {"a file the file plug-in writes", "plugin:fs|write_text_file", home / "Downloads/out.txt", false,
         [](const fs::path& p) { return Json{{"path", p.string()}, {"data", "x"}}; }, "failed to open file at path"},
        {"a file the file plug-in opens", "plugin:fs|open", home / "Downloads/in.txt", false,
         [](const fs::path& p) { return Json{{"path", p.string()}, {"options", {{"read", true}}}}; },
         "failed to open file at path"},
        {"a form's picked file", "send_http_request", home / "picked.pipe", true,
         [](const fs::path& p) {
             return Json{{"request",
                          {{"method", "POST"},
                           {"url", "http://127.0.0.1:9/form"},
                           {"headers", Json::object()},
                           {"multipart", {{{"name", "f"}, {"file_path", p.string()}}}}}}};
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command == "send_http_request") {
            // Picked as a file, then swapped for a FIFO before the send.
            put(c.fifo, "picked");
            auto picked = app.invoke("register_upload_path", {{"path", c.fifo.string()}});
            ASSERT_TRUE(picked.ok) << picked.value.dump();
            fs::remove(c.fifo);
        }
        int peer = make_fifo(c.fifo, c.with_writer);
        if (c.with_writer) {
            ASSERT_GE(peer, 0);
        }
        const std::string got = answer_of(c.command, c.args(c.fifo), c.fifo, peer);
        EXPECT_FALSE(got.starts_with("ok")) << got;
        std::cout << c.name << ": " << got << "\n";
        EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
        EXPECT_NE(got.find("not a regular file"), std::string::npos) << got;
        if (peer >= 0) ::close(peer);
    }
    int none = -1;
    EXPECT_TRUE(answer_of("ftp_local_list", {{"path", home.string()}}, home, none).starts_with("ok "));
}

// A file under an account folder, which the file plug-in refuses, is refused
// by the image plug-in too, by path and as an icon, and through a link placed
// inside the scopes; an image inside them still loads.
TEST_F(Readers, ImagesAreReadOnlyInsideTheFileScopes) {
    const std::string png = png_bytes();
    ASSERT_FALSE(png.empty());
    const fs::path account_file = local / "users/u1/avatar.png";
    put(account_file, png);
    put(workspaces / "ok.png", png);
    fs::create_symlink(account_file, workspaces / "link.png");
    auto call = [&](const std::string& cmd, const Json& args) {
        auto a = app.invoke(cmd, args);
        return (a.ok ? "ok " : "") + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
    };
    const std::string refused = "forbidden path: " + account_file.string();
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", account_file.string()}}), refused);
    EXPECT_EQ(call("plugin:image|from_path", {{"path", account_file.string()}}), refused);
    EXPECT_EQ(call("plugin:tray|new", {{"options", {{"id", "t1"}, {"icon", account_file.string()}}}}),
              "invalid args `options` for command `new`: " + refused);
    EXPECT_EQ(call("plugin:image|from_path", {{"path", (workspaces / "link.png").string()}}),
              "forbidden path: " + (workspaces / "link.png").string());

    auto image = app.invoke("plugin:image|from_path", {{"path", (workspaces / "ok.png").string()}});
    ASSERT_TRUE(image.ok) << image.value.dump();
    EXPECT_EQ(app.invoke("plugin:image|size", {{"rid", image.value}}).value, (Json{{"width", 2}, {"height", 1}}));
    EXPECT_TRUE(app.invoke("plugin:tray|new", {{"options", {{"id", "t2"}, {"icon", (workspaces / "ok.png").string()}}}}).ok);
    // The same bytes given as bytes decode the same.
    auto from_bytes = app.invoke("plugin:image|from_bytes", {{"bytes", bytes_json(png)}});
    ASSERT_TRUE(from_bytes.ok);
    EXPECT_EQ(app.invoke("plugin:image|rgba", {{"rid", from_bytes.value}}).value,
              app.invoke("plugin:image|rgba", {{"rid", image.value}}).value);
}

}  // namespace
}  // namespace quorvy::testing

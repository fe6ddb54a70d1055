// Drive previews in a real web view under Xvfb: a <video> of a WebM token is
// answered with spans, a PNG token shows in <img>, and a token the registry
// no longer holds does not load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "framework/framework.hpp"
#include "reports.hpp"
#include "support/gui_run.hpp"
#include "team_drive/preview/preview.hpp"
#include "team_drive/preview/preview_protocol.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace preview = quorvy::team_drive::preview;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Preview URLs are allowed for images and media only. Scripts must come from the page's own
// origin, which is why the test code is a separate asset, and the ipc sources let its report calls
// through.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
    "img-src 'self' drive-preview:; media-src drive-preview:";

constexpr const char* kIndexHtml = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/test.js"></script></head><body><p>previews</p></body></html>)";

// For a video, the metadata event triggers a jump to 2.5 seconds, and the seeked event reports the
// position reached. A load error is reported under the same "metadata" key, so a test waiting for
// that key gets an answer either way.
constexpr const char* kTestJs = R"(
window.report = function (key, value) { return __QUORVY__.invoke('report', { key: key, value: value }); };
window.play = function (url) {
  var v = document.createElement('video');
  v.muted = true;
  v.preload = 'auto';
  v.addEventListener('loadedmetadata', function () {
    report('metadata', { duration: v.duration, width: v.videoWidth });
    v.currentTime = 2.5;
  });
  v.addEventListener('seeked', function () { report('seeked', { at: v.currentTime }); });
  v.addEventListener('error', function () { report('metadata', { error: v.error ? v.error.code : -1 }); });
  v.src = url;
  document.body.appendChild(v);
};
window.show = function (key, url) {
  var i = new Image();
  i.onload = function () { report(key, { width: i.naturalWidth, height: i.naturalHeight }); };
  i.onerror = function () { report(key, { error: true }); };
  i.src = url;
  document.body.appendChild(i);
};
document.addEventListener('DOMContentLoaded', function () { report('boot', true); });
)";

// Serves the page and its script from memory; other keys have no asset.
class Assets final : public fw::AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return kIndexHtml;
        if (key == "/test.js") return kTestJs;
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }
};

// Carries results from the page to the tests: handle_command puts them in by key, and the tests
// take them out.
quorvy::test::Reports g_reports;
// Filled in through run_gui_tests; js() dereferences it, so it may be called only while the app
// runs.
fw::App* g_app = nullptr;
// Guards g_answers, which the request threads append to while the tests read it.
std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_answers;  // status and range of every preview request
// Set in main before the tests start, and removed there after they end.
std::filesystem::path g_dir;

// Returning false marks a command as not handled here. A report without a value is stored as JSON
// null, and the call is resolved so that the page's promise settles.
bool handle_command(fw::AppHandle&, fw::InvokeRequest& req, const fw::Resolver& resolver) {
    if (req.cmd != "report") return false;
    g_reports.put(req.args.value("key", ""), req.args.value("value", json()));
    resolver.resolve(nullptr);
    return true;
}

// As the shell registers the scheme: one thread per request.
void serve_preview(fw::AppHandle&, fw::SchemeRequest request, fw::SchemeResponder responder) {
    std::thread([request = std::move(request), responder] {
        auto response = quorvy::team_drive::preview_protocol::respond(request);
        {
            // The answer is noted before it is sent. Once the page reports a result, the request
            // that led to it is therefore already in the list.
            std::lock_guard lock(g_mutex);
            g_answers.emplace_back(response.status, request.header("range").value_or(""));
        }
        responder.respond(std::move(response));
    }).detach();
}

fw::Context context() {
    // Static because the context keeps only a pointer to it, which is used after this function has
    // returned.
    static Assets assets;
    fw::Context c;
    c.config.product_name = "PreviewTest";
    c.config.version = "0.0.1";
    c.config.identifier = "com.quorvy.previewtest";
    c.config.security.csp = kPolicy;
    fw::WindowConfig w;
    w.label = "main";
    w.title = "preview test";
    w.width = 800;
    w.height = 600;
    w.visible = true;
    c.config.windows.push_back(w);
    c.assets = &assets;
    return c;
}

// Gives text such as "206 'bytes=0-'" for failure messages, in the order in which the answers were
// noted.
std::string answers() {
    std::lock_guard lock(g_mutex);
    std::string out;
    for (const auto& [status, range] : g_answers) out += std::to_string(status) + " '" + range + "' ";
    return out;
}

// Starts code in the page and returns nothing; results come back through the report command.
void js(const std::string& code) { g_app->get_window("main")->eval(code); }

std::string token_for(const std::string& name, const char* mime) {
    // The entry is marked as not downloaded, so dropping it leaves the media file in place, and it
    // has no open file, so it is served by its path.
    auto token = preview::register_entry(preview::Entry{g_dir / name, mime, false, nullptr});
    EXPECT_TRUE(token);
    return token.value_or("");
}

}  // namespace

// The video element's first request reaches the scheme as a range and gets
// its 206 span. Playback itself needs a GStreamer source for the scheme's
// URLs, which this web engine build does not have for custom schemes: the
// element then reports MEDIA_ERR_SRC_NOT_SUPPORTED (4) and asks no more.
TEST(DrivePreviewGui, VideoRequestsAreAnsweredWithSpans) {
    const std::string token = token_for("clip.webm", "video/webm");
    js("play('drive-preview://localhost/" + token + "')");
    const json meta = g_reports.take("metadata");
    // A duration means that the clip was loaded and the jump to 2.5 seconds follows. Otherwise the
    // error code is the one result allowed.
    if (meta.contains("duration")) {
        EXPECT_NEAR(meta["duration"].get<double>(), 4.0, 0.5);
        EXPECT_NEAR(g_reports.take("seeked").value("at", 0.0), 2.5, 0.5);
    } else {
        EXPECT_EQ(meta, json({{"error", 4}})) << answers();
    }
    std::lock_guard lock(g_mutex);
    ASSERT_FALSE(g_answers.empty());
    // Only the first answer is checked, because a web view that does play the clip may go on to
    // ask for other spans.
    EXPECT_EQ(g_answers.front().first, 206) << answers();
    EXPECT_TRUE(g_answers.front().second.starts_with("bytes=0-")) << answers();
}

TEST(DrivePreviewGui, ImageShowsAndAForgottenTokenDoesNot) {
    const std::string token = token_for("pic.png", "image/png");
    js("show('img', 'drive-preview://localhost/" + token + "')");
    // The size is that of the picture main makes with convert, so the bytes were really decoded.
    EXPECT_EQ(g_reports.take("img"), json({{"width", 300}, {"height", 200}}));
    ASSERT_TRUE(preview::forget(token));
    // The added query makes this a new URL, so the web view cannot show the picture it already
    // has. The query is not part of the token.
    js("show('gone', 'drive-preview://localhost/" + token + "?again')");
    EXPECT_EQ(g_reports.take("gone"), json({{"error", true}}));
}

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    ::testing::InitGoogleTest(&argc, argv);
    char tmpl[] = "/tmp/quorvy-preview-gui-XXXXXX";
    g_dir = ::mkdtemp(tmpl);
    // Makes a clip of 4 seconds at 10 frames a second and a picture of 300 by 200. The two
    // commands are joined with &&, so the failure of either gives a non-zero result.
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=4:size=160x120:rate=10 -c:v libvpx -b:v 200k '" +
        (g_dir / "clip.webm").string() + "' && convert -size 300x200 xc:teal '" + (g_dir / "pic.png").string() + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the test media\n");
        return 1;
    }
    fw::Builder builder;
    builder.invoke_handler(handle_command).register_uri_scheme("drive-preview", serve_preview);
    quorvy::testing::GuiRun run;
    // The page reports "boot" once its document is loaded. A null after 90 seconds means that it
    // never did, and the run ends with the message below.
    run.ready = [] { return !g_reports.take("boot", 90s).is_null(); };
    run.not_ready = "the test page never loaded";
    // The result is kept rather than returned at once, so that the media folder is removed first.
    const int rc = quorvy::testing::run_gui_tests(builder, context(), g_app, std::move(run));
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return rc;
}

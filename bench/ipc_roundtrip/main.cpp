// Round trip of a no-op command from page JS through the command channel,
// beside fetch() from the same web view to an HTTP server on 127.0.0.1.
// Prints p50 and p99 of both and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "local_http_server.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
using json = nlohmann::json;

namespace {

// The script is a file of its own because the policy set in main allows scripts from 'self' only,
// which does not cover inline code.
constexpr const char* kIndexHtml = R"(<!doctype html><html><head><meta charset="utf-8">
<title>ipc round trip</title><script src="/bench.js"></script></head>
<body><p id="status">running</p></body></html>)";

// performance.now() has a resolution of 1 ms in WebKit, so each sample times a
// batch of sequential calls and keeps the mean of the batch.
constexpr const char* kBenchJs = R"(
(async function () {
  var q = window.__QUORVY__;
  var cfg = await q.invoke('config');
  async function measure(call) {
    for (var i = 0; i < cfg.warmup; i++) await call();
    var samples = [];
    for (var s = 0; s < cfg.samples; s++) {
      var t0 = performance.now();
      for (var k = 0; k < cfg.batch; k++) await call();
      samples.push((performance.now() - t0) / cfg.batch);
    }
    return samples;
  }
  var ipc = await measure(function () { return q.invoke('noop', {}); });
  var get = await measure(function () { return fetch(cfg.httpUrl).then(function (r) { return r.json(); }); });
  var post = await measure(function () {
    return fetch(cfg.httpUrl, { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } })
      .then(function (r) { return r.json(); });
  });
  document.getElementById('status').textContent = 'done';
  await q.invoke('report', { ipc: ipc, get: get, post: post });
})().catch(function (e) { window.__QUORVY__.invoke('report', { error: String(e) }); });
)";

// Serves the page and its script from the constants above, so the benchmark needs no files on
// disk.
class BenchAssets final : public fw::AssetSource {
public:
    // Keys must match exactly, leading slash included; any other path gives nullopt.
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return kIndexHtml;
        if (key == "/bench.js") return kBenchJs;
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }
};

// Nearest-rank percentile. The vector is taken by value, so sorting leaves the caller's samples in
// order. With 300 samples, p 0.50 gives 149.5 + 0.5 = index 150 and p 0.99 gives 296.01 + 0.5, cut
// to index 296. No samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The first match wins. The loop stops one short of the end, so a name given last, with no value
// after it, is ignored and the fallback holds. Text that is not a number reads as 0 and is raised
// to 1, which keeps the page from dividing by a batch of 0.
int arg_value(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    // With the defaults each of the three transports makes 200 + 300 * 20 = 6200 calls, one after
    // the other.
    const int samples = arg_value(argc, argv, "--samples", 300);
    const int batch = arg_value(argc, argv, "--batch", 20);
    const int warmup = arg_value(argc, argv, "--warmup", 200);

    // The server's handler holds this string by reference, so it is declared before the server and
    // outlives it.
    const std::string app_origin(fw::kAppOrigin);
    // GET (kept-alive, no preflight) and POST (JSON, preflighted once) both answer null.
    quorvy::test::LocalHttpServer server([&](const quorvy::test::HttpRequest& req) {
        // The page's origin is not the server's, so without this header each fetch() would be
        // rejected and the page would report an error instead of samples.
        quorvy::test::HttpResponse r{200, "application/json", "null", {{"Access-Control-Allow-Origin", app_origin}}};
        // A JSON content type makes the POST ask for permission first. The answer must allow both
        // the method and the header, and may be reused for 600 seconds, which keeps the extra
        // request out of the later samples.
        if (req.method == "OPTIONS") {
            r.status = 204;
            r.body.clear();
            r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
            r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
            r.headers.emplace_back("Access-Control-Max-Age", "600");
        }
        return r;
    });

    // The context keeps only a pointer to this object; being static, it outlives the application.
    static BenchAssets assets;
    fw::Context context;
    context.config.product_name = "IpcRoundTrip";
    context.config.identifier = "com.quorvy.bench.ipc";
    // The server must be up by now, as its origin is part of the policy: connect-src has to name
    // it for fetch(), and ipc: for the command channel.
    context.config.security.csp = "default-src 'self'; script-src 'self'; connect-src 'self' ipc: " + server.origin();
    fw::WindowConfig window;
    window.title = "ipc round trip";
    window.width = 640;
    window.height = 400;
    context.config.windows.push_back(window);
    context.assets = &assets;

    // Stays null until the page reports, and contains() on null is false, so a run without a
    // report fails the check after run().
    json results;
    fw::Builder builder;
    builder.invoke_handler([&](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& resolver) {
        if (req.cmd == "noop") {
            resolver.resolve(nullptr);
        } else if (req.cmd == "config") {
            // The page learns its counts and the server's URL here, which lets kBenchJs stay a
            // constant.
            resolver.resolve(json{{"samples", samples}, {"batch", batch}, {"warmup", warmup},
                                  {"httpUrl", server.origin() + "/noop"}});
        } else if (req.cmd == "report") {
            // Stored before the exit is asked for, since main reads it once run() has returned.
            results = req.args;
            resolver.resolve(nullptr);
            app.exit(0);
        } else {
            return false;
        }
        return true;
    });
    auto built = builder.build(std::move(context), std::make_unique<fw::gtk::GtkBackend>());
    if (!built) {
        std::fprintf(stderr, "building the application failed: %s\n", built.error().c_str());
        return 1;
    }
    auto& app = *built;
    // A page that never reports ends the run instead of hanging it.
    app->runtime().after(std::chrono::minutes(5), [&] { app->exit(2); });
    const int rc = app->run();
    // Three ways to fail: an exit code such as the 2 of the time limit, an error caught in the
    // page, or no samples at all.
    if (rc != 0 || results.contains("error") || !results.contains("ipc")) {
        std::fprintf(stderr, "the benchmark page did not finish: %s\n", results.dump().c_str());
        return 1;
    }

    struct Row {
        const char* name;
        double p50, p99;
    };
    // The page sends its three arrays in one report, so the check for "ipc" above stands for "get"
    // and "post" too.
    auto row = [&](const char* name, const char* key) {
        auto v = results[key].get<std::vector<double>>();
        return Row{name, percentile(v, 0.50), percentile(v, 0.99)};
    };
    const Row ipc = row("invoke('noop'), ipc://", "ipc");
    const Row get = row("fetch GET, 127.0.0.1", "get");
    const Row post = row("fetch POST, 127.0.0.1 (*)", "post");
    // A median of 0 is possible when the batch is small and the page's clock does not tick during
    // it; the ratio then prints as 0.00 rather than infinity.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("round trip from page JS: %d samples, each the mean of %d sequential calls; %d warm-up calls\n",
                samples, batch, warmup);
    std::printf("%-28s %10s %10s\n", "", "p50 (ms)", "p99 (ms)");
    for (const Row& r : {ipc, get, post}) std::printf("%-28s %10.3f %10.3f\n", r.name, r.p50, r.p99);
    std::printf("%-28s %10.2f %10.2f\n", "ratio invoke / fetch GET", ratio(ipc.p50, get.p50), ratio(ipc.p99, get.p99));
    std::printf("%-28s %10.2f %10.2f\n", "ratio invoke / fetch POST", ratio(ipc.p50, post.p50),
                ratio(ipc.p99, post.p99));
    std::printf("(*) the network stack opens a new connection for every POST; GET reuses one\n");
    return 0;
}

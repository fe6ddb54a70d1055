// A GC-heavy page, as tools the user opens in the built-in browser are: a
// live set of 20,000 small objects replaced at random (splay-style), counted
// in replacements a second. Three sides, one after another in turn, each on
// a fresh web process: a child web view of the window (a tab), a plain web
// view of WebKit's own, and a plain web view whose process started with the
// console's heap sizing (what a tab had while the sizing was the program's).
// The medians are compared; the tab is held to within 1.05x of the plain view.
// Options: --seconds S (each run's length, default 4), --rounds R (runs of
// each side, default 7).
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_env.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "local_http_server.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
using namespace std::chrono_literals;

namespace {

// Runs one allocation-heavy page in three kinds of web view by turns and compares the median
// rates. The main thread runs the application loop, while a driver thread has it open a view,
// waits for the page's report and has the view closed before the next one opens. Reports travel
// from the page's POST through the local server's handler into Reports, where the driver takes
// them out. The main thread reads the collected rates only after joining the driver. The exit code
// is 0 within the bound, 2 beyond it and 1 when a run fails.
std::string gc_page(int seconds) {
    // Each replacement turns an old object into garbage while 20,000 stay reachable. The page
    // works in slices of 50 ms and yields through setTimeout in between, and it reads the clock
    // once per 1,000 replacements to keep that cost small. The fixed seed repeats the same slot
    // sequence in each run. The rate divides by the time really elapsed, not by the time asked
    // for.
    return R"(<!doctype html><title>gc</title><script>
var N = 20000, live = new Array(N), made = 0, seed = 1;
function make(i) { return { id: i, left: null, right: null, payload: [i, i + 1, 'n' + i], next: { at: i } }; }
function rnd() { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed; }
for (var i = 0; i < N; i++) live[i] = make(made++);
var t0 = performance.now(), count = 0;
(function loop() {
  var end = performance.now() + 50;
  while (performance.now() < end) for (var k = 0; k < 1000; k++, count++) live[rnd() % N] = make(made++);
  if (performance.now() - t0 < )" + std::to_string(seconds * 1000) + R"() { setTimeout(loop, 0); return; }
  fetch('/report', { method: 'POST', body: String(count / ((performance.now() - t0) / 1000)) });
})();
</script>)";
}

class NoAssets final : public fw::AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return std::string("<!doctype html><title>tab gc</title><body>window");
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }
};

// Hands rates from the server's handler to the driver thread, oldest first.
struct Reports {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<double> rates;
    double take(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        // The predicate covers a report that came before the wait began as well as spurious
        // wake-ups. On timeout the result is -1, which the driver treats as a failed run, like any
        // rate not above zero.
        if (!cv.wait_for(lock, limit, [&] { return !rates.empty(); })) return -1;
        const double r = rates.front();
        // Taken out, so the next side cannot pick up this side's figure.
        rates.erase(rates.begin());
        return r;
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // With an even count this is the upper of the two middle values: of four, the third smallest.
    return v[v.size() / 2];
}

// The console's sizing as the window computes it.
std::vector<std::string> console_sizing() {
    const unsigned long long ram = static_cast<unsigned long long>(::sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    // The RAM figure is capped at 1 GiB: a 16 GiB machine passes 1073741824, a 512 MiB one its own
    // size. The heap figure is 8 MiB.
    return {"JSC_forceRAMSize=" + std::to_string(std::min(ram, 1ULL << 30)), "JSC_largeHeapSize=8388608"};
}

}  // namespace

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    int seconds = 4, rounds = 7;
    // Options are read in pairs, so a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        // atoi returns 0 for text that is no number, which the lower limit turns into 1.
        if (flag == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    Reports reports;
    const std::string page = gc_page(seconds);
    // The handler holds `reports` and `page` by reference, so both are declared before the server
    // and outlive it. Any request other than the report gets the page, whatever its path.
    quorvy::test::LocalHttpServer server([&](const quorvy::test::HttpRequest& req) {
        if (req.method == "POST" && req.path == "/report") {
            std::lock_guard lock(reports.mutex);
            // A body that is no number becomes 0, which ends the benchmark with an error.
            reports.rates.push_back(std::atof(req.body.c_str()));
            reports.cv.notify_all();
            return quorvy::test::HttpResponse{200, "text/plain", "ok", {}};
        }
        return quorvy::test::HttpResponse{200, "text/html", page, {}};
    });

    // The context takes only a pointer to this object; being static, it outlasts the application.
    static NoAssets assets;
    fw::Context context;
    context.config.product_name = "TabGc";
    context.config.version = "0.0.1";
    context.config.identifier = "com.quorvy.benchtabgc";
    fw::WindowConfig w;
    w.label = "main";
    w.title = "tab gc";
    w.width = 900;
    w.height = 640;
    w.visible = true;
    context.config.windows.push_back(w);
    context.assets = &assets;
    fw::Builder builder;
    auto built = builder.build(std::move(context), std::make_unique<fw::gtk::GtkBackend>());
    if (!built) {
        std::fprintf(stderr, "cannot build the window: %s\n", built.error().c_str());
        return 1;
    }
    auto& app = **built;

    std::map<std::string, std::vector<double>> rates;
    std::string error;
    // A thread of its own, because app.run() occupies the main thread until exit and the views
    // have to be made there.
    std::thread driver([&] {
        // Waits up to 60 s (600 times 100 ms) for the window to appear.
        for (int i = 0; i < 600 && !app.get_window("main"); ++i) std::this_thread::sleep_for(100ms);
        // These names are also the keys of `rates` and are repeated in `labels` below, so a change
        // has to be made in all places.
        const std::vector<std::string> sides = {"tab", "plain", "plain with the console's sizing"};
        // Round 0 runs tab, plain, sized and round 1 plain, sized, tab, so a slow drift of the
        // machine does not always fall on the same side.
        for (int round = 0; round < rounds && error.empty(); ++round)
            for (std::size_t k = 0; k < sides.size() && error.empty(); ++k) {
                // Which side goes first turns each round.
                const std::string side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
                const std::string url = server.origin() + "/gc.html?" + std::to_string(round);
                std::shared_ptr<fw::Webview> tab;
                // Only one of `tab` and `plain_window` is set per run; the clean-up tests both.
                GtkWidget* plain_window = nullptr;
                app.run_on_main_sync([&] {
                    if (side == "tab") {
                        fw::WebviewConfig c;
                        c.label = "gc-tab";
                        c.url = url;
                        c.size = {400, 300};
                        // If the tab cannot be made, `tab` stays null, no report comes and the
                        // wait below ends in the error.
                        if (auto made = app.get_window("main")->add_webview(c)) tab = *made;
                        return;
                    }
                    // A context of its own, so the view gets a fresh process.
                    auto open = [&] {
                        WebKitWebContext* own = webkit_web_context_new();
                        GtkWidget* view = webkit_web_view_new_with_context(own);
                        // The view keeps its own reference, so the context now lives as long as
                        // the view.
                        g_object_unref(own);
                        plain_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                        gtk_window_set_default_size(GTK_WINDOW(plain_window), 400, 300);
                        gtk_container_add(GTK_CONTAINER(plain_window), view);
                        gtk_widget_show_all(plain_window);
                        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
                    };
                    // Both plain sides use the same `open`; the sized one makes the view and
                    // starts its load while the extra variables are set, since a web process takes
                    // its environment when it starts.
                    if (side == "plain")
                        open();
                    else
                        quorvy::common::with_added_environment(console_sizing(), open);
                });
                // Leaves 120 s beyond the run itself for starting the process and loading: 124 s
                // by default.
                const double rate = reports.take(std::chrono::seconds(seconds + 120));
                // Runs before the rate is checked, so the view is closed after a timeout too.
                app.run_on_main_sync([&] {
                    if (tab) tab->close();
                    if (plain_window) gtk_widget_destroy(plain_window);
                });
                if (rate <= 0) {
                    error = side + ": the page never reported";
                    break;
                }
                rates[side].push_back(rate);
                std::printf("round %d %-32s %.2f M replacements/s\n", round + 1, side.c_str(), rate / 1e6);
                std::fflush(stdout);
            }
        // Reached on success and failure alike, as otherwise app.run() would not return; a failure
        // is passed on in `error`.
        app.exit(0);
    });
    const int rc = app.run({});
    // After the join nothing else touches `error` or `rates`, so they can be read without a lock.
    driver.join();
    if (rc != 0 || !error.empty()) {
        std::fprintf(stderr, "the benchmark did not finish: %s\n", error.c_str());
        return 1;
    }
    const double tab = median(rates["tab"]), plain = median(rates["plain"]);
    const double sized = median(rates["plain with the console's sizing"]);
    std::printf("median of %d runs of %d s each\n", rounds, seconds);
    // For scripts/bench-summary: "result VALUE UNIT LABEL" and "spread MIN MAX COUNT UNIT LABEL".
    const std::pair<const char*, const char*> labels[] = {
        {"tab", "GC-heavy page replacements in a tab"},
        {"plain", "GC-heavy page replacements in a plain web view"},
        {"plain with the console's sizing", "GC-heavy page replacements in a plain web view with the console's sizing"}};
    for (const auto& [side, label] : labels) {
        // Past the error check each side has one value per round and at least one round, so the
        // minimum and maximum exist.
        const auto& v = rates[side];
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        std::printf("result %.0f /s %s\n", median(v), label);
        std::printf("spread %.0f %.0f %zu /s %s\n", *lo, *hi, v.size(), label);
    }
    std::printf("plain over tab: %.2fx (bound 1.05x)\n", plain / std::max(1.0, tab));
    std::printf("plain over the sized view: %.2fx\n", plain / std::max(1.0, sized));
    // Plain at 10.4 M against a tab at 10.0 M gives 1.04 and passes; 10.6 M gives 1.06 and returns
    // 2. The sized view is only printed and does not affect the result.
    return plain / std::max(1.0, tab) <= 1.05 ? 0 : 2;
}

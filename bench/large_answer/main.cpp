// A large answer (default 100 MB of lines, as one JSON string) called from
// the real console window, its Copy, and its paste by another program
// (`xclip -o`): for each phase, the milliseconds from a key pressed (xdotool,
// the real keyboard path) to its answer painted in the page (p50, p99), and
// the web process's growth at its peak while the answer arrives.
// Options: --mb N (the answer's size in MB, default 100).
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

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/context.hpp"
#include "lib/run.hpp"
#include "process_memory.hpp"
#include "support/gtk_app.hpp"
#include "support/x_window.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

namespace {

// A field of its own takes the keys: each calls a command and paints its
// answer, and the time of the painted frame goes back to the driver.
constexpr const char* kKeysScript = R"js(
(function () {
  var q = window.__QUORVY__, keys = 0;
  var field = document.createElement('input'), shown = document.createElement('pre');
  document.body.append(field, shown);
  field.onkeydown = function (e) {
    e.preventDefault();
    q.invoke('deep_link_take_pending', {}).then(function () {
      shown.textContent = 'key ' + (++keys);
      requestAnimationFrame(function () { requestAnimationFrame(function () {
        q.invoke('__bench_key', { painted: Date.now() });
      }); });
    });
  };
  field.focus();
  window.__console.commands().push({ name: '__bench_answer', mode: 'sync', ownerName: 'bench' });
  q.invoke('__bench_event', { what: 'armed' });
})();
)js";

// Through the console's own Invoke, as a user calls it.
constexpr const char* kAnswerScript = R"js(
(function () {
  window.__console.select('__bench_answer', '{}');
  window.__console.invokeSelected();
  var answer = document.getElementById('answer');
  var poll = setInterval(function () {
    if (answer.textContent === '\u2026' || answer.className === 'answer') return;
    clearInterval(poll);
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      __QUORVY__.invoke('__bench_event', { what: 'shown', meta: document.getElementById('answer-meta').textContent });
    }); });
  }, 5);
})();
)js";

// Reports only once the console's promise is fulfilled. If the copy is rejected no event comes,
// and the driver waits out its 300 seconds.
constexpr const char* kCopyScript = R"js(
window.__console.copyAnswer().then(function () {
  __QUORVY__.invoke('__bench_event', { what: 'copied', meta: document.getElementById('answer-meta').textContent });
});
)js";

// The system clock, not the steady one: the value is subtracted from the page's Date.now(), which
// counts from the same epoch.
double now_epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs a program to its end, its output sent to `out` (or dropped); its exit status.
int run_quietly(const std::vector<std::string>& argv, const char* out = "/dev/null") {
    // The child gets /dev/null as input and error output. A program that cannot be started ends it
    // with status 127, which the caller sees as the exit status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const int to = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 0);
        ::dup2(to, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child is reaped. A failed fork
    // skips the wait, and like a child killed by a signal it gives -1.
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Nearest rank on a sorted copy. With 40 keys, p 0.99 gives 38.61 + 0.5, cut to index 39, the
// slowest key; up to 50 keys p99 is simply the maximum. An empty phase gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A name without a value after it is ignored. Zero, a negative number or text becomes 1.
int arg_value(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

// Each line ends in the offset at which it starts, so no two lines are equal: the first ends in 0
// and is 48 bytes long, the second ends in 48. The last line is cut to reach the exact size; the
// text is plain ASCII, so the cut cannot split a character.
std::string lines_of(std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) text += "a line of an answer that is very long indeed, " + std::to_string(text.size()) + "\n";
    text.resize(bytes);
    return text;
}

// What the command handler, the driver and the keyboard thread share. Every field is read and
// written under the mutex; the handler notifies after each event or painted key.
struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    // The latest event under each name. Entries are never removed, so a later look finds an event
    // that came earlier.
    std::map<std::string, json> events;
    // The page's time of the last painted key; 0 means not painted yet.
    double key_painted = 0;
    std::string phase = "idle";
    bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    // Decimal megabytes: 100 gives 100,000,000 bytes. The memory growth printed at the end is in
    // MiB.
    const std::size_t bytes = static_cast<std::size_t>(arg_value(argc, argv, "--mb", 100)) * 1'000'000;

    Shared shared;
    auto app = quorvy::testing::build_gtk_app([&](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        if (req.cmd == "__bench_answer") {
            // Made as a command makes its answer: off the event loop.
            app.runtime().spawn_blocking([res, bytes] { res.resolve(json(lines_of(bytes))); });
            return true;
        }
        if (req.cmd == "__bench_key" || req.cmd == "__bench_event") {
            {
                // The lock covers only the store and is released before the notify, so the woken
                // thread can take it at once.
                std::lock_guard lock(shared.mutex);
                if (req.cmd == "__bench_key") shared.key_painted = req.args.value("painted", 0.0);
                else shared.events[req.args.value("what", "")] = req.args;
            }
            shared.cv.notify_all();
            res.resolve(nullptr);
            return true;
        }
        // Commands other than the three above are not answered here, deep_link_take_pending of the
        // key field among them.
        return false;
    });
    if (!app) return 1;
    // Filled by the driver and keyboard threads; main reads them only after joining the driver,
    // which has joined the keyboard.
    std::map<std::string, std::vector<double>> keys;
    std::map<std::string, double> took;
    std::size_t web_before = 0, web_peak = 0;
    std::string error;
    // The script of the run needs a thread of its own, because run() holds the main thread until
    // exit is called.
    std::thread driver([&] {
        // Waits for a named event and returns its arguments, or null when the limit passes. A
        // limit of 0s only looks.
        auto event = [&](const std::string& what, std::chrono::seconds limit) {
            std::unique_lock lock(shared.mutex);
            shared.cv.wait_for(lock, limit, [&] { return shared.events.contains(what); });
            return shared.events.contains(what) ? shared.events[what] : json();
        };
        // Ends the run early. It is used only before the keyboard thread starts, so there is no
        // thread to join.
        auto finish = [&](const std::string& why) {
            error = why;
            {
                std::lock_guard lock(shared.mutex);
                shared.done = true;
            }
            app->exit(error.empty() ? 0 : 1);
        };
        // Up to 600 tries of one second each. The question is put again each time, since the
        // window may not exist yet or its page may still be loading.
        for (int i = 0; i < 600; ++i) {
            if (auto w = app->get_window("main"); w && w->is_visible())
                w->eval("if (document.body && document.body.dataset.ready === 'true') __QUORVY__.invoke('__bench_event', { what: 'ready' });");
            if (!event("ready", 1s).is_null()) break;
        }
        if (event("ready", 0s).is_null()) return finish("the console page never came up");
        std::this_thread::sleep_for(3s);
        // The process id makes the title unique, and the anchored pattern below then matches this
        // window alone.
        const std::string title = "quorvy-large-answer-" + std::to_string(::getpid());
        app->get_window("main")->set_title(title);
        const std::string xid = quorvy::testing::first_x_window("--name '^" + title + "$'");
        if (xid.empty()) return finish("the window was not found by its title");
        // This script also adds __bench_answer to the console's command list, so it must run
        // before kAnswerScript selects that command.
        app->get_window("main")->eval(kKeysScript);
        if (event("armed", 30s).is_null()) return finish("the page never armed its key field");
        // xdotool types into whichever window has the focus, so the focus is set, and waited for,
        // before the first key.
        run_quietly({"xdotool", "windowfocus", "--sync", xid});
        std::thread keyboard([&] {
            for (;;) {
                std::string phase;
                {
                    std::lock_guard lock(shared.mutex);
                    if (shared.done) return;
                    // The phase is copied before the key is pressed: a key pressed during "answer"
                    // counts there even if it is painted after the phase has changed.
                    phase = shared.phase;
                    // Cleared before the press, or the wait below would end at once on the
                    // previous key's time.
                    shared.key_painted = 0;
                }
                // Taken before xdotool starts, so its start-up time is part of every figure, in
                // each phase alike.
                const double pressed = now_epoch_ms();
                run_quietly({"xdotool", "key", "a"});
                std::unique_lock lock(shared.mutex);
                // A key with no paint within ten seconds adds no sample.
                if (shared.cv.wait_for(lock, 10s, [&] { return shared.key_painted > 0 || shared.done; }) &&
                    shared.key_painted > 0)
                    keys[phase].push_back(shared.key_painted - pressed);
                // Released before the pause, as the command handler needs the mutex to store
                // events.
                lock.unlock();
                std::this_thread::sleep_for(50ms);
            }
        });
        auto phase = [&](const std::string& name) {
            std::lock_guard lock(shared.mutex);
            shared.phase = name;
        };
        // The phase is still "idle": these seconds give the baseline the other phases are compared
        // with.
        std::this_thread::sleep_for(5s);
        web_before = web_peak = quorvy::test::web_rss();
        auto t0 = std::chrono::steady_clock::now();
        phase("answer");
        app->get_window("main")->eval(kAnswerScript);
        json shown;
        // Looks every 50 ms instead of blocking on the event, so that the web process's memory can
        // be sampled meanwhile. After 300 seconds the run goes on and prints "never".
        while ((shown = event("shown", 0s)).is_null() && std::chrono::steady_clock::now() - t0 < 300s) {
            web_peak = std::max(web_peak, quorvy::test::web_rss());
            std::this_thread::sleep_for(50ms);
        }
        took["answer"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("the answer shown (%s)\n", shown.is_null() ? "never" : shown["meta"].get<std::string>().c_str());
        t0 = std::chrono::steady_clock::now();
        phase("copy");
        app->get_window("main")->eval(kCopyScript);
        const json copied = event("copied", 300s);
        took["copy"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("copied (%s)\n", copied.is_null() ? "never" : copied["meta"].get<std::string>().c_str());
        t0 = std::chrono::steady_clock::now();
        phase("paste");
        char path[] = "/tmp/quorvy-large-answer-XXXXXX";
        // Only the unique name is needed: run_quietly opens the file again by its path and
        // truncates it.
        const int fd = ::mkstemp(path);
        if (fd >= 0) ::close(fd);
        const int rc = run_quietly({"xclip", "-selection", "clipboard", "-o"}, path);
        took["paste"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Zeroed, so that a failed stat prints 0 bytes.
        struct stat st {};
        ::stat(path, &st);
        ::unlink(path);
        // As JSON the text gains two quotes and one byte for each escaped line end: three bytes
        // "ab" and a newline become six. The paste time was taken before this text is built.
        std::printf("pasted %lld bytes (xclip %d); the answer laid out is %zu bytes\n", static_cast<long long>(st.st_size),
                    rc, json(lines_of(bytes)).dump(2).size());
        // Keys from here on go to a phase the table does not print.
        phase("after");
        std::this_thread::sleep_for(3s);
        {
            std::lock_guard lock(shared.mutex);
            shared.done = true;
        }
        // Joined while the application still runs, because the last key needs it to be painted.
        keyboard.join();
        app->exit(0);
    });
    const int rc = app->run(lib::handle_run_event);
    driver.join();
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%-36s %10s %10s %8s %10s\n", "key to painted answer (ms)", "p50", "p99", "keys", "phase s");
    // No time is stored for "idle", so its last column prints 0.0.
    for (const char* name : {"idle", "answer", "copy", "paste"})
        std::printf("%-36s %10.1f %10.1f %8zu %10.1f\n", name, percentile(keys[name], 0.5), percentile(keys[name], 0.99),
                    keys[name].size(), took[name]);
    std::printf("result %.1f ms key to painted answer p99 with no answer coming\n", percentile(keys["idle"], 0.99));
    std::printf("result %.1f ms key to painted answer p99 while a large answer arrives\n",
                percentile(keys["answer"], 0.99));
    std::printf("result %.1f ms key to painted answer p99 during its Copy\n", percentile(keys["copy"], 0.99));
    std::printf("result %.1f ms key to painted answer p99 while another program pastes it\n", percentile(keys["paste"], 0.99));
    std::printf("the web process grew by %lld MiB at its peak while the answer arrived\n",
                (static_cast<long long>(web_peak) - static_cast<long long>(web_before)) / (1 << 20));
    return rc;
}

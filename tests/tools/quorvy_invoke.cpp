// quorvy-invoke: runs a JSON-lines script of commands through the real
// dispatcher on the headless backend and prints answers and events as JSON
// lines. See tests/README.md for the format.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "framework/headless/headless_backend.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"

namespace fw = quorvy::framework;
using json = quorvy::common::json::Json;
using ojson = nlohmann::ordered_json;

namespace {
// The event and dialog callbacks can print while main is printing an answer, so one lock covers
// every write to standard output.
std::mutex out_mutex;
// Members in a fixed order: type first, then what it is about. Bytes that are
// not UTF-8 become U+FFFD, as the desktop channel writes them.
void print(const ojson& line) {
    // Indent -1 keeps the value on one line, which the JSON-lines output depends on. The text is
    // built before the lock is taken, so a large payload does not hold up another printer.
    const std::string text = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
    std::lock_guard lock(out_mutex);
    // Flushed line by line, so a program reading through a pipe sees an answer at once and not
    // when a buffer fills.
    std::cout << text << "\n" << std::flush;
}

// Events seen so far, for waits.
struct EventLog {
    // Guards seen. The callback appends under it and a waiting step searches and erases under it.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<std::string, json>> seen;

    // Keeps the event even when nobody is waiting yet, so a wait step that comes after the event
    // still finds it.
    void add(const std::string& name, const json& payload) {
        std::lock_guard lock(mutex);
        seen.emplace_back(name, payload);
        cv.notify_all();
    }
    // Waits for the next event of that name not yet consumed by a wait.
    bool wait(const std::string& name, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // Runs with the mutex held. It takes out just the oldest match, so two events of one name
        // satisfy two waits and events of other names stay for later steps.
        auto find = [&] {
            for (auto it = seen.begin(); it != seen.end(); ++it)
                if (it->first == name) {
                    seen.erase(it);
                    return true;
                }
            return false;
        };
        // The search runs once before any sleep, so an event already logged returns true without
        // delay. After a timeout the result is that of a last search, and false leaves the log as
        // it was.
        return cv.wait_for(lock, timeout, find);
    }
};

// Status 2 marks a command line or script file that could not be used, and --help ends with it
// too. A failed build of the program gives 1 instead.
int usage() {
    std::cerr << "usage: quorvy-invoke [--home DIR] [--arg ARG]... [SCRIPT.jsonl | -]\n"
                 "  --home DIR   HOME for the back end; XDG_DATA_HOME, XDG_CONFIG_HOME and\n"
                 "               XDG_CACHE_HOME default to folders under it\n"
                 "  --arg ARG    a command-line argument of the program (for example --autostart)\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string home, script = "-";
    std::vector<std::string> program_args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The value is taken as it stands, so "--arg --autostart" hands over --autostart. An
        // option that comes last without its value fails this test and ends in usage.
        if (a == "--home" && i + 1 < argc) home = argv[++i];
        else if (a == "--arg" && i + 1 < argc) program_args.push_back(argv[++i]);
        else if (a == "-h" || a == "--help") return usage();
        else if (!a.starts_with("--") || a == "-") script = a;
        else return usage();
    }
    // Has to come before the builder and context are made, so that they see the new folders. HOME
    // is overwritten, but an XDG variable the caller has set is kept. With --home /tmp/h and
    // nothing set, XDG_DATA_HOME becomes /tmp/h/.local/share.
    if (!home.empty()) {
        setenv("HOME", home.c_str(), 1);
        for (auto [var, sub] : {std::pair{"XDG_DATA_HOME", "/.local/share"}, {"XDG_CONFIG_HOME", "/.config"},
                                {"XDG_CACHE_HOME", "/.cache"}})
            if (!std::getenv(var)) setenv(var, (home + sub).c_str(), 1);
    }

    std::istream* in = &std::cin;
    std::ifstream file;
    if (script != "-") {
        file.open(script);
        if (!file) {
            std::cerr << "quorvy-invoke: cannot open " << script << "\n";
            return 2;
        }
        in = &file;
    }

    // Declared before the backend and the built program, so it is destroyed after them and the
    // callback's reference to it stays good.
    EventLog events;
    // Prints before it logs, so the event's line is already out when a wait on it returns and the
    // script moves on.
    auto backend_owned = std::make_unique<fw::headless::HeadlessBackend>([&](const std::string& name, const json& p) {
        print({{"type", "event"}, {"event", name}, {"payload", ojson(p)}});
        events.add(name, p);
    });
    // Taken before build receives the owning pointer; the steps below need the backend after that
    // move.
    auto* backend = backend_owned.get();
    backend->watch_message_dialogs([](const fw::MessageDialogRequest& d) {
        print({{"type", "dialog"}, {"kind", d.kind}, {"title", d.title}, {"message", d.message}});
    });
    auto builder = quorvy::lib::make_builder(program_args);
    auto context = quorvy::lib::create_context_or_exit(
        [] { return quorvy::lib::generate_context(quorvy::lib::embedded_assets()); });
    auto built = builder.build(std::move(context), std::move(backend_owned));
    if (!built) {
        std::cerr << "quorvy-invoke: " << built.error() << "\n";
        return 1;
    }
    auto& app = **built;
    int exit_code = 0;
    // The program's loop gets its own thread because main has to go on reading the script and
    // blocking on answers.
    std::thread loop([&] { exit_code = app.run(quorvy::lib::handle_run_event); });
    // Holds back the first step until the backend reports ready.
    backend->wait_ready();

    std::string line;
    int line_no = 0;
    while (std::getline(*in, line)) {
        ++line_no;
        // Blank and comment lines are skipped after counting, so the line number in a script_error
        // matches the script as an editor shows it.
        if (line.find_first_not_of(" \t\r") == std::string::npos || line.starts_with("#")) continue;
        // Depth-checked like every outside JSON: a deeply nested line is refused, not recursed into.
        auto parsed = quorvy::common::parse_json(line, quorvy::common::RepeatedKeys::refuse);
        if (!parsed || !parsed->is_object()) {
            // The parser's own text is passed on just for the nesting limit; other bad lines, and
            // valid JSON that is not an object, get the short message. The script then goes on
            // with the next line.
            print({{"type", "script_error"},
                   {"line", line_no},
                   {"error", !parsed && parsed.error().starts_with("JSON nested")
                                 ? "not a JSON object: " + parsed.error()
                                 : std::string("not a JSON object")}});
            continue;
        }
        const json& step = *parsed;
        // Applies to the command and to the wait separately, so a step with both at the default
        // 10000 ms can take up to 20 seconds.
        auto timeout = std::chrono::milliseconds(step.value("timeoutMs", 10000));
        // A step may hold a command, a wait or both. The command goes first, and an event it
        // causes before its answer is still in the log for the wait below.
        if (step.contains("cmd")) {
            fw::headless::CallOrigin from;
            if (step.contains("origin")) from.origin = step["origin"].get<std::string>();
            std::string cmd = step["cmd"].get<std::string>();
            // Raw bytes that are not UTF-8 come as "bytesBase64".
            std::optional<std::string> bytes;
            // Raw bytes replace args: when either bytes member is present, args is not read. With
            // both present, bytesBase64 wins because it is read second.
            if (step.contains("bytes")) bytes = step["bytes"].get<std::string>();
            if (step.contains("bytesBase64")) {
                auto decoded = quorvy::common::base64::decode(step["bytesBase64"].get<std::string>());
                if (!decoded) {
                    print({{"type", "script_error"}, {"line", line_no}, {"error", "bytesBase64: " + decoded.error()}});
                    // Leaves the whole step, so a wait in the same line is not carried out either.
                    continue;
                }
                bytes = std::string(decoded->begin(), decoded->end());
            }
            auto fut = bytes ? backend->invoke_bytes(app, cmd, std::move(*bytes), from)
                             : backend->invoke(app, cmd, step.value("args", json::object()), from);
            // A late answer is reported as a timeout and then dropped; the script does not stop
            // for it.
            if (fut.wait_for(timeout) != std::future_status::ready) {
                print({{"type", "timeout"}, {"cmd", cmd}});
            } else {
                auto answer = fut.get();
                // JSON has no form for binary, so such a value goes out as valueBase64. A reader
                // tells the two kinds apart by the member's name.
                if (answer.ok && answer.value.is_binary())
                    print({{"type", "answer"}, {"cmd", cmd}, {"ok", true},
                           {"valueBase64", quorvy::common::base64::encode(std::span<const std::uint8_t>(
                                               answer.value.get_binary().data(), answer.value.get_binary().size()))}});
                else if (answer.ok)
                    print({{"type", "answer"}, {"cmd", cmd}, {"ok", true}, {"value", ojson(answer.value)}});
                else
                    print({{"type", "answer"}, {"cmd", cmd}, {"ok", false}, {"error", ojson(answer.value)}});
            }
        }
        if (step.contains("wait")) {
            std::string name = step["wait"].get<std::string>();
            // A wait that succeeds prints nothing, since the callback has already printed the
            // event's line.
            if (!events.wait(name, timeout)) print({{"type", "timeout"}, {"event", name}});
        }
    }

    // Makes run return, without which the join would block for good.
    app.exit(0);
    loop.join();
    // Read after the join, so the loop thread has finished writing it. Refused commands, timeouts
    // and script errors show in the output and not in this status.
    return exit_code;
}

// Hostile peers and programs against every client that holds what they send:
// endless, huge, compressed, deeply nested, dripped, silent and never-reading
// peers on 127.0.0.1, and outside programs that print without end, one huge
// line or nested JSON, drip, stay silent or never read. Each row checks the
// client's error, the time it took and how far the resident memory of this
// process rose above where it stood before the row (support/hostile_row.hpp).
//
// Under AddressSanitizer freed blocks stay resident in its quarantine, so the
// peak counts every block a row ever held, not only the live ones; the
// quarantine is kept small below so the figure stays close to what a build
// without the sanitizer would use, and it still errs on the high side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "agent_code/cli/quick_answer.hpp"
#include "agent_code/processes/exec.hpp"
#include "agent_code/processes/port_clash.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "ai_usage_history/ai_usage_history.hpp"
#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/http_client.hpp"
#include "git_link_card/fetch.hpp"
#include "support/hostile_peer.hpp"
#include "support/hostile_row.hpp"
#include "http_client/client.hpp"
#include "http_request/response_folder.hpp"
#include "mcp_client/http/http.hpp"
#include "mcp_media/mcp_media.hpp"
#include "oauth/oauth.hpp"
#include "quorvy_mcp_bridge/lines_output.hpp"
#include "request_preferences/request_preferences.hpp"
#include "sync/engine/cloud_target.hpp"
#include "terminal/detect.hpp"
#include "terminal/env_guard.hpp"
#include "terminal/session.hpp"
#include "terminal/wsl_path.hpp"

extern char** environ;

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

namespace fs = std::filesystem;
namespace b = quorvy_mcp_bridge;
namespace hr = quorvy::http_request;
using quorvy::testing::gzip_zeros;
using quorvy::testing::HostilePeer;
using quorvy::testing::PeerScript;
using quorvy::testing::repeated;
using namespace std::chrono_literals;

std::string head(std::string status, std::string headers = {}) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
}

// ---- the clients under test, each run to its end with what it reports ----

// The send command's sink chain: the capped read over the spooled body.
std::string http_send(const std::string& url, std::function<std::expected<fs::path, std::string>()> folder) {
    auto client = hr::Client::build(hr::ClientSettings{});
    if (!client) return "build: " + client.error();
    hr::SpooledBody spool(4u << 20, std::move(folder));
    quorvy::request_preferences::CappedBody body(std::nullopt, &spool);
    auto sent = client->send(hr::OutgoingRequest{"GET", url, {}, std::nullopt}, body, 60s);
    if (!sent) return sent.error().error.message;
    auto finished = spool.finish();
    if (!finished) return finished.error();
    if (*finished) {
        const auto size = fs::file_size(**finished);
        fs::remove(**finished);
        return "spooled " + std::to_string(size);
    }
    return "held " + std::to_string(spool.bytes().size()) + " of " + std::to_string(spool.size());
}

fs::path spool_dir() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("hostile-spool-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The bridge's message loop with one request line; its first output line.
std::string bridge(const std::string& url, const std::string& line, b::Limits limits = {}) {
    b::Settings s;
    s.url = url;
    s.token = "t";
    s.limits = limits;
    auto clients = b::Clients::build(limits);
    if (!clients) return "build: " + clients.error();
    std::istringstream in(line + "\n");
    auto out = std::make_shared<b::testing::LinesOutput>();
    b::run_loop(in, out, s, *clients);
    auto lines = out->wait_lines(1, 120s);
    return lines.empty() ? "no output" : lines.front();
}

std::string request_line(const std::string& body_pad = {}) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"pad":")" + body_pad + R"("}})";
}

std::string token_request(const std::string& url) {
    auto r = quorvy::oauth::post_token(url, {{"grant_type", "client_credentials"}});
    return r ? "token " + r->access_token : r.error();
}

std::string sync_get(const std::string& url) {
    quorvy::sync::SyncHttpClient client;
    auto r = client.send(quorvy::sync::SyncRequest{"GET", url, {}, std::nullopt});
    if (!r) return r.error();
    return r->body_error ? *r->body_error : "body " + std::to_string(r->body.size());
}

std::string media_post(const std::string& url) {
    quorvy::mcp::media_tools::AttachmentForm form;
    form.blob = {1, 2, 3};
    form.name = "a";
    form.mime = "image/png";
    form.size = 3;
    form.doc_uid = "d";
    form.scope_type = "personal";
    auto r = quorvy::mcp::media_tools::post_form(url, quorvy::common::SecretBytes(std::string("t")), form);
    return r ? "status " + std::to_string(r->status) : r.error();
}

// The upload as the tool takes its answer: the attachment's link, or the
// tool's error; within a time limit of `limit` in place of three minutes.
std::string media_answer(const std::string& url, std::chrono::seconds limit = 180s) {
    namespace media = quorvy::mcp::media_tools;
    media::test_hooks::set_upload_timeout(limit);
    media::AttachmentForm form;
    form.blob = {1, 2, 3};
    form.name = "a";
    form.mime = "image/png";
    form.size = 3;
    form.doc_uid = "d";
    form.scope_type = "personal";
    auto posted = media::post_form(url, quorvy::common::SecretBytes(std::string("t")), form);
    media::test_hooks::set_upload_timeout(std::chrono::seconds(media::UPLOAD_TIMEOUT_S));
    if (!posted) return posted.error();
    auto link = media::server_answer(posted->status, posted->body);
    return link ? "link " + *link : link.error().code.value_or("") + ": " + link.error().message;
}

// A body of the one text.
quorvy::testing::BodyGenerator once(std::string text) {
    auto sent = std::make_shared<std::pair<std::string, bool>>(std::move(text), false);
    return [sent]() -> std::string_view {
        if (std::exchange(sent->second, true)) return {};
        return sent->first;
    };
}

// Sends the head at once, then the body a byte every 200 ms until the client is gone.
std::unique_ptr<HostilePeer> dripping(std::string head, std::string body) {
    return std::make_unique<HostilePeer>([head = std::move(head), body = std::move(body)](HostilePeer& p, int fd) {
        if (p.read_until(fd, "\r\n\r\n").empty() || !p.send_all(fd, head)) return;
        for (std::size_t i = 0; p.send_all(fd, std::string_view(body).substr(i % body.size(), 1)); ++i) {
            const auto until = std::chrono::steady_clock::now() + 200ms;
            while (std::chrono::steady_clock::now() < until) {
                if (p.stopping()) return;
                pollfd w{fd, POLLRDHUP, 0};
                if (::poll(&w, 1, 20) > 0) return;
            }
        }
    });
}

// A usage log made as it is read: one endless line, then a line with usage.
class UsageLog final : public std::streambuf {
public:
    explicit UsageLog(std::uint64_t long_line) : left_(long_line) {
        piece_.assign(65536, 'x');
        last_ = "\n" R"({"type":"assistant","timestamp":"2026-01-02T03:04:05Z","message":{"model":"m","usage":{"input_tokens":5}}})" "\n";
    }

protected:
    int_type underflow() override {
        if (left_ > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece_.size()));
            left_ -= n;
            setg(piece_.data(), piece_.data(), piece_.data() + n);
        } else if (!last_.empty()) {
            current_ = std::exchange(last_, std::string());
            setg(current_.data(), current_.data(), current_.data() + current_.size());
        } else {
            return traits_type::eof();
        }
        return traits_type::to_int_type(*gptr());
    }

private:
    std::uint64_t left_;
    std::string piece_, last_, current_;
};

std::string usage_log(std::uint64_t long_line) {
    UsageLog log(long_line);
    std::istream in(&log);
    const auto entries = quorvy::ai_usage_history::parse::log_entries(in, false);
    return "entries " + std::to_string(entries.size());
}

// The same through the scan of a home's session logs: the log on disk is one
// 400 MiB line (sparse, so nothing is written out), then the usage line.
std::string usage_scan(std::uint64_t long_line) {
    const fs::path home = spool_dir() / "usage-home";
    const fs::path log = home / ".claude/projects/p/session.jsonl";
    fs::create_directories(log.parent_path());
    {
        std::ofstream(log, std::ios::trunc).close();
        fs::resize_file(log, long_line);
        std::ofstream(log, std::ios::app)
            << "\n" R"({"type":"assistant","timestamp":"2026-01-02T03:04:05Z","message":{"model":"m","usage":{"input_tokens":5}}})" "\n";
    }
    std::tm at{};
    at.tm_year = 126;
    at.tm_mon = 0;
    at.tm_mday = 2;
    at.tm_hour = 4;
    const auto now = quorvy::ai_usage_history::Clock::from_time_t(::timegm(&at));
    const auto rows = quorvy::ai_usage_history::scan(home, 1, now);
    fs::remove_all(home);
    return "rows " + std::to_string(rows.size()) + (rows.empty() ? "" : " input " + std::to_string(rows[0].input));
}

// One request over the MCP client's HTTP transport.
std::string mcp_request(const std::string& url) {
    auto conn = quorvy::mcp_client::http::HttpConn::make(url, {});
    if (!conn) return conn.error();
    auto r = (*conn)->send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, 1, 60s);
    return r ? "answered" : r.error();
}

std::string forge_json(const std::string& url) {
    auto fetch = quorvy::git_link_card::fetch::shared();
    if (!fetch) return fetch.error();
    auto r = (*fetch)->json(url, quorvy::git_link_card::Auth::none());
    return r ? "json" : r.error().code();
}

std::string forge_image(const std::string& url) {
    auto fetch = quorvy::git_link_card::fetch::shared();
    if (!fetch) return fetch.error();
    auto r = (*fetch)->image(url);
    return r ? "image" : r.error().code();
}

// A quick answer from an agent program that writes without end.
std::string quick_answer_of_endless_program() {
    const fs::path dir = spool_dir();
    const fs::path program = dir / "endless-agent";
    std::ofstream(program) << "#!/bin/sh\nexec yes 'an endless answer'\n";
    fs::permissions(program, fs::perms::owner_all);
    auto r = quorvy::agent_code::quick_answer::answer(dir, program, "hello", "m", 60s);
    return r ? "answered" : r.error();
}

// A quick answer from an agent program written as a shell script, with a short time-out.
std::string quick_answer_of(const std::string& name, const std::string& text) {
    const fs::path program = spool_dir() / name;
    std::ofstream(program) << "#!/bin/sh\n" << text << "\n";
    fs::permissions(program, fs::perms::owner_all);
    auto r = quorvy::agent_code::quick_answer::answer(spool_dir(), program, "hello", "m", 3s);
    return r ? "answered" : r.error();
}

// "[[[...]]]" nested `levels` deep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A shell loop that prints one byte every 50 ms without end.
const std::string kDrip = "while :; do printf x; sleep 0.05; done";

// 8 MiB typed into a terminal whose program never reads its input.
std::string write_to_never_reading_terminal() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    // Raw, as a full-screen program sets it: a canonical terminal drops what
    // does not fit its line instead of holding the writer.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_addclose(&actions, master);
    char sleep_word[] = "sleep", forever[] = "600";
    char* argv[] = {sleep_word, forever, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    if (spawned != 0) return "spawn failed";
    quorvy::terminal::Writer writer(quorvy::terminal::Fd(master), 1s);
    auto wrote = writer.write_all(std::string(8u << 20, 'p'));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return wrote ? "written" : wrote.error();
}

// A file of the spool folder holding a script.
fs::path script(const std::string& name, const std::string& text) {
    const fs::path file = spool_dir() / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n" << text << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
}

// The login-shell probe of program detection, with start-up files that print without end.
std::string probe_with_endless_profile() {
    const fs::path home = spool_dir() / "probe-home";
    script("probe-home/.bash_profile", "exec yes 'profile noise'");
    quorvy::testing::EnvGuard env;
    env.set("HOME", home.string());
    env.set("SHELL", "/bin/bash");
    auto found = quorvy::terminal::detect::ask_login_shell("sh", 20s);
    return found ? *found : "not found";
}

// The same probe, with start-up files that print one line of 200 MB.
std::string probe_with_huge_profile() {
    const fs::path home = spool_dir() / "probe-huge-home";
    script("probe-huge-home/.bash_profile", "head -c 200000000 /dev/zero | tr '\\0' x");
    quorvy::testing::EnvGuard env;
    env.set("HOME", home.string());
    env.set("SHELL", "/bin/bash");
    auto found = quorvy::terminal::detect::ask_login_shell("sh", 20s);
    return found ? *found : "not found";
}

// lsof, when the one on PATH is the given script.
std::string lsof_as(const std::string& text, std::chrono::milliseconds limit = 20s) {
    script("fake-bin/lsof", text);
    quorvy::testing::EnvGuard env;
    env.set("PATH", (spool_dir() / "fake-bin").string() + ":" + std::getenv("PATH"));
    auto listed = quorvy::agent_code::port_clash::run_lsof(4242, limit);
    return listed ? "listed " + std::to_string(listed->size()) : "none";
}

std::string lsof_endless() { return lsof_as("exec yes 4242"); }

// wsl.exe (found through SystemRoot) as the given script.
std::string wsl_as(const std::string& text) {
    script("win\\System32\\wsl.exe", text);
    quorvy::testing::EnvGuard env;
    env.set("SystemRoot", (spool_dir() / "win").string());
    auto ran = quorvy::terminal::wsl_path::run_sh("Ubuntu", "true", {}, {});
    return ran ? "ran, " + std::to_string(ran->stdout_text.size()) + " bytes" : ran.error();
}

std::string wsl_endless() { return wsl_as("exec yes 'wsl noise'"); }

// The git push runner, with a shell command in place of git.
std::string push_as(const std::string& command, std::chrono::milliseconds deadline = 20s) {
    const int folder = ::open(spool_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto pushed = quorvy::agent_code::worktree_git::run_with_timeout("/bin/sh", folder, {"-c", command}, deadline);
    ::close(folder);
    return pushed ? "pushed" : pushed.error();
}

std::string push_endless() { return push_as("exec yes push-noise"); }

// An agent's shell command in the foreground, with a time-out of timeout_s
// (after which it answers as running): its status and how much output it
// kept; the process is stopped after.
std::string agent_command(const std::string& command, std::uint64_t timeout_s = 2) {
    namespace exec = quorvy::agent_code::exec;
    auto r = exec::run(nullptr, spool_dir(), "", command, false, timeout_s);
    exec::stop_all();
    exec::clear_finished();
    if (!r) return r.error();
    const auto& out = (*r)["output"];
    return (*r)["status"].get<std::string>() + ", " +
           std::to_string(out.is_string() ? out.get_ref<const std::string&>().size() : 0) + " characters kept";
}

struct Row {
    const char* what;
    std::function<std::unique_ptr<HostilePeer>()> peer;
    std::function<std::string(const std::string& url)> run;
    std::string expect;  // the outcome, or its start when it ends with "*"
    std::chrono::seconds within;
};

std::function<std::unique_ptr<HostilePeer>()> peer(PeerScript script) {
    return [script] { return std::make_unique<HostilePeer>(script); };
}

// The bytes of text one at a time, one every 50 ms, then the same again.
quorvy::testing::BodyGenerator dripped(std::string text) {
    auto at = std::make_shared<std::size_t>(0);
    auto bytes = std::make_shared<const std::string>(std::move(text));
    return [at, bytes]() -> std::string_view {
        std::this_thread::sleep_for(50ms);
        return std::string_view(*bytes).substr((*at)++ % bytes->size(), 1);
    };
}

const std::string kEndlessX = std::string(4096, 'x');
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

}  // namespace

TEST(HostilePeers, EveryClientStopsAtItsBound) {
    const auto not_a_folder = [] { return std::expected<fs::path, std::string>(std::unexpected("Not a directory")); };
    const auto spool_folder = [] { return std::expected<fs::path, std::string>(spool_dir()); };
    const std::string bridge_too_large = b::error_line(1, 1001, "Quorvy's answer is over 67108864 bytes");
    const auto json = [](std::string extra = {}) { return "Content-Type: application/json\r\n" + extra; };
    const auto events = "Content-Type: text/event-stream\r\n";
    const std::string deep_answer = R"({"jsonrpc":"2.0","id":1,"result":)" + nested(1'000'000) + "}";
    const std::string deep_event = "data: " + deep_answer + "\n\n";

    const Row rows[] = {
        // The HTTP engine.
        {"send: a transfer coding never offered", peer({head("200 OK", "Transfer-Encoding: gzip\r\n"), gzip_zeros(kGiB)}),
         [&](const std::string& url) { return http_send(url, spool_folder); },
         "the server answered with the transfer coding gzip, which was not offered", 30s},
        {"send: spool fails, endless binary body",
         peer({head("200 OK", "Content-Type: application/octet-stream\r\n"), repeated("\xff\xfe")}),
         [&](const std::string& url) { return http_send(url, not_a_folder); },
         "The response body is larger than 67108864 bytes and could not be written to a temporary file: Not a directory",
         60s},
        {"send: spool fails, 300 MiB text body",
         peer({head("200 OK", "Content-Type: text/plain\r\nContent-Length: 314572800\r\n"), repeated(kEndlessX), true,
               300u << 20}),
         [&](const std::string& url) { return http_send(url, not_a_folder); }, "held 4194304 of 314572800", 90s},
        // The bridge program.
        {"bridge: gzip answer inflating to 4 GiB", peer({head("200 OK", json("Content-Encoding: gzip\r\n")), gzip_zeros(4 * kGiB)}),
         [&](const std::string& url) { return bridge(url, request_line()); }, bridge_too_large, 60s},
        {"bridge: endless JSON body", peer({head("200 OK", json()), repeated(kEndlessX, R"({"id":1,"result":")")}),
         [&](const std::string& url) { return bridge(url, request_line()); }, bridge_too_large, 60s},
        {"bridge: endless event-stream line", peer({head("200 OK", events), repeated(kEndlessX, "data: ")}),
         [&](const std::string& url) { return bridge(url, request_line()); }, bridge_too_large, 60s},
        {"bridge: endless event of data lines", peer({head("200 OK", events), repeated("data: " + kEndlessX + "\n")}),
         [&](const std::string& url) { return bridge(url, request_line()); }, bridge_too_large, 60s},
        {"bridge: silent peer", peer({"", {}}),
         [&](const std::string& url) { return bridge(url, request_line(), b::Limits{.head = 2s}); },
         b::error_line(1, 1001, b::head_timeout_text(2s)), 30s},
        // Relayed as it came: the bridge counts the answer's depth only to find its id.
        {"bridge: a JSON answer nested a million levels deep",
         peer({head("200 OK", json()), repeated(deep_answer), true, deep_answer.size()}),
         [&](const std::string& url) { return bridge(url, request_line()).substr(0, 40); },
         R"({"jsonrpc":"2.0","id":1,"result":[[[[[[[)", 30s},
        {"bridge: an event nested a million levels deep",
         peer({head("200 OK", events), repeated(deep_event), true, deep_event.size()}),
         [&](const std::string& url) { return bridge(url, request_line()).substr(0, 40); },
         R"({"jsonrpc":"2.0","id":1,"result":[[[[[[[)", 30s},
        {"bridge: a JSON answer dripped", peer({head("200 OK", json()), dripped(R"({"id":1,"result":")")}),
         [&](const std::string& url) { return bridge(url, request_line(), b::Limits{.head = 2s, .body = 3s}); },
         b::error_line(1, 1001, b::UNFINISHED), 10s},
        {"bridge: never-reading peer, 8 MiB request", peer({"", {}, false}),
         [&](const std::string& url) { return bridge(url, request_line(std::string(8u << 20, 'p')), b::Limits{.head = 2s}); },
         b::error_line(1, 1001, b::head_timeout_text(2s)), 30s},
        // OAuth token requests.
        {"token: 300 MiB error answer", peer({head("400 Bad Request", json()), repeated(kEndlessX), true, 300u << 20}),
         token_request, "Token request failed: the answer is over 1048576 bytes", 30s},
        {"token: endless 200 answer", peer({head("200 OK", json()), repeated(kEndlessX, R"({"access_token":")")}),
         token_request, "Token request failed: the answer is over 1048576 bytes", 30s},
        {"token: declared 300 MiB", peer({head("200 OK", json("Content-Length: 314572800\r\n")), repeated(kEndlessX)}),
         token_request, "Token request failed: the answer is over 1048576 bytes", 30s},
        // The sync service client and the attachment upload.
        {"sync: endless answer", peer({head("200 OK", json()), repeated(kEndlessX)}), sync_get,
         "the sync service's answer is over 67108864 bytes", 60s},
        {"media upload: endless answer", peer({head("200 OK", json()), repeated(kEndlessX)}), media_post,
         "the server's answer is over 67108864 bytes", 60s},
        {"media upload: declared 300 MiB answer",
         peer({head("201 Created", json("Content-Length: 314572800\r\n")), repeated(kEndlessX, R"({"url":")"), true,
               300u << 20}),
         [](const std::string& url) { return media_answer(url); }, "the server's answer is over 67108864 bytes", 60s},
        {"media upload: an answer nested 200,000 deep",
         peer({head("201 Created", json()), once(R"({"url":)" + std::string(200000, '[') + std::string(200000, ']') + "}")}),
         [](const std::string& url) { return media_answer(url); },
         "write_failed: The server did not return the attachment.", 30s},
        {"media upload: silent server", peer({"", {}}), [](const std::string& url) { return media_answer(url, 2s); },
         "Timeout was reached", 10s},
        {"media upload: an answer dripped a byte at a time",
         [] { return dripping(head("201 Created", "Content-Type: application/json\r\n"), R"({"url":"https://x/a"})"); },
         [](const std::string& url) { return media_answer(url, 2s); }, "Timeout was reached", 10s},
        // The MCP client's HTTP transport.
        {"MCP client: endless JSON answer", peer({head("200 OK", json()), repeated(kEndlessX, R"({"id":1,"result":")")}),
         mcp_request, "the answer is over 67108864 bytes", 60s},
        {"MCP client: endless event", peer({head("200 OK", events), repeated("data: " + kEndlessX + "\n")}), mcp_request,
         "the answer is over 67108864 bytes", 60s},
        // Forge cards.
        {"forge card: endless JSON", peer({head("200 OK", json()), repeated(kEndlessX, "[\"")}), forge_json, "too_large",
         30s},
        {"forge card: endless avatar", peer({head("200 OK", "Content-Type: image/png\r\n"), repeated(kEndlessX)}),
         forge_image, "too_large", 30s},
        // Outside programs read through a pipe.
        {"quick answer: endless output", nullptr, [](const std::string&) { return quick_answer_of_endless_program(); },
         "Claude Code's answer is over 67108864 bytes", 60s},
        {"quick answer: one 100 MB line", nullptr,
         [](const std::string&) { return quick_answer_of("huge-agent", "head -c 100000000 /dev/zero | tr '\\0' x"); },
         "Claude Code's answer is over 67108864 bytes", 30s},
        {"quick answer: a JSON line nested a million levels deep", nullptr,
         [](const std::string&) {
             std::ofstream(spool_dir() / "deep.json") << R"({"result":)" << nested(1'000'000) << "}\n";
             return quick_answer_of("deep-agent", "exec cat deep.json");
         },
         "unreadable answer: JSON nested deeper than 256 levels", 30s},
        {"quick answer: a program that never answers", nullptr,
         [](const std::string&) { return quick_answer_of("silent-agent", "exec sleep 600"); }, "timeout", 10s},
        {"quick answer: an answer dripped", nullptr, [](const std::string&) { return quick_answer_of("drip-agent", kDrip); },
         "timeout", 10s},
        {"agent command: one 300 MB line", nullptr,
         // Time enough for a busy machine to pass the whole line through.
         [](const std::string&) { return agent_command("head -c 300000000 /dev/zero | tr '\\0' x", 50); },
         "exited, *", 60s},
        {"agent command: a program that never answers", nullptr,
         [](const std::string&) { return agent_command("sleep 600"); }, "running, 0 characters kept", 10s},
        {"agent command: output dripped", nullptr, [](const std::string&) { return agent_command(kDrip); },
         "running, *", 10s},
        {"login-shell probe: one 200 MB start-up line", nullptr,
         [](const std::string&) { return probe_with_huge_profile(); }, "not found", 20s},
        {"login-shell probe: endless start-up output", nullptr, [](const std::string&) { return probe_with_endless_profile(); },
         "not found", 10s},
        {"lsof: endless output", nullptr, [](const std::string&) { return lsof_endless(); }, "none", 10s},
        {"lsof: one 200 MB line", nullptr,
         [](const std::string&) { return lsof_as("head -c 200000000 /dev/zero | tr '\\0' 4"); }, "none", 10s},
        {"lsof: a program that never answers", nullptr, [](const std::string&) { return lsof_as("exec sleep 600", 2s); },
         "none", 10s},
        {"lsof: output dripped", nullptr, [](const std::string&) { return lsof_as(kDrip, 2s); }, "none", 10s},
        {"wsl.exe: endless output", nullptr, [](const std::string&) { return wsl_endless(); },
         "the output of wsl.exe is over 67108864 bytes", 30s},
        {"wsl.exe: one write of 100 MB", nullptr,
         [](const std::string&) {
             return wsl_as("exec python3 -c 'import os; os.write(1, bytes(100000000))'");
         },
         "the output of wsl.exe is over 67108864 bytes", 30s},
        {"git push: endless output", nullptr, [](const std::string&) { return push_endless(); },
         "push_failed: the output of git push is over 1048576 bytes", 10s},
        {"git push: one 100 MB line", nullptr,
         [](const std::string&) { return push_as("head -c 100000000 /dev/zero | tr '\\0' x"); },
         "push_failed: the output of git push is over 1048576 bytes", 10s},
        {"git push: a push that never answers", nullptr, [](const std::string&) { return push_as("exec sleep 600", 2s); },
         "push_timeout", 10s},
        {"git push: output dripped", nullptr, [](const std::string&) { return push_as(kDrip, 2s); }, "push_timeout", 10s},
        // Outside programs written to through a pipe or a terminal.
        {"terminal: a program that never reads, 8 MiB typed", nullptr,
         [](const std::string&) { return write_to_never_reading_terminal(); },
         "the program has not read its input for 1 s", 10s},
        // Logs read from disk: one 400 MiB line.
        {"usage log: one 400 MiB line", nullptr, [](const std::string&) { return usage_log(400u << 20); }, "entries 1",
         60s},
        {"usage scan: a session log of one 400 MiB line", nullptr,
         [](const std::string&) { return usage_scan(400u << 20); }, "rows 1 input 5", 60s},
    };

    // HOSTILE_ROWS=<text> runs only the rows whose name holds it.
    const char* only = std::getenv("HOSTILE_ROWS");
    for (const auto& row : rows) {
        if (only && !std::string_view(row.what).contains(only)) continue;
        SCOPED_TRACE(row.what);
        auto server = row.peer ? row.peer() : nullptr;
        const std::string url = server ? server->url("/mcp") : std::string();
        // Past twice its limit a row hangs: it is reported and the program ends.
        const auto got = quorvy::testing::run_row(row.what, 2 * row.within, [&] { return row.run(url); });
        quorvy::testing::expect_row(row.what, got, row.expect, row.within);
    }
    fs::remove_all(spool_dir());
}

#pragma once
// The MCP endpoint stand-in (tests/standins/mcp_endpoint) on a free loopback
// port, and the bridge program run as a child with pipes.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_request/peers.hpp"

namespace quorvy_mcp_bridge::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using quorvy::testing::Process;

inline fs::path source_dir() {
    const char* src = std::getenv("QUORVY_SOURCE_DIR");
    // Without the variable the path is relative, so the test must then run from the source
    // directory.
    return src ? src : ".";
}

inline fs::path bridge_program() {
    const char* bin = std::getenv("QUORVY_BINARY_DIR");
    return fs::path(bin ? bin : ".") / "src/bin/quorvy_mcp_bridge/quorvy-mcp-bridge";
}

// A blocking request to the stand-in's control paths.
inline std::string control(const std::string& url, const std::optional<std::string>& post_body) {
    CURL* h = curl_easy_init();
    std::string out;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (post_body) {
        // The size goes in first because curl copies the body at the next call and uses the size
        // known by then. Set later, the copy would stop at the first zero byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, post_body->c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    // The plus turns the lambda into a plain function pointer, which the variadic setopt needs.
    // Returning anything but s * n would make curl abort the transfer.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    // Only a failed transfer throws; an HTTP error status still returns its body.
    if (rc != CURLE_OK) throw std::runtime_error("control request failed: " + url);
    return out;
}

struct Endpoint {
    int port = 0;
    std::string token = "test-token-0123";
    fs::path dir;
    Process server;

    Endpoint() {
        char tmpl[] = "/tmp/quorvy-mcp-endpoint-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
        dir = ::mkdtemp(tmpl);
        port = quorvy::testing::free_port();
        server.start({"/usr/bin/python3", (source_dir() / "tests/standins/mcp_endpoint/endpoint.py").string(),
                      std::to_string(port), token},
                     dir / "endpoint.log");
        quorvy::testing::wait_for_port(port, "the MCP endpoint stand-in");
    }
    ~Endpoint() {
        // The server goes first because its log lies in the directory removed next.
        server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string url() const { return base() + "/mcp"; }
    void script(const Json& answers) const { control(base() + "/_script", answers.dump()); }
    void listen_plan(const Json& steps) const { control(base() + "/_listen", steps.dump()); }
    // An empty body still makes this a POST, where nullopt would make it a GET.
    void reset() const { control(base() + "/_reset", std::string()); }
    Json requests() const { return Json::parse(control(base() + "/_requests", std::nullopt)); }
};

// The bridge program with its standard streams on pipes.
class BridgeProcess {
public:
    // env is the bridge's whole environment; nothing is inherited from the test process.
    BridgeProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        // Prepared before the fork: the child of a threaded process must not allocate.
        std::vector<std::string> argv{bridge_program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs = env;
        // These point into the strings of argv and envs, so neither vector may change before the
        // exec.
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);
        int in[2], out[2], err[2];
        // Close-on-exec keeps the parent's pipe ends out of the bridge; with its own copy of the
        // input's write end it would never see end of input. dup2 clears the flag on descriptors 0
        // to 2.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~BridgeProcess() {
        close_input();
        // wait() sets pid_ to -1 once the child is reaped, and kill(-1) would signal every process
        // the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_output();
        ::close(err_);
    }
    void write(const std::string& bytes) {
        // A pipe may take only part of the bytes, so the loop goes on from where the last write
        // stopped.
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    void close_output() {
        if (out_ >= 0) ::close(out_);
        // The destructor calls this again, and -1 keeps it from closing a descriptor number that
        // has since been reused.
        out_ = -1;
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // The next output line, or nothing when none came within the limit.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // One deadline covers the whole call, so output that trickles in without a newline cannot
        // extend it.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before reading because one read may bring several lines:
            // "a\nb\n" returns "a" now and "b" on the next call without touching the pipe.
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            // End of output also answers nothing, and an unfinished last line stays in buffer_.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The exit status, or nothing when it did not end within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A signal is reported the way a shell does it: SIGKILL, 9, gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // Everything written to standard error (once the program has ended).
    std::string error_text() {
        std::string s;
        char buf[4096];
        // Reads to end of file, so it blocks for as long as a process holds the write end open.
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buffer_;
};

} // namespace quorvy_mcp_bridge::testing

/*
 * Launches attachments.py through start_listening and talks to it with small blocking libcurl
 * requests. The constructor returns once start_listening has given a port, and base() builds the
 * URLs from that port. Answers, resets and journal reads are requests to the server's /_control
 * routes, so the state they touch lives in the child process and not in this object. They all go
 * through fetch(), which turns a transport failure or any status but 200 into an exception.
 */
#pragma once
// The stand-in attachment store as a process: started on 127.0.0.1 at a free
// port with a temporary data folder, driven through its control routes,
// stopped and its folder removed with the object. No test framework needed,
// so benchmarks use it too.
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "http_request/peers.hpp"

namespace quorvy::testing {

class AttachmentStandIn {
public:
    using Json = common::json::Json;

    explicit AttachmentStandIn(std::string token = "tok-media") : token_(std::move(token)) {
        // mkdtemp writes the final name over the X's, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/quorvy-attachments-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // Without the variable the script path is relative, so the program must then be run from
        // the source root.
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        const fs::path root = src ? src : ".";
        // A function of the port, because start_listening supplies the number; the one it returns
        // is what base() uses.
        auto argv_for = [&](int port) {
            return std::vector<std::string>{"/usr/bin/python3",
                                            (root / "tests/standins/account_attachments/attachments.py").string(),
                                            std::to_string(port), (dir_ / "data").string(), token_};
        };
        port_ = start_listening(server_, argv_for, dir_ / "attachments.log", "attachments.py");
    }
    ~AttachmentStandIn() {
        // The process goes first, as its data and log are in the folder about to be removed. The
        // error code keeps a failed removal from throwing out of the destructor.
        server_.stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A copy would stop the same server and remove the same folder a second time.
    AttachmentStandIn(const AttachmentStandIn&) = delete;
    AttachmentStandIn& operator=(const AttachmentStandIn&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& token() const { return token_; }
    std::string log() const { return read_text(dir_ / "attachments.log"); }

    // The next uploads' answer; a body of none answers {"url": ...}.
    void answer(long status, const std::optional<std::string>& body = std::nullopt) const {
        // The body key is sent only when a body was given, so an empty string still counts as one:
        // answer(503, "") posts both keys, answer(503) the status alone.
        Json a = {{"status", status}};
        if (body) a["body"] = *body;
        fetch("POST", base() + "/_control/answer", a.dump());
    }
    void reset() const { fetch("POST", base() + "/_control/reset", "{}"); }
    Json journal() const { return Json::parse(fetch("GET", base() + "/_control/journal"))["journal"]; }
    // A stored blob as it was uploaded.
    std::string blob(const std::string& url) const { return fetch("GET", url); }

private:
    // libcurl takes any return value other than size * count as a write error and aborts the
    // transfer.
    static std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    // Takes a full URL. Any method other than "POST" goes out as a GET and its body is ignored.
    std::string fetch(const std::string& method, const std::string& url, const std::string& body = {}) const {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        std::string out;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // The wildcard turns off proxies for every host, so proxy variables in the environment
        // cannot divert these loopback requests.
        curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out);
        if (method == "POST") {
            // libcurl keeps this pointer without copying the data; body outlives the transfer,
            // which ends inside this call. The explicit size lets a body hold zero bytes.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        long status = 0;
        if (curl_easy_perform(curl.get()) != CURLE_OK) throw std::runtime_error("stand-in unreachable: " + url);
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) throw std::runtime_error("stand-in answered " + std::to_string(status) + " for " + url);
        return out;
    }

    std::string token_;
    fs::path dir_;
    int port_ = 0;
    Process server_;
};

}  // namespace quorvy::testing

/*
 * Starts a storage server as a child process and speaks to it over HTTP for the test. The
 * constructor prepares the folder, port and certificates, launches the script and returns once the
 * port wait is over, so callers can send at once. Apart from session(), which only packs values,
 * the service helpers are thin calls to control(), which builds a fresh client each time and
 * throws on failure. The destructor stops the server before it touches the log or removes the
 * folder.
 */
#pragma once
// The stand-in team storage as a process: started on 127.0.0.1 at a free port
// with a temporary data folder (optionally over TLS with a throwaway CA),
// driven through its control routes, stopped and its folder removed with the
// object. No test framework needed, so benchmarks use it too.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "http_client/client.hpp"
#include "http_request/peers.hpp"
#include "team_files/transfer/api.hpp"

namespace quorvy::testing {

class TeamStorageStandIn {
public:
    using Json = common::json::Json;

    explicit TeamStorageStandIn(bool tls = false) : tls_(tls) {
        char tmpl[] = "/tmp/quorvy-team-storage-XXXXXX";
        // mkdtemp fills in the X's of tmpl in place and makes the folder, so tmpl has to be a
        // writable array and not a pointer to a literal.
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "data");
        // The port is picked here and passed on the command line, so the number base() reports and
        // the one the script gets are the same.
        port_ = free_port();
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        const fs::path root = src ? src : ".";
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         (root / "tests/standins/team_storage/team_storage.py").string(),
                                         std::to_string(port_), (dir_ / "data").string()};
        if (tls_) {
            const std::string cmd = "bash " + (root / "tests/peers/make_test_ca.sh").string() + " " + dir_.string();
            // The certificate script has to finish before the server starts, since the server is
            // given the paths of the files it leaves in dir_.
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
            argv.insert(argv.end(), {"--tls", (dir_ / "server.pem").string(), (dir_ / "server.key").string()});
            // This goes to a namespace-level setting of the transfer code, not to this object,
            // which is why the destructor has to set it again.
            team_files::transfer::api::set_trust_roots((dir_ / "ca.pem").string());
        }
        server_.start(argv, dir_ / "team_storage.log");
        wait_for_port(port_, "team_storage.py");
    }
    ~TeamStorageStandIn() {
        server_.stop();
        // The copy sits between stop() and remove_all(): earlier the server could still be writing
        // the log, later the file would be gone. The variable holds the target file's path, and an
        // existing file there is replaced.
        if (const char* keep = std::getenv("QUORVY_KEEP_STANDIN_LOG")) fs::copy_file(dir_ / "team_storage.log", keep, fs::copy_options::overwrite_existing);
        if (tls_) team_files::transfer::api::set_trust_roots("");
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the destructor.
        fs::remove_all(dir_, ec);
    }
    TeamStorageStandIn(const TeamStorageStandIn&) = delete;
    TeamStorageStandIn& operator=(const TeamStorageStandIn&) = delete;

    std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
    const fs::path& dir() const { return dir_; }
    std::string log() const { return read_text(dir_ / "team_storage.log"); }

    // One control call; its JSON answer (throws when the call fails).
    Json control(const std::string& method, const std::string& route, const Json& body = Json::object()) const {
        http_request::ClientSettings s;
        // The server listens on loopback, so a proxy set up on the machine must not be put in
        // between.
        s.proxy_mode = http_request::ClientSettings::ProxyMode::Off;
        // This client gets the CA directly and does not lean on the trust roots set in the
        // constructor.
        if (tls_) s.ca_file = (dir_ / "ca.pem").string();
        auto client = http_request::Client::build(s);
        if (!client) throw std::runtime_error(client.error());
        struct Sink : http_request::ResponseSink {
            std::expected<void, std::string> on_head(const http_request::ResponseHead&) override { return {}; }
            std::expected<void, std::string> on_data(std::string_view d) override {
                // Data may come in several pieces, so each is appended. body here is the sink's
                // own member, not the JSON parameter of control().
                body.append(d);
                return {};
            }
            std::string body;
        } sink;
        http_request::OutgoingRequest r{method, base() + "/_control/" + route, {{"Content-Type", "application/json"}},
                                        method == "GET" ? std::nullopt : std::optional<std::string>(body.dump())};
        auto head = client->send(std::move(r), sink, std::chrono::seconds(30));
        if (!head) throw std::runtime_error("control " + route + ": " + head.error().error.message);
        // Parsing throws on an empty or malformed body, so every control route, DELETE included,
        // has to answer with JSON.
        return Json::parse(sink.body);
    }

    void reset() const { control("POST", "reset"); }
    void token(const std::string& token, const std::string& user) const {
        control("POST", "token", {{"token", token}, {"user_id", user}});
    }
    void team(const std::string& id, const std::vector<std::string>& members) const {
        control("POST", "team", {{"team_id", id}, {"members", members}});
    }
    void config(const Json& values) const { control("POST", "config", values); }
    void faults(const Json& list) const { control("POST", "faults", {{"faults", list}}); }
    void clear_faults() const { control("DELETE", "faults"); }
    Json queued_faults() const { return control("GET", "faults")["faults"]; }
    Json journal() const { return control("GET", "journal")["journal"]; }
    void clear_journal() const { control("DELETE", "journal"); }
    // Journal entries of one route.
    std::vector<Json> requests(const std::string& route) const {
        std::vector<Json> out;
        // Fetches the whole journal and filters it here, keeping its order. Each entry must have a
        // "route" member, because e is const and a missing key can't be added.
        for (const auto& e : journal())
            if (e["route"] == route) out.push_back(e);
        return out;
    }
    // The id goes into the query unescaped, so pass one that needs no escaping.
    Json version(const std::string& id) const { return control("GET", "version?id=" + id); }
    std::vector<std::string> open_uploads() const {
        return control("GET", "uploads")["uploads"].get<std::vector<std::string>>();
    }

    // A signed-in session of this service.
    team_files::transfer::api::Session session(const std::string& token = "tok-alice") const {
        return {base(), common::SecretBytes(token), "client-1"};
    }

private:
    bool tls_;
    fs::path dir_;
    int port_ = 0;
    Process server_;
};

}  // namespace quorvy::testing

// The request engine's rules that need no server: the record reader, host
// patterns and proxy bypass, preferences, send-error texts, body
// classification, the answer's JSON, the upload allow-list and chunk reads.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "http_request/response_folder.hpp"
#include "http_request/support.hpp"
#include "request_preferences/request_preferences.hpp"
#include "response_spool/response_spool.hpp"
#include "support/hostile_row.hpp"
#include "sync/db/db.hpp"

namespace fs = std::filesystem;
namespace hr = quorvy::http_request;
namespace rp = quorvy::request_preferences;
using Json = nlohmann::ordered_json;
using quorvy::testing::HeadlessApp;

namespace {

Json minimal() { return {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}, {"headers", Json::object()}}; }

}  // namespace

TEST(HttpRequestRecord, ReaderRefusesBrokenRecordsWithTheDispatcherText) {
    HeadlessApp app({}, quorvy::testing::http_request_builder);
    const std::string pre = "invalid args `request` for command `send_http_request`: ";
    struct Case {
        const char* name;
        Json patch;
        std::string error;
    };
    const Case cases[] = {
        {"headers null", {{"headers", nullptr}}, pre + "invalid type: null, expected a map"},
        {"header value a number", {{"headers", {{"a", 1}}}}, pre + "invalid type: integer `1`, expected a string"},
        {"proxy without port", {{"proxy", {{"enabled", true}, {"proxy_type", "http"}, {"host", "h"}}}}, pre + "missing field `port`"},
        {"port too large", {{"proxy", {{"enabled", true}, {"proxy_type", "http"}, {"host", "h"}, {"port", 65536}}}},
         pre + "invalid value: integer `65536`, expected u16"},
        {"tls without client_certs", {{"tls", {{"verify_ssl", true}, {"ca_certs", Json::array()}}}}, pre + "missing field `client_certs`"},
        {"negative timeout", {{"timeout_ms", -1}}, pre + "invalid value: integer `-1`, expected u64"},
        {"fractional timeout", {{"timeout_secs", 1.5}}, pre + "invalid type: floating point `1.5`, expected u64"},
        {"multipart part without name", {{"multipart", {{{"text", "x"}}}}}, pre + "missing field `name`"},
    };
    for (const auto& c : cases) {
        Json r = minimal();
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it) r[it.key()] = it.value();
        auto a = app.invoke("send_http_request", {{"request", r}});
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value, c.error) << c.name;
    }

    // Unknown keys are ignored and null optional keys are absent.
    Json r = minimal();
    r["notes"] = "x";
    r["proxy"] = nullptr;
    auto parsed = quorvy::common::FromJson<hr::HttpRequest>::read(r);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->proxy);
    EXPECT_FALSE(parsed->gives_all_preferences());
}

TEST(HttpRequestRecord, WellFormedButUnusableValuesFailWhenBuilt) {
    HeadlessApp app({}, quorvy::testing::http_request_builder);
    struct Case {
        const char* name;
        Json patch;
        std::string error;
    };
    const Json cert_for_host = {{"verify_ssl", true}, {"ca_certs", Json::array()},
                                {"client_certs", {{{"domain", "*.0.0.1"}, {"cert_type", "PEM"}, {"cert_path", "/x"}}}}};
    const Json pem_without_key = {{"verify_ssl", true}, {"ca_certs", Json::array()},
                                  {"client_certs", {{{"domain", "127.0.0.1"}, {"cert_type", "pem"}, {"cert_path", "/etc/hostname"}}}}};
    const Json missing_ca = {{"verify_ssl", true}, {"ca_certs", {"/nonexistent/ca.pem"}}, {"client_certs", Json::array()}};
    const Case cases[] = {
        {"TRACE", {{"method", "TRACE"}}, "Unsupported HTTP method: TRACE"},
        {"trailing space", {{"method", "Get "}}, "Unsupported HTTP method: Get "},
        {"version HTTP/2", {{"http_version", "HTTP/2"}}, "Unsupported HTTP version \"HTTP/2\""},
        {"upper-case cert type", {{"tls", cert_for_host}}, "TLS configuration error: Unknown cert type"},
        {"PEM without key", {{"tls", pem_without_key}}, "TLS configuration error: PEM cert requires key_path"},
        {"unreadable CA", {{"tls", missing_ca}}, "TLS configuration error: No such file or directory"},
        {"proxy scheme ftp", {{"proxy", {{"enabled", true}, {"proxy_type", "ftp"}, {"host", "h"}, {"port", 1}}}},
         "Failed to configure proxy: unknown proxy scheme: ftp"},
        {"header injection", {{"headers", {{"X-A", "v\r\nX-B: w"}}}}, "builder error: invalid HTTP header value for X-A"},
        {"file scheme", {{"url", "file:///etc/passwd"}}, "Protocol \"file\" not supported or disabled in libcurl"},
    };
    for (const auto& c : cases) {
        Json r = minimal();
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it) r[it.key()] = it.value();
        auto a = app.invoke("send_http_request", {{"request", r}});
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value, c.error) << c.name;
    }
    Json bad = minimal();
    bad["multipart"] = {{{"name", "f"}, {"file_bytes", "not base64!"}}};
    auto a = app.invoke("send_http_request", {{"request", bad}});
    ASSERT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with("Failed to decode attachment bytes: ")) << a.value;
    // A proxy whose host holds a space.
    bad = minimal();
    bad["proxy"] = {{"enabled", true}, {"proxy_type", "http"}, {"host", "bad host"}, {"port", 8080}};
    a = app.invoke("send_http_request", {{"request", bad}});
    ASSERT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with("Failed to configure proxy: ")) << a.value;
}

// The files a TLS configuration names are opened without blocking, must be
// regular files outside the application's folders and are read within a
// small bound: a FIFO no one writes, an endless device and a large file are
// refused at once, with little memory.
TEST(HttpRequestRecord, TlsFilesThatAreNoSmallRegularFilesAreRefusedAtOnce) {
    HeadlessApp app({}, quorvy::testing::http_request_builder);
    char tmpl[] = "/tmp/quorvy-tls-files-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path fifo = dir / "ca.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = dir / "large.pem";
    std::ofstream(large, std::ios::binary) << std::string((1u << 20) + 1, 'a');
    const fs::path owned = app.app().paths().app_config / "ca.pem";
    fs::create_directories(owned.parent_path());
    std::ofstream(owned) << "x";
    // The account's copies of certificates (save_certificate_file) are read.
    auto account = quorvy::sync::account_dir(app.app());
    ASSERT_TRUE(account) << account.error();
    const fs::path copy = *account / "certs" / "c1_cert.pem";
    fs::create_directories(copy.parent_path());
    std::ofstream(copy) << "not a certificate";
    struct Case {
        std::string name, file, error;
    };
    const Case cases[] = {
        {"a FIFO", fifo.string(), "TLS configuration error: " + fifo.string() + " is not a regular file"},
        {"an endless device", "/dev/zero", "TLS configuration error: /dev/zero is not a regular file"},
        {"past the bound", large.string(), "TLS configuration error: " + large.string() + " is larger than 1048576 bytes"},
        {"in the application's folders", owned.string(),
         "TLS configuration error: app_owned: Quorvy's own data files cannot be opened or edited from here"},
        {"the account's certificate copy", copy.string(), "TLS configuration error: *"},
    };
    for (const auto& c : cases) {
        for (const char* which : {"ca_certs", "cert_path", "key_path"}) {
            Json tls = {{"verify_ssl", true}, {"ca_certs", Json::array()}, {"client_certs", Json::array()}};
            if (std::string(which) == "ca_certs") tls["ca_certs"].push_back(c.file);
            else
                tls["client_certs"].push_back({{"domain", "127.0.0.1"},
                                               {"cert_type", "pem"},
                                               {"cert_path", which == std::string("cert_path") ? c.file : "/etc/hostname"},
                                               {"key_path", c.file}});
            Json r = minimal();
            r["tls"] = tls;
            r["timeout_ms"] = 2000;
            const std::string name = c.name + " as " + which;
            auto got = quorvy::testing::run_row(name, std::chrono::seconds(20), [&] {
                auto a = app.invoke("send_http_request", {{"request", r}});
                return a.ok ? std::string("ok") : a.value.get<std::string>();
            });
            quorvy::testing::expect_row(name, got, c.error, std::chrono::seconds(5));
            if (c.file == copy.string())
                EXPECT_EQ(got.error.find("app_owned"), std::string::npos) << name << ": " << got.error;
        }
    }
    fs::remove_all(dir);
}

TEST(HttpRequestClient, HostPatternsAndProxyBypass) {
    struct Match {
        const char* host;
        const char* pattern;
        bool match;
    };
    const Match matches[] = {
        {"example.com", "example.com", true}, {"api.example.com", "*.example.com", true},
        {"a.b.example.com", ".example.com", true}, {"example.com", "*.example.com", true},
        {"badexample.com", "example.com", false}, {"example.com.evil.net", "example.com", false},
        {"API.Example.COM.", " example.com ", true}, {"example.com", "", false}, {"example.com", "*.*.", false},
        {"example.com", "...", false},
    };
    for (const auto& m : matches) EXPECT_EQ(hr::cert_host_matches(m.host, m.pattern), m.match) << m.host << " " << m.pattern;

    auto proxy = [](std::string no_proxy) {
        return hr::ProxyConfig{true, "http", "127.0.0.1", 3128, std::nullopt, std::nullopt, std::move(no_proxy)};
    };
    struct Bypass {
        const char* no_proxy;
        const char* host;
        bool bypassed;
    };
    const Bypass bypasses[] = {
        {"localhost, *.internal;10.0.0.1", "localhost", true}, {"localhost, *.internal;10.0.0.1", "api.internal", true},
        {"localhost, *.internal;10.0.0.1", "internal", true}, {"localhost, *.internal;10.0.0.1", "10.0.0.1", true},
        {"localhost, *.internal;10.0.0.1", "internal.example", false}, {"*", "anything.example", true},
        {"   ", "example.com", false}, {",,,", "example.com", false}, {"example.com", "API.Example.COM.", true},
        {"*", "", false},
    };
    for (const auto& b : bypasses) {
        auto s = hr::build_client_builder(proxy(b.no_proxy), b.host);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->proxy_mode != hr::ClientSettings::ProxyMode::Explicit, b.bypassed) << b.no_proxy << " / " << b.host;
    }

    auto s = hr::build_client_builder(hr::ProxyConfig{true, "system", "bad host", 0, {}, {}, {}}, "h");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->proxy_mode, hr::ClientSettings::ProxyMode::Environment);
    s = hr::build_client_builder(hr::ProxyConfig{true, "socks5h", "p", 1080, std::string(), std::string("pw"), {}}, "h");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->proxy.url, "socks5h://p:1080");
    EXPECT_FALSE(s->proxy.username) << "an empty user name sends no authentication";
}

TEST(HttpRequestClient, PreferencesAndSendErrors) {
    using K = hr::RedirectDecision::Kind;
    auto with = [](std::optional<bool> follow, std::optional<std::string> version, std::optional<std::string> domain) {
        return rp::apply_request_preferences(hr::ClientSettings{}, follow, version, domain);
    };
    for (const char* v : {"", "auto"}) EXPECT_EQ(with({}, v, {})->http_version, hr::HttpVersionPref::Negotiate);
    EXPECT_EQ(with({}, "1.1", {})->http_version, hr::HttpVersionPref::Http1Only);
    EXPECT_EQ(with({}, "2", {})->http_version, hr::HttpVersionPref::Http2Only);
    EXPECT_EQ(with({}, "3", {}).error(), "Unsupported HTTP version \"3\"");

    auto none = with(false, {}, {});
    EXPECT_EQ(none->redirect_rule(1, "http://a/").kind, K::Stop);
    auto deflt = with({}, {}, {});
    EXPECT_EQ(deflt->redirect_rule(9, "http://a/").kind, K::Follow);
    EXPECT_EQ(deflt->redirect_rule(10, "http://a/").kind, K::Fail);
    EXPECT_TRUE(deflt->redirect_rule(10, "http://a/").error.ends_with("too many redirects"));
    auto domain = with(true, {}, "*.example.com");
    EXPECT_EQ(domain->redirect_rule(1, "https://login.example.com/x").kind, K::Follow);
    EXPECT_EQ(domain->redirect_rule(1, "https://example.org/").kind, K::Stop);
    EXPECT_EQ(domain->redirect_rule(10, "https://login.example.com/").error, "too many redirects");

    struct Explain {
        hr::SendError error;
        std::optional<std::string> version;
        std::string message;
    };
    const Explain explains[] = {
        {{"tlsv1 alert no application protocol", {}}, "2", "http2_not_negotiated: tlsv1 alert no application protocol"},
        {{"send failed", {"Error in the HTTP2 framing layer"}}, "2", "http2_not_negotiated: send failed"},
        {{"Failed to connect to 127.0.0.1 port 1: Connection refused", {"Couldn't connect to server"}}, "2",
         "Failed to connect to 127.0.0.1 port 1: Connection refused"},
        {{"Stream error: GOAWAY", {}}, "1.1", "Stream error: GOAWAY"},
        {{"ALPN mismatch", {}}, std::nullopt, "ALPN mismatch"},
    };
    for (const auto& e : explains) EXPECT_EQ(rp::explain_send_error(e.error, e.version), e.message);
    EXPECT_EQ(rp::response_too_large(1), "response_too_large:1");
    EXPECT_EQ(rp::response_too_large(10485760), "response_too_large:10485760");
}

TEST(HttpResponse, BodyClassificationAndJson) {
    struct Case {
        const char* type;
        std::string body;
        bool binary;
    };
    const Case cases[] = {
        {"Image/PNG; charset=x", "plain", true}, {"image/svg+xml", "<svg/>", false}, {"image/svg+xml", "\xff", true},
        {"  application/pdf ; q=1", "text", true}, {"application/pdfx", "text", false},
        {"application/octet-stream", "text", false}, {"text/plain", "a\xff", true}, {"", "", false},
        {"font/woff2", "x", true}, {"font/", "x", true}, {"fonts/x", "x", false}, {"audio/ogg", "", true},
        {"text/plain", "caf\xc3\xa9 \xf0\x9f\x98\x80", false}, {"text/plain", "\xed\xa0\x80", true},
    };
    for (const auto& c : cases) EXPECT_EQ(hr::is_binary_body(c.type, c.body), c.binary) << c.type << " " << c.body;

    EXPECT_EQ(hr::lossy_utf8("a\xff" "b\xe2\x82"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");

    hr::HttpResponse plain;
    plain.status = 200;
    plain.status_text = hr::status_text(200);
    auto j = hr::to_json(plain);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "status_text", "headers", "data", "time", "size", "temp_file"}));
    EXPECT_TRUE(j["temp_file"].is_null());
    hr::HttpResponse streamed;
    streamed.streaming = true;
    j = hr::to_json(streamed);
    EXPECT_EQ(j["streaming"], true);
    EXPECT_FALSE(j.contains("temp_file_binary"));
    EXPECT_EQ(hr::status_text(404), "Not Found");
    EXPECT_EQ(hr::status_text(299), "Unknown");
}

TEST(UploadAllowlist, RegistrationAndLookup) {
    quorvy::testing::TempHome home;
    const fs::path dir = home.path() / "picked";
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt") << "a";
    fs::create_symlink(dir / "a.txt", dir / "via-link");

    auto r = hr::register_upload_path((dir / "via-link").string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (dir / "a.txt").string());
    EXPECT_EQ(hr::register_upload_path((dir / "a.txt").string()).value(), *r);
    EXPECT_EQ(hr::register_upload_path(dir.string()).error(), "Not a file: " + dir.string());
    EXPECT_EQ(hr::register_upload_path((dir / "none").string()).error(),
              "Invalid upload path " + (dir / "none").string() + ": No such file or directory");

    auto lock = hr::upload_allowlist().lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(hr::allowed_upload_path(**lock, (dir / "./via-link").string()), dir / "a.txt");
    EXPECT_EQ(hr::allowed_upload_path(**lock, (dir / "missing").string()), std::nullopt);
    EXPECT_EQ(hr::allowed_upload_path(hr::UploadAllowlist{}, (dir / "a.txt").string()), std::nullopt);
}

TEST(ResponseSpool, ChunkReads) {
    quorvy::testing::TempHome home;
    const fs::path folder = home.path() / "users" / "_local" / "temp" / "responses";
    const fs::path file = folder / "response-1.tmp";
    const fs::path outside = home.path() / "users" / "_local" / "quorvy.db";

    auto r = quorvy::response_spool::read_chunk(folder, outside.string(), 0, 1);
    EXPECT_EQ(r.error(), "Invalid path: No such file or directory");
    fs::create_directories(outside.parent_path());
    std::ofstream(outside) << "db";
    r = quorvy::response_spool::read_chunk(folder, outside.string(), 0, 1);
    EXPECT_EQ(r.error(), "Temp dir unavailable: No such file or directory");

    fs::create_directories(folder);
    std::string five_mib(5 * 1024 * 1024, 'z');
    std::ofstream(file, std::ios::binary) << five_mib;
    fs::create_symlink(outside, folder / "escape.tmp");
    for (auto p : {(folder / "../../quorvy.db").string(), (folder / "escape.tmp").string(), outside.string()})
        EXPECT_EQ(quorvy::response_spool::read_chunk(folder, p, 0, 1).error(), "Path is outside the allowed temp directory") << p;

    struct Step {
        std::uint64_t offset, length, next;
        std::size_t bytes;
        bool done;
    };
    const Step steps[] = {
        {0, 4'194'304, 2'097'152, 2'097'152, false},
        {2'097'152, 4'194'304, 4'194'304, 2'097'152, false},
        {4'194'304, 4'194'304, 5'242'880, 1'048'576, true},
        {7, 0, 7, 0, true},
        {9'000'000, 10, 9'000'000, 0, true},
    };
    for (const auto& s : steps) {
        auto c = quorvy::response_spool::read_chunk(folder, file.string(), s.offset, s.length);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->next_offset, s.next);
        EXPECT_EQ(c->done, s.done);
        EXPECT_EQ(quorvy::common::base64::decode(c->data_base64)->size(), s.bytes);
    }
}

TEST(ResponseSpool, Utf8ValidityOfBodiesCutAnywhere) {
    const std::string texts[] = {
        "plain ascii text that is longer than eight bytes",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 end",
        "cut off at the end \xe2\x82",
        "a stray continuation \x80 byte",
        "a surrogate \xed\xa0\x80 inside",
        "an overlong \xc0\xaf slash",
        "\xf0\x9f\x98",
        "\xf4\x90\x80\x80 beyond U+10FFFF",
        "",
    };
    for (const auto& text : texts) {
        const bool expected = quorvy::common::is_valid_utf8(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
                hr::Utf8Tracker t;
                t.feed(std::string_view(text).substr(0, cut));
                t.feed(std::string_view(text).substr(cut, cut2 - cut));
                t.feed(std::string_view(text).substr(cut2));
                ASSERT_EQ(t.valid(), expected) << text << " cut at " << cut << " and " << cut2;
            }
        }
        hr::Utf8Tracker bytewise;
        for (char c : text) bytewise.feed(std::string_view(&c, 1));
        EXPECT_EQ(bytewise.valid(), expected) << text;
    }
}

namespace {

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t files_in(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// Feeds body in pieces of the given size after a head with the given length.
void feed(hr::SpooledBody& spool, const std::string& body, std::size_t piece, std::optional<std::uint64_t> length) {
    hr::ResponseHead head;
    head.status = 200;
    head.content_length = length;
    ASSERT_TRUE(spool.on_head(head));
    for (std::size_t at = 0; at < body.size(); at += piece)
        ASSERT_TRUE(spool.on_data(std::string_view(body).substr(at, piece)));
}

}  // namespace

TEST(ResponseSpool, BodiesPastTheInlineLimitAreWrittenAsTheyArrive) {
    quorvy::testing::TempHome home;
    const fs::path folder = home.path() / "responses";
    const auto to_folder = [&] { return std::expected<fs::path, std::string>(folder); };
    std::string body;
    for (int i = 0; i < 1000; ++i) body += "line " + std::to_string(i) + " \xe2\x82\xac\n";

    {  // At the limit: memory only, no folder made.
        hr::SpooledBody spool(body.size(), to_folder);
        feed(spool, body, 7, body.size());
        auto file = spool.finish();
        ASSERT_TRUE(file);
        EXPECT_FALSE(*file);
        EXPECT_EQ(spool.bytes(), body);
        EXPECT_TRUE(spool.valid_utf8());
        EXPECT_FALSE(fs::exists(folder));
    }
    for (std::optional<std::uint64_t> length : {std::optional<std::uint64_t>(body.size()), std::optional<std::uint64_t>()}) {
        hr::SpooledBody spool(100, to_folder);
        feed(spool, body, 7, length);
        EXPECT_EQ(files_in(folder), 1u);  // written before the body ended
        EXPECT_LE(spool.bytes().size(), 100u);
        auto file = spool.finish();
        ASSERT_TRUE(file && *file);
        EXPECT_EQ(spool.size(), body.size());
        EXPECT_TRUE(spool.valid_utf8());
        EXPECT_TRUE((*file)->filename().string().starts_with("response-"));
        EXPECT_EQ((fs::status(**file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(file_text(**file) == body);
        fs::remove(**file);
    }
    {  // A body that never ends leaves no file behind.
        hr::SpooledBody spool(100, to_folder);
        feed(spool, body, 64, std::nullopt);
        EXPECT_EQ(files_in(folder), 1u);
    }
    EXPECT_EQ(files_in(folder), 0u);
    {  // No folder: every byte stays in memory.
        hr::SpooledBody spool(100, [] { return std::expected<fs::path, std::string>(std::unexpected("no account")); });
        feed(spool, body + "\xff", 64, std::nullopt);
        auto file = spool.finish();
        ASSERT_TRUE(file);
        EXPECT_FALSE(*file);
        EXPECT_TRUE(spool.bytes() == body + "\xff");
        EXPECT_FALSE(spool.valid_utf8());
        EXPECT_EQ(spool.spool_error(), "no account");
    }
}

TEST(ResponseSpool, AWriteThatFailsMidwayGoesOnInMemory) {
    quorvy::testing::TempHome home;
    const fs::path folder = home.path() / "responses";
    const std::string body(64 * 1024, 'q');
    // Files may grow to 10 KiB here: the spool's write fails with EFBIG.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 10 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<std::string> error;
    std::string bytes;
    bool spooled = true;
    {
        hr::SpooledBody spool(1024, [&] { return std::expected<fs::path, std::string>(folder); });
        feed(spool, body, 3000, std::nullopt);
        auto file = spool.finish();
        spooled = !file || *file;
        bytes = spool.bytes();
        error = spool.spool_error();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(spooled);
    EXPECT_TRUE(bytes == body);
    EXPECT_EQ(error, std::error_code(EFBIG, std::generic_category()).message());
    EXPECT_EQ(files_in(folder), 0u);
}

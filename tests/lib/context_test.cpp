/*
 * Checks what the application is built with: its identity and window settings, the content
 * security policy, the embedded frontend files and the argument list of its commands. The context,
 * policy and asset-table tests read their values straight from lib, without starting an
 * application. The other two start a HeadlessApp and fetch by URL through the app scheme, so they
 * see the body and headers as a page would. Several expectations are exact texts or counts, so a
 * deliberate change to the configuration or the commands has to be repeated here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "framework/framework.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "support/headless_app.hpp"

namespace lib = quorvy::lib;
namespace fw = quorvy::framework;

namespace {

TEST(Context, CarriesTheIdentityAndTheHiddenMainWindow) {
    auto ctx = lib::generate_context(lib::embedded_assets());
    EXPECT_EQ(ctx.config.product_name, "Quorvy");
    EXPECT_EQ(ctx.config.version, "1.1.9");
    EXPECT_EQ(ctx.config.identifier, "com.quorvy.app");
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1400);
    EXPECT_EQ(w.height, 900);
    EXPECT_EQ(w.min_width, 1000);
    EXPECT_EQ(w.min_height, 700);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.center);
    // Compared as one serialized string, so an extra key or a changed value in any plugin's
    // settings fails here.
    EXPECT_EQ(ctx.config.plugins.dump(),
              R"({"deep-link":{"desktop":[{"schemes":["quorvy"]}],"mobile":[]},"fs":{"requireLiteralLeadingDot":true}})");
    EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
    // The package version is held as parsed numbers and has to agree with the text checked above:
    // "1.1.9" gives major 1 and patch 9.
    EXPECT_EQ(ctx.package.version.major, 1u);
    EXPECT_EQ(ctx.package.version.patch, 9u);
}

TEST(Csp, HasElevenDirectivesInOrderWithoutNoncesOrReports) {
    std::string csp(lib::content_security_policy());
    std::vector<std::string> names;
    size_t pos = 0;
    // Cuts the policy at each "; " and keeps the text before the first space: "object-src 'none'"
    // gives "object-src". The last directive has no separator after it, so the position is set to
    // the end of the text to stop the loop.
    while (pos < csp.size()) {
        auto end = csp.find("; ", pos);
        auto dir = csp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        names.push_back(dir.substr(0, dir.find(' ')));
        pos = end == std::string::npos ? csp.size() : end + 2;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "connect-src", "img-src", "media-src",
                                                "frame-src", "style-src", "font-src", "worker-src", "object-src",
                                                "base-uri"}));
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    // The first and last occurrence being the same means there is just one, and the check above
    // places it in style-src.
    EXPECT_EQ(csp.find("unsafe-inline"), csp.rfind("unsafe-inline")) << "inline styles only, never inline scripts";
    EXPECT_EQ(csp.find("nonce-"), std::string::npos);
    EXPECT_EQ(csp.find("report"), std::string::npos);
    EXPECT_EQ(csp.find("  "), std::string::npos);
    EXPECT_FALSE(csp.ends_with(";"));
    // A text ending in ";" pins its directive to the end, so a source added there fails. Those
    // without it, connect-src and object-src, are pinned by their beginning.
    for (auto src : {"script-src 'self' blob: http://quorvy-app.localhost/extension-guest-boot.js quorvy-app://localhost/extension-guest-boot.js;",
                     "connect-src 'self' ipc: http://ipc.localhost ", "object-src 'none'",
                     "frame-src https://www.youtube-nocookie.com https://player.vimeo.com drive-preview: http://drive-preview.localhost artifact: http://artifact.localhost;",
                     "font-src 'self' data:;", "worker-src 'self' blob:;"})
        EXPECT_NE(csp.find(src), std::string::npos) << src;
}

TEST(EmbeddedAssets, EveryEntryIsABrotliStreamWithA22BitWindow) {
    const auto& assets = lib::embedded_assets();
    auto entries = assets.entries();
    ASSERT_FALSE(entries.empty());
    std::set<std::string_view> keys;
    for (auto [key, data] : entries) {
        keys.insert(key);
        // Stops the test on an empty entry, because the next check reads its first byte.
        ASSERT_FALSE(data.empty()) << key;
        // The lowest bit 1 says three more bits follow; these hold 5, and 17 + 5 = 22. A first
        // byte of 0x8B, for example, masks to 0x0B and passes.
        EXPECT_EQ(static_cast<unsigned char>(data[0]) & 0x0F, 0x0Bu) << key;  // bits 1,1,0,1 from the lowest
        EXPECT_TRUE(assets.get(key)) << key;
        EXPECT_TRUE(assets.hashes(key).empty());
    }
    for (auto fixed : {"/index.html", "/extension-guest-boot.js", "/commands.json"}) EXPECT_EQ(keys.count(fixed), 1u) << fixed;
    EXPECT_FALSE(assets.get("/INDEX.html"));
    EXPECT_FALSE(assets.get("index.html")) << "keys begin with a slash";
}

TEST(EmbeddedAssets, AnswersByteForByteWithTheCspOnHtmlOnly) {
    quorvy::testing::HeadlessApp app;
    auto serve = [&](const std::string& path) {
        fw::SchemeRequest r;
        r.url = std::string(fw::kAppOrigin) + path;
        return app.backend().scheme_request(app.app(), std::string(fw::kAppScheme), r).get();
    };
    // Names are matched exactly, case included, and nullopt tells an absent header from an empty
    // one.
    auto header = [](const fw::SchemeResponse& r, const std::string& name) -> std::optional<std::string> {
        for (auto& [k, v] : r.headers)
            if (k == name) return v;
        return std::nullopt;
    };
    auto index = serve("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(header(index, "Content-Security-Policy"), std::string(lib::content_security_policy()));
    EXPECT_EQ(header(index, "Content-Type"), "text/html");

    // QUORVY_SOURCE_DIR must be set, as a string cannot be built from the null that getenv
    // otherwise returns. Binary mode keeps the bytes unchanged for the comparison.
    std::ifstream src(std::string(std::getenv("QUORVY_SOURCE_DIR")) + "/frontend/build/console.js", std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(src)), {});
    auto js = serve("/console.js");
    // The entry is stored compressed, so equality with the file on disk also shows that it is
    // decompressed before it reaches the body.
    EXPECT_EQ(js.body, expected);
    EXPECT_FALSE(header(js, "Content-Security-Policy"));
    EXPECT_EQ(header(serve("/settings/profile"), "Content-Security-Policy"), std::string(lib::content_security_policy()));
    // A path inside the console gets the index page itself, not an error, and therefore the policy
    // too.
    EXPECT_EQ(serve("/settings/profile").body, index.body);
    auto list = nlohmann::json::parse(serve("/commands.json").body);
    EXPECT_EQ(list.size(), 464u);
}

// What the console shows of each command is what the table binds: every bound
// command with its arguments in order, nothing for unbound ones.
TEST(EmbeddedAssets, TheArgumentFileMatchesTheCommandTable) {
    quorvy::testing::HeadlessApp app;
    fw::SchemeRequest r;
    r.url = std::string(fw::kAppOrigin) + "/command-args.json";
    auto served = app.backend().scheme_request(app.app(), std::string(fw::kAppScheme), r).get();
    ASSERT_EQ(served.status, 200);
    auto file = nlohmann::json::parse(served.body);
    auto table = lib::make_command_table();
    std::size_t bound = 0;
    for (const auto& entry : quorvy::command::command_entries()) {
        const std::string name(entry.name);
        if (!table->handler(entry.name)) {
            EXPECT_FALSE(file.contains(name)) << name;
            continue;
        }
        ++bound;
        // Must stop here on a missing name: indexing a non-const JSON object inserts the key,
        // which would upset the size comparison after the loop.
        ASSERT_TRUE(file.contains(name)) << name;
        const auto* args = table->arguments(entry.name);
        // A bound command without an argument list is written as null, which is distinct from an
        // empty list.
        if (!args) {
            EXPECT_TRUE(file[name].is_null()) << name;
            continue;
        }
        ASSERT_EQ(file[name].size(), args->size()) << name;
        for (std::size_t i = 0; i < args->size(); ++i) {
            EXPECT_EQ(file[name][i]["name"], std::string((*args)[i].key)) << name;
            EXPECT_EQ(file[name][i]["required"], (*args)[i].required) << name;
        }
    }
    // Each bound command was found in the file, so equal counts leave no room for a name the table
    // does not bind.
    EXPECT_EQ(file.size(), bound);
    // Injected parameters are not arguments; a struct's required members are shown.
    EXPECT_EQ(file["set_taskbar_badge"].size(), 2u);
    EXPECT_EQ(file["send_http_request"][0]["members"], nlohmann::json::parse(R"({"method":"","url":"","headers":{}})"));
}

}  // namespace

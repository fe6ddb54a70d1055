// The address guard and the address-bar input.
#include <gtest/gtest.h>

#include "browser_url/url_guard.hpp"

namespace guard = quorvy::browser::url_guard;
namespace url = quorvy::browser::url;

namespace {
// Expects text that is already encoded, so the cases spell out the exact encoding they want.
std::string search(const std::string& encoded) { return std::string(guard::kDefaultSearchAddress) + encoded; }
}  // namespace

TEST(UrlGuard, AllowsWebAddressesAndAboutBlankOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"http://example.com/", true},
        {"https://127.0.0.1:8080/x", true},
        {"http://192.168.1.1/", true},
        {"http://[::1]/", true},
        {"http://.../", true},  // a host made only of dots
        {"about:blank", true},
        {"about:blank#x", false},
        {"about:blank?x", false},
        {"about:srcdoc", false},
        {"about:config", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"blob:https://example.com/u", false},
        {"ws://example.com/", false},
        {"quorvy-app://localhost/index.html", false},
        {"ipc://localhost/cmd", false},
        {"drive-preview://localhost/x", false},
        {"artifact://localhost/x", false},
        {"http://ipc.localhost/cmd", false},
        {"https://IPC.LOCALHOST./", false},
        {"http://quorvy-app.localhost../", false},
        {"http://Quorvy-App.LocalHost/", false},
        {"http://other.localhost/", true},
        {"http://ipc.localhost.example/", true},
    };
    // The reserved hosts match as a whole, whatever their case and trailing dots: IPC.LOCALHOST.
    // is refused, while other.localhost and ipc.localhost.example pass.
    for (const auto& [text, ok] : cases) {
        auto u = url::parse(text);
        // Each address has to parse, so a refusal below comes from the guard and not from the
        // parser.
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(guard::allowed(*u), ok) << text;
    }
}

TEST(UrlGuard, LooksLikeHost) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},        {"localhost:3000", true}, {"LOCALHOST", false},
        {"docs.site.example", true}, {"a.b:80/x?y#z", true},  {"hello", false},
        {".com", false},            {"site.example.", false}, {"a.b c", false},
        {"a.b\u00a0", false},       {"", false},              {"a.b:x", true},
        {"a.b:", true},             {"foo:bar", false},
    };
    // Text passes as a host when it is localhost in lower case or has a dot with something on both
    // sides, before any port or path. Whitespace rules it out, the no-break space included. The
    // port isn't checked here, so a.b:x passes and is left to the parser.
    for (const auto& [text, yes] : cases) EXPECT_EQ(guard::looks_like_host(text), yes) << text;
}

TEST(UrlGuard, FromInput) {
    // none: the address is refused.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {" \t\u3000 ", std::nullopt},
        {"docs.site.example", "https://docs.site.example/"},
        {"  docs.site.example  ", "https://docs.site.example/"},
        {"docs.site.example/a b", search("docs.site.example%2Fa+b")},
        {"localhost", "http://localhost/"},
        {"localhost:3000", "http://localhost:3000/"},
        {"localhost:3000/x", "http://localhost:3000/x"},
        {"app.localhost:5173", "http://app.localhost:5173/"},
        {"my.site.test", "http://my.site.test/"},
        {"192.168.1.10:8080", "http://192.168.1.10:8080/"},
        {"192.168.001.10", "https://192.168.1.10/"},
        {"LOCALHOST.example", "https://localhost.example/"},
        {"docs.site.example:8080", "https://docs.site.example:8080/"},
        {"hello", search("hello")},
        {"hello world", search("hello+world")},
        {".com", search(".com")},
        {"site.example.", search("site.example.")},
        {"caf\u00e9 & co", search("caf%C3%A9+%26+co")},
        {"foo:bar", std::nullopt},
        {"mailto:a@b.example", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"about:blank", "about:blank"},
        {"about:config", std::nullopt},
        {"about:blank#x", std::nullopt},
        {"http://ipc.localhost/", std::nullopt},
        {"HTTPS://IPC.LOCALHOST./x", std::nullopt},
        {"http://quorvy-app.localhost./", std::nullopt},
        {"ipc.localhost", std::nullopt},
        {"quorvy-app.localhost:80/x", std::nullopt},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path"},
        {"http://exa mple.com/", search("http%3A%2F%2Fexa+mple.com%2F")},
        {"user@example.com", std::nullopt},
        {"a.b:99999", std::nullopt},  // a host address that does not parse is not searched
    };
    for (const auto& [text, want] : cases) {
        auto got = guard::from_input(text);
        // Comparing optionals tells a refusal from an address, and a mismatch prints the input.
        EXPECT_EQ(got ? std::optional(got->href()) : std::nullopt, want) << text;
    }
}

TEST(UrlGuard, SearchAddressIsASetting) {
    // Differs from the address accepted below in its scheme alone, so plain http is what gets it
    // refused.
    EXPECT_FALSE(guard::set_search_address("http://search.example/?q="));
    EXPECT_FALSE(guard::set_search_address("https://search.example/find?x="));
    ASSERT_TRUE(guard::set_search_address("https://search.example/?q="));
    // The encoded words are appended to the end of the address, which is why it has to end where
    // the query value starts.
    EXPECT_EQ(guard::from_input("two words")->href(), "https://search.example/?q=two+words");
    // The setting holds for the whole process. Without this, later searches would go to the test
    // address and the expectations built on the default would fail.
    ASSERT_TRUE(guard::set_search_address(guard::kDefaultSearchAddress));
}

// Cleaning of connection ids and of whole allowlists.
#include <gtest/gtest.h>

#include "mcp_terminal/terminal_allowlist.hpp"

namespace quorvy::mcp::terminal_allowlist {
namespace {

TEST(Allowlist, SanitizeIdTable) {
    const std::string three_byte_67(67 * 3, '\0');
    std::string cjk;
    for (int i = 0; i < 67; ++i) cjk += "\xE6\x97\xA5";  // 201 bytes, 67 characters
    struct Case {
        std::string raw;
        std::optional<std::string> want;
    } cases[] = {
        {"  conn-1\t", "conn-1"},
        {" \u3000 ", std::nullopt},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::nullopt},
        {cjk, std::nullopt},
        {"team:x", std::nullopt},
        {"team:", std::nullopt},
        {"TEAM:x", "TEAM:x"},
        {"team", "team"},
        {"a/b", std::nullopt},
        {"a\\b", std::nullopt},
        {"a..b", std::nullopt},
        {"a.b", "a.b"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_id(c.raw), c.want) << c.raw;
}

TEST(Allowlist, UsableKeepsFirstOfEachIdCutsNamesAndIsStable) {
    std::string long_name;
    for (int i = 0; i < 250; ++i) long_name += "\xC3\xA9";
    const TerminalSettings stored{{
        {" a ", "first", std::nullopt},
        {"a", "second", "2026-01-01"},
        {"team:b", "team", std::nullopt},
        {"c", long_name, "when"},
        {"d", "  spaced  ", std::nullopt},
    }};
    const auto got = usable(stored);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (AllowedConnection{"a", "first", std::nullopt}));
    EXPECT_EQ(got[1].name, long_name.substr(0, 400)) << "200 characters of two bytes each";
    EXPECT_EQ(got[1].granted_at, "when");
    EXPECT_EQ(got[2].name, "  spaced  ");
    EXPECT_EQ(usable(TerminalSettings{got}), got);
    EXPECT_EQ(set_from(stored.connections).connections, got);
    EXPECT_TRUE(set_from({}).connections.empty());
}

}  // namespace
}  // namespace quorvy::mcp::terminal_allowlist

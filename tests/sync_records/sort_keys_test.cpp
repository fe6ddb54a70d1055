// Fractional sort keys: the fixed vectors of spread_keys, key_between and
// reassign_keys as one table each.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/records/fractional.hpp"

namespace fr = quorvy::sync::fractional;

namespace {

// A missing lower bound becomes empty digits, while a missing upper bound has to stay nullopt,
// because no digits can spell an open top.
std::string between(std::optional<std::string> lo, std::optional<std::string> hi) {
    const fr::Digits l = lo ? fr::to_digits(*lo) : fr::Digits{};
    const std::optional<fr::Digits> h = hi ? std::optional(fr::to_digits(*hi)) : std::nullopt;
    return fr::to_key(fr::key_between(l, h));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The expected keys fit base 62 over 0-9, A-Z, a-z, with a step of the key space divided by n + 1,
// rounded down. For n = 3 that is 62 / 4 = 15, so digits 15, 30 and 45: F, U, j.
TEST(SortKeys, SpreadKeysVectors) {
    EXPECT_TRUE(fr::spread_keys(0).empty());
    EXPECT_EQ(fr::spread_keys(1), (std::vector<std::string>{"V"}));
    EXPECT_EQ(fr::spread_keys(2), (std::vector<std::string>{"K", "e"}));
    EXPECT_EQ(fr::spread_keys(3), (std::vector<std::string>{"F", "U", "j"}));

    const auto k30 = fr::spread_keys(30);
    ASSERT_EQ(k30.size(), 30u);
    EXPECT_EQ(k30.front(), "2");
    EXPECT_EQ(k30[1], "4");
    EXPECT_EQ(k30.back(), "y");

    // One digit would leave a step of 62 / 32 = 1, so keys take two: 3844 / 32 = 120 is 1 * 62 +
    // 58, "1w". The last, 31 * 120, would be "y0" and ends in 1 instead.
    const auto k31 = fr::spread_keys(31);
    EXPECT_EQ(k31.front(), "1w");
    EXPECT_EQ(k31.back(), "y1");

    const auto k61 = fr::spread_keys(61);
    EXPECT_EQ(k61.front(), "11");
    EXPECT_EQ(k61[1], "21");
    EXPECT_EQ(k61.back(), "z1");

    const auto k1921 = fr::spread_keys(1921);
    EXPECT_EQ(k1921.front(), "02");
    EXPECT_EQ(k1921.back(), "zy");

    const auto k1922 = fr::spread_keys(1922);
    EXPECT_EQ(k1922.front().size(), 3u);
    EXPECT_EQ(k1922.front().substr(0, 3), "01z");

    // 30/31, 1921/1922 and 119163/119164 lie on either side of a point where keys gain a digit.
    for (std::size_t n : {1u, 2u, 30u, 31u, 61u, 1921u, 1922u, 119163u, 119164u}) {
        const auto keys = fr::spread_keys(n);
        ASSERT_EQ(keys.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            // Nothing sorts between a key and the same key with 0 appended, so a trailing 0 would
            // leave no room there.
            EXPECT_NE(keys[i].back(), '0') << n << " " << i;
            EXPECT_EQ(keys[i].size(), keys[0].size());
            if (i > 0) {
                ASSERT_LT(keys[i - 1], keys[i]) << n << " " << i;
            }
        }
    }
}

TEST(SortKeys, KeyBetweenVectors) {
    struct Case {
        std::optional<std::string> lo, hi;
        std::string want;
    };
    // From V (31) to the open top the middle is (31 + 62) / 2 = 46, k. The digits a and b are
    // neighbours, so the key keeps a and appends the middle digit V.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "V"}, {"V", std::nullopt, "k"},  {std::nullopt, "V", "F"},
        {"a", "c", "b"},                   {"a", "b", "aV"},          {"z", std::nullopt, "zV"},
        {"y", std::nullopt, "z"},          {"az", "b", "azV"},        {"", "1", "0V"},
        {"a-b", std::nullopt, "n"},        {std::nullopt, "0", "000000V"}, {std::nullopt, "000", "00000000V"},
        {"k", std::nullopt, "s"},          {"s", std::nullopt, "w"},  {"w", std::nullopt, "y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(between(c.lo, c.hi), c.want) << (c.lo ? *c.lo : "<none>") << " .. " << (c.hi ? *c.hi : "<none>");
}

TEST(SortKeys, ReassignKeysVectors) {
    const auto none = std::nullopt;
    struct Case {
        std::vector<fr::KeyedItem> items;
        Pairs want;
    };
    // Only items that get a new key are expected back, in list order. For c, d, a, b the later run
    // a, b keeps its keys; c gets 36 / 2 = 18, I, and d the middle of 18 and 36, R.
    const std::vector<Case> cases = {
        {{{"A", "a"}, {"X", none}, {"B", "c"}}, {{"X", "b"}}},
        {{{"A", "c"}, {"B", "a"}, {"C", "b"}}, {{"A", "I"}}},
        {{{"A", "a"}, {"B", "a"}}, {{"A", "I"}}},
        {{{"c", "c"}, {"d", "d"}, {"a", "a"}, {"b", "b"}}, {{"c", "I"}, {"d", "R"}}},
        {{{"X", none}, {"A", "V"}}, {{"X", "F"}}},
        {{{"A", "V"}, {"X", none}, {"Y", none}}, {{"X", "k"}, {"Y", "s"}}},
        {{{"A", "k"}, {"B", "F"}, {"C", "V"}}, {{"A", "7"}}},
        {{{"X", none}, {"Y", none}, {"Z", none}}, {{"X", "V"}, {"Y", "k"}, {"Z", "s"}}},
        {{{"X", none}, {"Y", none}, {"A", "0"}}, {{"X", "000000V"}, {"Y", "000000VV"}}},
        {{{"A", ""}, {"X", none}, {"B", "b"}}, {{"X", "I"}}},
        {{{"A", "a"}, {"B", "b"}}, {}},
        {{}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(fr::reassign_keys(cases[i].items), cases[i].want) << i;
}

TEST(SortKeys, DigitsSkipBytesOutsideTheAlphabet) {
    // The accented letter is two bytes, and both are dropped.
    EXPECT_EQ(fr::to_key(fr::to_digits("a-b c\xc3\xa9Z")), "abcZ");
    EXPECT_TRUE(fr::to_digits("--").empty());
}

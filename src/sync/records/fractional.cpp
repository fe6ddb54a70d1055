/*
 * Produces sort keys that leave gaps, so an item can be moved or inserted by changing few keys. A
 * fresh list gets evenly spread keys; a reordered one keeps the longest run of stored keys that is
 * already ascending and fills the rest in between. Keys are handled as base-62 digit lists for the
 * arithmetic and turned back into strings at the end.
 */
#include "sync/records/fractional.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace quorvy::sync::fractional {
namespace {

// The characters stand in ascending byte order, so comparing keys as strings gives the same result
// as comparing their digits. digit_of must keep the same order.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::uint64_t kBase = 62;
constexpr std::uint8_t kMiddle = 31;  // "V"

int digit_of(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

}  // namespace

Digits to_digits(std::string_view key) {
    Digits out;
    out.reserve(key.size());
    for (unsigned char c : key)
        if (int d = digit_of(c); d >= 0) out.push_back(static_cast<std::uint8_t>(d));
    return out;
}

// Each digit must be below 62, because the alphabet is indexed without a check.
std::string to_key(const Digits& digits) {
    std::string out;
    out.reserve(digits.size());
    for (auto d : digits) out.push_back(kAlphabet[d]);
    return out;
}

// For n = 3, need is 8, one character suffices, and step is 62 / 4 = 15, giving 15, 30, 45 or "F",
// "U", "j". For n = 31, need is 64, so the keys take two characters.
std::vector<std::string> spread_keys(std::size_t n) {
    std::vector<std::string> keys;
    if (n == 0) return keys;
    // Smallest L with 62^L >= 2n + 2; the span saturates at the 64-bit maximum.
    const std::uint64_t need = 2 * static_cast<std::uint64_t>(n) + 2;
    std::size_t length = 1;
    std::uint64_t span = kBase;
    while (span < need) {
        if (span > std::numeric_limits<std::uint64_t>::max() / kBase) {
            span = std::numeric_limits<std::uint64_t>::max();
            ++length;
            break;
        }
        span *= kBase;
        ++length;
    }
    const std::uint64_t step = span / (static_cast<std::uint64_t>(n) + 1);
    keys.reserve(n);
    for (std::size_t i = 1; i <= n; ++i) {
        std::uint64_t v = static_cast<std::uint64_t>(i) * step;
        // A key ending in "0" would leave no room before it: nothing sorts between "1" and "10".
        // The span of at least 2n + 2 makes step 2 or more, so adding 1 cannot reach the next key.
        if (v % kBase == 0) v += 1;
        std::string key(length, '0');
        for (std::size_t pos = length; pos-- > 0;) {
            key[pos] = kAlphabet[v % kBase];
            v /= kBase;
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

// Walks both keys digit by digit until a gap appears. A lo that has ended counts as 0 and an
// absent hi as 62. Between "A" and "K" the digits 10 and 20 give 15, "F". Between "1" and "2"
// there is no gap, so 1 is copied and the next digit is free up to 62, giving "1V".
Digits key_between(const Digits& lo, const std::optional<Digits>& hi_in) {
    const std::size_t limit = lo.size() + (hi_in ? hi_in->size() : 0) + 4;
    const Digits* hi = hi_in ? &*hi_in : nullptr;
    Digits out;
    for (std::size_t i = 0;; ++i) {
        const int a = i < lo.size() ? lo[i] : 0;
        const int b = !hi ? 62 : (i < hi->size() ? (*hi)[i] : 0);
        if (b > a + 1) {
            out.push_back(static_cast<std::uint8_t>(a + (b - a) / 2));
            return out;
        }
        out.push_back(static_cast<std::uint8_t>(a));
        // The output now sorts below hi whatever follows, so hi no longer limits the later digits.
        if (b == a + 1) hi = nullptr;
        // Bounds the loop for inputs that never open a gap, such as equal keys.
        if (out.size() > limit) {
            out.push_back(kMiddle);
            return out;
        }
    }
}

// With keys F, j, U and a new item, F and U are kept. The second item gets "M" between F and U,
// and the last gets "k" after U.
std::vector<std::pair<std::size_t, std::string>> reassign_positions(const std::vector<KeyedItem>& items) {
    // Anchors: positions of items with a stored key.
    std::vector<std::size_t> anchors;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].key) anchors.push_back(i);

    // Longest strictly increasing subsequence of the anchors' keys (patience).
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> tails;  // indexes into anchors
    std::vector<std::size_t> prev(anchors.size(), kNone);
    for (std::size_t a = 0; a < anchors.size(); ++a) {
        const std::string& key = *items[anchors[a]].key;
        // lower_bound puts an equal key in place of its twin and not after it, so of several items
        // with the same key only one is kept.
        auto place = std::lower_bound(tails.begin(), tails.end(), key, [&](std::size_t t, const std::string& k) {
            return *items[anchors[t]].key < k;
        });
        const auto at = static_cast<std::size_t>(place - tails.begin());
        prev[a] = at == 0 ? kNone : tails[at - 1];
        if (place == tails.end())
            tails.push_back(a);
        else
            *place = a;
    }
    std::unordered_set<std::size_t> keep;  // item positions
    for (std::size_t a = tails.empty() ? kNone : tails.back(); a != kNone; a = prev[a]) keep.insert(anchors[a]);

    // The first kept position after each position, found in one backward pass.
    std::vector<std::size_t> next_kept(items.size() + 1, kNone);
    for (std::size_t i = items.size(); i-- > 0;) next_kept[i] = keep.contains(i) ? i : next_kept[i + 1];

    std::vector<std::pair<std::size_t, std::string>> out;
    std::optional<std::string> previous;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (keep.contains(i)) {
            previous = items[i].key;
            continue;
        }
        const std::size_t j = next_kept[i + 1];
        const std::optional<std::string> next = j == kNone ? std::nullopt : items[j].key;
        std::string key;
        if (previous && next && *previous >= *next) {
            key = *previous + "V";
        } else {
            const Digits lo = previous ? to_digits(*previous) : Digits{};
            const std::optional<Digits> hi = next ? std::optional<Digits>(to_digits(*next)) : std::nullopt;
            key = to_key(key_between(lo, hi));
        }
        out.emplace_back(i, key);
        // The new key becomes the lower bound for the next item, so several neighbours without a
        // kept key still ascend.
        previous = std::move(key);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> reassign_keys(const std::vector<KeyedItem>& items) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [pos, key] : reassign_positions(items)) out.emplace_back(items[pos].id, std::move(key));
    return out;
}

}  // namespace quorvy::sync::fractional

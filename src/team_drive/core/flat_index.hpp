#pragma once
// A table from keys to indices: open addressing in one array with linear
// probing, no node per entry. Keys are small values (integers, views into
// text that outlives the table). A caller that looks the same key up more
// than once can hash it once and pass the hash along.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quorvy::team_drive::flat_index {

template <class Key, class Hash = std::hash<Key>>
class FlatIndex {
public:
    using Value = std::uint64_t;

    explicit FlatIndex(std::size_t expected = 0) { reserve(expected); }

    void reserve(std::size_t expected) {
        const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, expected + expected / 2));
        if (want > slots_.size()) rehash(want);
    }

    // Inserts the value when the key is absent; the value now under the key,
    // and whether it was inserted.
    std::pair<Value*, bool> try_emplace(const Key& key, Value value) { return try_emplace(key, value, hash(key)); }
    std::pair<Value*, bool> try_emplace(const Key& key, Value value, std::size_t h) {
        // At most three quarters full.
        if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_.size() * 2);
        for (std::size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[at];
            if (s.hash == 0) {
                s = Slot{key, value, h};
                ++size_;
                return {&s.value, true};
            }
            if (s.hash == h && s.key == key) return {&s.value, false};
        }
    }

    const Value* find(const Key& key) const { return find(key, hash(key)); }
    const Value* find(const Key& key, std::size_t h) const {
        for (std::size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[at];
            if (s.hash == 0) return nullptr;
            if (s.hash == h && s.key == key) return &s.value;
        }
    }
    Value* find(const Key& key) { return find(key, hash(key)); }
    Value* find(const Key& key, std::size_t h) { return const_cast<Value*>(std::as_const(*this).find(key, h)); }

    // Removes the key, shifting later entries of its run back so that no
    // probe stops short of them.
    bool erase(const Key& key, std::size_t h) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t hole = h & mask;
        for (;; hole = (hole + 1) & mask) {
            const Slot& s = slots_[hole];
            if (s.hash == 0) return false;
            if (s.hash == h && s.key == key) break;
        }
        for (std::size_t next = (hole + 1) & mask; slots_[next].hash != 0; next = (next + 1) & mask) {
            // An entry may fill the hole when its home lies at or before it.
            const std::size_t home = slots_[next].hash & mask;
            if (((next - home) & mask) >= ((next - hole) & mask)) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = Slot{};
        --size_;
        return true;
    }
    bool erase(const Key& key) { return erase(key, hash(key)); }

    std::size_t size() const { return size_; }

    // Never 0, the mark of an empty slot.
    static std::size_t hash(const Key& key) {
        // Spread integer keys, whose standard hash is the value itself.
        std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
        return static_cast<std::size_t>(h | 1);
    }

private:
    struct Slot {
        Key key{};
        Value value = 0;
        std::size_t hash = 0;  // 0: empty
    };

    void rehash(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        for (const Slot& s : old) {
            if (s.hash == 0) continue;
            std::size_t at = s.hash & (capacity - 1);
            while (slots_[at].hash != 0) at = (at + 1) & (capacity - 1);
            slots_[at] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace quorvy::team_drive::flat_index

#pragma once
// A process-wide concurrent map split into shards, each under its own
// readers-writer lock. Every lock is released before an operation returns, so
// no caller ever holds one across a wait.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvy::db_common {

template <class V>
class ShardedMap {
public:
    std::optional<V> get(std::string_view key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.entries.find(std::string(key));
        if (it == s.entries.end()) return std::nullopt;
        return it->second;
    }

    // Inserts or replaces; answers the value that was displaced.
    std::optional<V> put(std::string_view key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.entries.try_emplace(std::string(key), std::move(value));
        if (inserted) return std::nullopt;
        std::swap(it->second, value);
        return std::optional<V>(std::move(value));
    }

    std::optional<V> take(std::string_view key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.entries.find(std::string(key));
        if (it == s.entries.end()) return std::nullopt;
        V out = std::move(it->second);
        s.entries.erase(it);
        return out;
    }

    // Removes the entry only while `owns` holds for it, so a guard never
    // removes an entry that a later registration put under the same key.
    bool take_if(std::string_view key, const std::function<bool(const V&)>& owns) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.entries.find(std::string(key));
        if (it == s.entries.end() || !owns(it->second)) return false;
        s.entries.erase(it);
        return true;
    }

    // Runs `visit` on each entry under its shard's shared lock.
    void for_each(const std::function<void(const std::string&, const V&)>& visit) const {
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& [k, v] : s.entries) visit(k, v);
        }
    }

    // Removes and answers every entry whose key begins with `prefix`.
    std::vector<std::pair<std::string, V>> take_prefixed(std::string_view prefix) {
        std::vector<std::pair<std::string, V>> out;
        for (Shard& s : shards_) {
            std::unique_lock lock(s.mutex);
            for (auto it = s.entries.begin(); it != s.entries.end();) {
                if (std::string_view(it->first).starts_with(prefix)) {
                    out.emplace_back(it->first, std::move(it->second));
                    it = s.entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return out;
    }

    // Applies `visit` under the shard's shared lock when the key exists.
    bool with(std::string_view key, const std::function<void(const V&)>& visit) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.entries.find(std::string(key));
        if (it == s.entries.end()) return false;
        visit(it->second);
        return true;
    }

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, V> entries;
    };
    Shard& shard(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
    const Shard& shard(std::string_view key) const { return shards_[std::hash<std::string_view>{}(key) % kShards]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace quorvy::db_common

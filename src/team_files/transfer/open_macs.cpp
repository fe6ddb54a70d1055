/*
 * Holds MACs by upload id in one store guarded by a mutex, with a map for lookup and a queue for
 * age. Both change together under the lock, so each id in the map stands exactly once in the
 * queue.
 */
#include "team_files/transfer/open_macs.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace quorvy::team_files::transfer::open_macs {

namespace {

struct Store {
    std::mutex mutex;
    std::map<std::string, crypto::Mac, std::less<>> macs;
    std::deque<std::string> order;  // first stored first
};

Store& store() {
    static Store s;
    return s;
}

}  // namespace

void keep(std::string_view upload_id, const crypto::Mac& mac) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    // Storing an id again replaces its MAC but keeps its old place in the queue; a second entry
    // would break the pairing that take relies on.
    auto [it, inserted] = s.macs.insert_or_assign(std::string(upload_id), mac);
    if (inserted) s.order.emplace_back(upload_id);
    while (s.order.size() > kMaxKept) {
        s.macs.erase(s.order.front());
        s.order.pop_front();
    }
}

std::optional<crypto::Mac> take(std::string_view upload_id) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.macs.find(upload_id);
    if (it == s.macs.end()) return std::nullopt;
    crypto::Mac mac = it->second;
    s.macs.erase(it);
    s.order.erase(std::find(s.order.begin(), s.order.end(), upload_id));
    return mac;
}

}  // namespace quorvy::team_files::transfer::open_macs

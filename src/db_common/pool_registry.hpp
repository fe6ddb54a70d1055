#pragma once
// The pools of one server engine by extension and connection. A pool that is
// replaced or removed is retired: its running statements are cancelled on the
// server, then it is closed.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db_common/db_common.hpp"
#include "db_common/sharded_map.hpp"

namespace quorvy::db_common {

template <class P>
class PoolRegistry {
public:
    // Cancels on the server every statement running on one connection of the pool.
    using StopRunning = std::function<void(const P& pool, std::string_view extension_id, std::string_view conn_id)>;

    explicit PoolRegistry(StopRunning stop_running) : stop_running_(std::move(stop_running)) {}

    std::optional<P> get(std::string_view extension_id, std::string_view conn_id) const {
        return pools_.get(pool_key(extension_id, conn_id));
    }
    void install(std::string_view extension_id, std::string_view conn_id, P fresh) {
        install_pool<P>(pools_, pool_key(extension_id, conn_id), std::move(fresh),
                        [&](P& earlier) { retire(earlier, extension_id, conn_id); });
    }
    void remove(std::string_view extension_id, std::string_view conn_id) {
        remove_pool<P>(pools_, pool_key(extension_id, conn_id),
                       [&](P& pool) { retire(pool, extension_id, conn_id); });
    }
    void remove_all(std::string_view extension_id) {
        remove_pools_of<P>(pools_, extension_id,
                           [&](P& pool, const std::string& conn_id) { retire(pool, extension_id, conn_id); });
    }

private:
    void retire(P& pool, std::string_view extension_id, std::string_view conn_id) const {
        stop_running_(pool, extension_id, conn_id);
        // Their commands stop waiting too: a server that took the cancel and
        // answers nothing cannot hold them (a batch has no other stop).
        for (const auto& running : cancel::backends_of(extension_id, std::string(conn_id)))
            cancel::request_stop(extension_id, running.query_id);
        pool->close();
    }

    ShardedMap<P> pools_;
    StopRunning stop_running_;
};

}  // namespace quorvy::db_common

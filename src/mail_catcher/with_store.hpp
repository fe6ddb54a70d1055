#pragma once
// The shape of every caught-mail data command: the shared store, then the
// work; a failure of the work itself is "store task failed: ...".
#include <exception>
#include <expected>
#include <string>

#include "mail_catcher/mail_catcher.hpp"
#include "mail_catcher/store.hpp"

namespace quorvy::sync {
class Connection;
}

namespace quorvy::mail_catcher {

template <class T, class Work>
std::expected<T, std::string> with_store(framework::AppHandle& app, SharedState& state, Work&& work) {
    auto store = store_for(app, state);
    if (!store) return std::unexpected(store.error());
    try {
        return work(**store);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("store task failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("store task failed: unknown failure"));
    }
}

// Rows changed by the connection's last statement.
int changes_of(sync::Connection& conn);

}  // namespace quorvy::mail_catcher

#pragma once
// The program's builder with the account database and the sync engine's
// state registered, for headless shells that drive the engine directly.
#include <string>
#include <vector>

#include "lib/run.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"

namespace quorvy::testing {

// The program's builder with the account database and the engine state.
inline framework::Builder sync_engine_builder(const std::vector<std::string>& args) {
    auto b = lib::make_builder(args);
    b.manage_emplace<sync::SyncDb>();
    b.manage_emplace<sync::engine::EngineState>();
    return b;
}

}  // namespace quorvy::testing

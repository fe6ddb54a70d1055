#pragma once
// The screenshot gate the orchestrator tells of agent turns and deleted chats.
// The shell installs it once at start-up; until then the calls do nothing.
#include <functional>
#include <optional>
#include <string>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::agent_code::orchestrate::screen_gate {

struct Gate {
    std::function<void(framework::AppHandle& app, const std::string& run_key, const std::optional<std::string>& chat_id,
                       const std::string& mode, bool attended)>
        on_turn;
    std::function<void(const std::string& run_key)> forget_turn;
    std::function<void(framework::AppHandle& app, const std::string& chat_id)> revoke_chat;
};
void install(Gate gate);

void on_turn(framework::AppHandle& app, const std::string& run_key, const std::optional<std::string>& chat_id,
             const std::string& mode, bool attended);
void forget_turn(const std::string& run_key);
void revoke_chat(framework::AppHandle& app, const std::string& chat_id);

}  // namespace quorvy::agent_code::orchestrate::screen_gate

/*
 * Keeps one process-wide hook behind a mutex and calls it with each step's name.
 */
#include "common/step_hook.hpp"

#include <mutex>

namespace quorvy::common {

namespace {
std::mutex hook_mutex;
StepHook& hook_slot() {
    static StepHook hook;
    return hook;
}
}  // namespace

void set_step_hook(StepHook hook) {
    std::lock_guard lock(hook_mutex);
    hook_slot() = std::move(hook);
}

void step(std::string_view name) {
    StepHook hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = hook_slot();
    }
    // Called on a copy outside the lock, so a hook may itself call set_step_hook().
    if (hook) hook(name);
}

}  // namespace quorvy::common

#pragma once
// Named steps of the program's multi-step writes (a move, a swap, a copy and
// then a delete). Each write calls step() between its steps; a test sets a
// hook to stop or kill the process there and checks what the next start
// makes of the files. Process-wide; empty outside tests.
#include <functional>
#include <string_view>

namespace quorvy::common {

using StepHook = std::function<void(std::string_view step)>;

void set_step_hook(StepHook hook);
void step(std::string_view name);

}  // namespace quorvy::common

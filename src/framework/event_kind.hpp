#pragma once
#include <cstdint>

namespace quorvy::framework {

// What an event is, said by its emitter. Stream output (terminal output,
// stream chunks, messages, progress) is what a hung page may lose past the
// queue's bound, oldest first; every other event (an end, an error, an exit,
// a state report) is kept for it until it reads again.
enum class EventKind : std::uint8_t { kept, stream };

}  // namespace quorvy::framework

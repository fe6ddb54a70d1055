#pragma once
// Writes to a child's pipe: every byte, retrying on EINTR, with SIGPIPE held
// back for the calling thread so a closed pipe gives EPIPE instead of ending
// the process.
#include <string_view>

namespace quorvy::common {

// 0 when every byte was written, else the errno of the failing write.
int write_to_pipe(int fd, std::string_view bytes);

}  // namespace quorvy::common

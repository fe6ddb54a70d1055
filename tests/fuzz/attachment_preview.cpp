// The preview step on hostile pictures: whatever the bytes, it answers a
// size with or without a thumbnail, or nothing, and never crashes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "agent_attachments/agent_attachments.hpp"

namespace att = quorvy::agent_attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string file = "/tmp/quorvy-fuzz-preview-" + std::to_string(::getpid()) + ".img";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    auto p = att::preview(file, "image", size, true);
    if (p.thumb && !p.size) std::abort();
    if (p.thumb && p.thumb->rfind("data:image/jpeg;base64,", 0) != 0) std::abort();
    ::unlink(file.c_str());
    return 0;
}

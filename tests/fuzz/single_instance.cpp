// The message a second start writes to the running instance: any line decodes
// or is refused, and what decodes encodes back to the same start.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/single_instance.hpp"

namespace lib = quorvy::lib;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto start = lib::decode_second_start(line);
    if (!start) return 0;
    auto again = lib::decode_second_start(lib::encode_second_start(*start));
    if (!again || again->args != start->args || again->cwd != start->cwd) std::abort();
    return 0;
}

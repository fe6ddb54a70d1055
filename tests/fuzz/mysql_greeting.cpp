// The first bytes of a MySQL server's greeting, as they arrive: what they say
// of TLS never changes once it is decided, however many more bytes follow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db_mysql/db_mysql.hpp"

namespace my = quorvy::db_mysql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const my::Greeting whole = my::read_greeting(bytes);
    for (std::size_t cut = 0; cut < size; ++cut) {
        const my::Greeting part = my::read_greeting(bytes.substr(0, cut));
        if (part != my::Greeting::incomplete && part != whole) std::abort();
    }
    return 0;
}

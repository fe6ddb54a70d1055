// The VERSION an SFTP server answers the start with: taken only when it is a
// VERSION whose extensions run whole to its end, and then the version is the
// one its bytes say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/sftp.hpp"

namespace ftp = quorvy::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view packet(reinterpret_cast<const char*>(data), size);
    const auto version = ftp::read_sftp_version(packet);
    if (!version) return 0;
    if (size < 5 || data[0] != 2) std::abort();
    const std::uint32_t said = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                               (std::uint32_t{data[3]} << 8) | data[4];
    if (*version != said) std::abort();
    return 0;
}

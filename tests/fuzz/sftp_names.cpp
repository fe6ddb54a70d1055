// The answer of an SFTP server to a folder read: every entry kept has a name
// other than "." and "..", every entry read is counted, and the count's bound
// holds whatever the answer claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/sftp.hpp"

namespace ftp = quorvy::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t bound = data[0];
    const std::string_view packet(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<ftp::SftpName> out;
    std::size_t seen = 0;
    const auto read = ftp::read_sftp_names(packet, out, seen, bound);
    if (out.size() > seen || seen > bound + 1) std::abort();
    for (const auto& e : out)
        if (e.name == "." || e.name == "..") std::abort();
    if (read && seen > bound) std::abort();
    return 0;
}

// The known-hosts file reader and the host-name and key-blob readers: every
// document the reader accepts is written back and reads as the same hosts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ssh_known_hosts/store.hpp"

namespace kh = quorvy::ssh_known_hosts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kh::store::Loaded loaded = kh::store::parse(text);
    (void)kh::store::describe(loaded);
    if (auto* hosts = std::get_if<kh::store::Hosts>(&loaded)) {
        auto again = kh::store::parse(kh::store::serialise(hosts->hosts));
        auto* back = std::get_if<kh::store::Hosts>(&again);
        if (!back || back->hosts != hosts->hosts) std::abort();
    }
    // Normalising never grows a name (brackets and spaces only go).
    if (kh::normalize_host(text).size() > text.size()) std::abort();
    std::span<const unsigned char> blob(data, size);
    if (kh::fingerprint(blob).size() != 50) std::abort();
    const std::string type = kh::key_type_of(blob, "unknown");
    if (type.empty() || type.size() > 64) std::abort();
    return 0;
}

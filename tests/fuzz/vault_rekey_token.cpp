// The sign-in token's claims the re-key reads: any text, any clock.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vault/rekey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t now = 1900000000;
    // An input of eight bytes or more gives the clock from its first eight and the token from the
    // rest; a shorter one is all token under the fixed clock. memcpy avoids reading an integer
    // from an unaligned pointer.
    if (size >= sizeof now) {
        std::memcpy(&now, data, sizeof now);
        data += sizeof now;
        size -= sizeof now;
    }
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    auto verdict = quorvy::vault_rekey::auth_verdict(token, now);
    if (!verdict && verdict.error() != quorvy::vault_rekey::kReauthRequired &&
        verdict.error() != quorvy::vault_rekey::kSecondFactorRequired)
        std::abort();
    return 0;
}

#pragma once
// A POSIX access ACL in the form the system keeps it
// ("system.posix_acl_access"), for tests that give a file one without the acl
// tools: a version word, then each entry's tag, permissions and id, little-endian.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace quorvy::testing {

inline constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                               kAclMask = 0x10, kAclOther = 0x20;

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id = 0xffffffffu;  // a user's or a group's; none for the others
};

// Entries in the system's order: owner, users, owning group, groups, mask, others.
inline std::string acl_blob(std::initializer_list<AclEntry> entries) {
    std::string out;
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

}  // namespace quorvy::testing

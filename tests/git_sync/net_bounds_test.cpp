// The network bounds' counts, fed as the transports feed them: a million
// references of ordinary names fit the memory bound for the reference list,
// and what a fetch may receive is the free space of the disk it goes to.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "git_sync/net_bounds.hpp"

namespace quorvy::git_sync {
namespace {

std::string pkt(const std::string& line) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", line.size() + 4);
    return head + line;
}

TEST(NetBounds, AMillionReferencesOfOrdinaryNamesFitTheMemoryBound) {
    NetBounds bounds{NetLimits{}};
    bounds.on_action(GIT_SERVICE_UPLOADPACK_LS);
    const std::string oid(40, 'a');
    std::string batch;
    for (int i = 0; i < 1'000'000; ++i) {
        batch += pkt(oid + " refs/pull/" + std::to_string(i) + "/head\n");
        if (batch.size() > (1u << 16) || i == 999'999) {
            ASSERT_EQ(bounds.received(batch.data(), batch.size()), 0) << i << ": " << bounds.text();
            batch.clear();
        }
    }
    // Without end, the list stops at the bound.
    int rc = 0;
    for (int i = 0; i < 2'000'000 && rc == 0; ++i) {
        const std::string line = pkt(oid + " refs/pull/more/" + std::to_string(i) + "\n");
        rc = bounds.received(line.data(), line.size());
    }
    EXPECT_EQ(bounds.exceeded(), NetBound::refs);
    EXPECT_EQ(bounds.text(), "the remote's references take more than 268435456 bytes of memory");
}

TEST(NetBounds, WhatAFetchReceivesIsBoundedByTheDisksFreeSpace) {
    NetBounds bounds{NetLimits{}};
    // A clone's folder is made later: the deepest one that exists is asked.
    bounds.receive_into("/tmp/quorvy-no-such-folder/clone");
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/tmp", &vfs), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    EXPECT_EQ(bounds.check_bytes(free / 2), 0);
    EXPECT_EQ(bounds.check_bytes(free + (std::uint64_t{1} << 32)), -1);
    EXPECT_EQ(bounds.exceeded(), NetBound::disk);
    EXPECT_TRUE(bounds.text().starts_with("the remote sent more than the ")) << bounds.text();
    EXPECT_TRUE(bounds.text().ends_with(" bytes free on the disk")) << bounds.text();
}

}  // namespace
}  // namespace quorvy::git_sync

// An ffmpeg that never ends is killed after its time limit and leaves no
// poster file. Its own program: the ffmpeg lookup is made once per process.
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_attachments/agent_attachments.hpp"
#include "agent_attachments/fixture.hpp"

namespace att = quorvy::agent_attachments;
namespace fs = std::filesystem;

TEST(PosterHang, KilledAndCleanedUp) {
    quorvy::testing::Scratch s;
    const fs::path bin = s.path() / "bin", tmp = s.path() / "tmp";
    fs::create_directories(bin);
    fs::create_directories(tmp);
    // Writes the poster it was asked for, then hangs.
    s.write("bin/ffmpeg", "#!/bin/sh\nfor last; do :; done\necho x > \"$last\"\nexec sleep 600\n");
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_EQ(att::ffmpeg::found(), bin / "ffmpeg");

    const auto video = s.write("v.mp4", "whatever");
    auto pv = att::preview(video, "video", 8, false);
    EXPECT_FALSE(pv.size);
    EXPECT_FALSE(pv.thumb);
    EXPECT_EQ(quorvy::testing::file_names(tmp), "");
}

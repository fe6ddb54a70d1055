// The passkey bridge page script, run by Node in a page shim with a host channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "browser/page_scripts.hpp"

TEST(PasskeyBridgeScript, SettlesCallsThroughTheHostChannel) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("quorvy-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "bridge.js";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Node opens it.
  std::ofstream(file) << quorvy::browser::page_scripts::passkey_bridge();
  // Folding stderr into the pipe puts Node's error text into the failure message.
  std::string cmd = std::string(QUORVY_NODE) + " " + QUORVY_BRIDGE_CHECK + " " + file.string() + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

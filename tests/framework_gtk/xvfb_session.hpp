#pragma once
// For GUI test programs: re-runs the program, with its own arguments, under
// run_under_xvfb.sh unless it already runs inside such a session. Call it first
// in main, or from a static initializer when the program uses gtest_main:
//   static const bool under_xvfb = (quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER), true);
// Everything the program starts inherits the session's DISPLAY, HOME and XDG folders.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvy::test {

inline void relaunch_under_xvfb(const char* wrapper) {
    if (std::getenv("QUORVY_XVFB_SESSION")) return;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("readlink /proc/self/exe");
        std::_Exit(127);
    }
    self[n] = '\0';
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> given;
    for (size_t pos = 0; pos < cmdline.size();) {
        auto end = cmdline.find('\0', pos);
        if (end == std::string::npos) end = cmdline.size();
        given.push_back(cmdline.substr(pos, end - pos));
        pos = end + 1;
    }
    std::vector<char*> args{const_cast<char*>("/bin/sh"), const_cast<char*>(wrapper), self};
    for (size_t i = 1; i < given.size(); ++i) args.push_back(given[i].data());
    args.push_back(nullptr);
    execv("/bin/sh", args.data());
    std::perror("exec run_under_xvfb.sh");
    std::_Exit(127);
}

}  // namespace quorvy::test

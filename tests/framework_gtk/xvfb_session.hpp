#pragma once
// For GUI test programs: re-runs the program under run_under_xvfb.sh unless it
// already runs inside such a session, so it needs no display of its own.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorvy::test {

inline void relaunch_under_xvfb(int argc, char** argv, const char* wrapper) {
    if (std::getenv("QUORVY_XVFB_SESSION")) return;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("readlink /proc/self/exe");
        std::_Exit(127);
    }
    self[n] = '\0';
    std::vector<char*> args{const_cast<char*>("/bin/sh"), const_cast<char*>(wrapper), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/bin/sh", args.data());
    std::perror("exec run_under_xvfb.sh");
    std::_Exit(127);
}

}  // namespace quorvy::test

#pragma once
// Resident memory of this process and of the web processes it started, for
// GUI tests and benchmarks that hold memory to a bound. Anonymous memory only:
// the pages of mapped files (the program's own code, the libraries) come and
// go as the machine's page cache needs them, and say nothing of growth.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quorvy::test {

// A /proc/<pid>/status value in bytes (0 when the process is gone).
inline std::size_t status_bytes(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

inline std::size_t own_rss() { return status_bytes(::getpid(), "RssAnon"); }

// The WebKitWebProcess processes below this one (through the sandbox's own).
inline std::vector<int> web_processes() {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            name[pid] = stat.substr(open + 1, close - open - 1);
            int ppid = 0;
            std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
            parent[pid] = ppid;
        }
        ::closedir(dir);
    }
    std::vector<int> found;
    for (const auto& [pid, comm] : name) {
        if (!comm.starts_with("WebKitWebProces")) continue;
        for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == ::getpid()) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

inline std::size_t web_rss() {
    std::size_t total = 0;
    for (int pid : web_processes()) total += status_bytes(pid, "RssAnon");
    return total;
}

}  // namespace quorvy::test

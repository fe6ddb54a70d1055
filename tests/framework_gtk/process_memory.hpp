#pragma once
// Resident memory (and the environment) of this process and of the web
// processes it started, for GUI tests and benchmarks that hold memory to a bound. Anonymous memory only:
// the pages of mapped files (the program's own code, the libraries) come and
// go as the machine's page cache needs them, and say nothing of growth.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace quorvy::test {

// Reads /proc files with stdio: a stream would throw when the process ends
// while it is being read.
inline std::string proc_text(int pid, const char* file) {
    std::string text;
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// The environment a process was started with, by name.
inline std::map<std::string, std::string> environ_of(int pid) {
    const std::string text = proc_text(pid, "environ");
    std::map<std::string, std::string> vars;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string var = text.substr(at, end - at);
        if (const auto eq = var.find('='); eq != std::string::npos) vars[var.substr(0, eq)] = var.substr(eq + 1);
        at = end + 1;
    }
    return vars;
}

// A /proc/<pid>/status value in bytes (0 when the process is gone).
inline std::size_t status_bytes(int pid, const std::string& key) {
    const std::string text = proc_text(pid, "status");
    const auto at = text.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 2, nullptr, 10) * 1024;
}

inline std::size_t own_rss() { return status_bytes(::getpid(), "RssAnon"); }

// The processes below this one (through the sandbox's own) whose name starts
// with `comm` (the kernel keeps 15 characters of it).
inline std::vector<int> processes_named(const std::string& comm) {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            const std::string stat = proc_text(pid, "stat");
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
    for (const auto& [pid, name_of] : name) {
        if (!name_of.starts_with(comm.substr(0, 15))) continue;
        for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == ::getpid()) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

// The WebKitWebProcess processes below this one.
inline std::vector<int> web_processes() { return processes_named("WebKitWebProcess"); }

inline std::size_t web_rss() {
    std::size_t total = 0;
    for (int pid : web_processes()) total += status_bytes(pid, "RssAnon");
    return total;
}

}  // namespace quorvy::test

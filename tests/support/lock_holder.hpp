#pragma once
// Another program (python3) holding one lock on a file until it ends: a
// process's whole-file write lock (as an office suite takes), an
// open-file-description read lock, or a database's one-byte lock at 1 GiB.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/time_scale.hpp"

namespace quorvy::testing {

inline const std::vector<std::string> kLockKinds = {"posix-write", "ofd-read", "byte-at-1gib"};

class LockHolder {
public:
    LockHolder(const std::filesystem::path& file, const std::string& kind) : file_(file) {
        static constexpr const char* kScript =
            "import fcntl, struct, sys\n"
            "f = open(sys.argv[1], 'r+b')\n"
            "k = sys.argv[2]\n"
            "if k == 'posix-write': fcntl.lockf(f, fcntl.LOCK_EX)\n"
            "elif k == 'ofd-read': fcntl.fcntl(f, 37, struct.pack('hhqqi4x', fcntl.F_RDLCK, 0, 0, 0, 0))\n"
            "elif k == 'byte-at-1gib': fcntl.lockf(f, fcntl.LOCK_EX, 1, 1 << 30, 0)\n"
            "sys.stdin.read()\n";
        script_ = file.string() + ".hold.py";
        std::ofstream(script_) << kScript;
        pipe_ = ::popen(("exec python3 '" + script_.string() + "' '" + file.string() + "' " + kind).c_str(), "w");
        const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
        while (pipe_ && !held() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { release(); }
    // The holder ends, and its lock with it.
    void release() {
        if (pipe_) ::pclose(std::exchange(pipe_, nullptr));
        std::error_code ec;
        std::filesystem::remove(script_, ec);
    }
    // The pid the kernel gives for the lock (-1 for an open-file-description
    // lock); 0 while nothing holds one.
    pid_t pid() const {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        const bool asked = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &l) == 0;
        if (fd >= 0) ::close(fd);
        return asked && l.l_type != F_UNLCK ? l.l_pid : 0;
    }
    bool held() const { return pid() != 0; }

private:
    std::filesystem::path file_, script_;
    FILE* pipe_ = nullptr;
};

}  // namespace quorvy::testing

/*
 * Tells leftover temporary files from those still in use by means of exclusive flock locks. A
 * maker locks what it has just made through hold; a sweep uses take_unheld, which gives up at once
 * on a lock held elsewhere, and remove_unheld_file unlinks under that lock. Both sides check again
 * after locking, because the file may have gone before the lock was granted.
 */
#include "common/held_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvy::common {

bool hold(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return true;
    struct stat st {};
    // A sweep unlinks before it closes its descriptor, so a maker that waited for it finds a link
    // count of 0 here.
    return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

int take_unheld(int folder_fd, const char* name) {
    struct stat st {};
    if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // If the name turns into a FIFO between the look and the open, O_NONBLOCK keeps openat from
    // waiting for a writer.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    if (S_ISDIR(st.st_mode)) {
        fd = ::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | kFlags);
    } else if (S_ISREG(st.st_mode)) {
        fd = ::openat(folder_fd, name, O_RDONLY | kFlags);
        // A maker may have taken the read bit off its own file.
        if (fd < 0 && errno == EACCES) fd = ::openat(folder_fd, name, O_WRONLY | kFlags);
    }
    if (fd < 0) return -1;
    struct stat held {};
    // Device and inode must match the first look, as openat may have reached a newer file under
    // the same name.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || held.st_dev != st.st_dev ||
        held.st_ino != st.st_ino || held.st_nlink == 0) {
        ::close(fd);
        return -1;
    }
    // Locked; the name may have been taken by another file since the look.
    struct stat now {};
    if (::fstatat(folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool remove_unheld_file(int folder_fd, const char* name) {
    struct stat st {};
    if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return ::unlinkat(folder_fd, name, 0) == 0;
    const int fd = take_unheld(folder_fd, name);
    if (fd < 0) return false;
    const bool removed = ::unlinkat(folder_fd, name, 0) == 0;
    ::close(fd);
    return removed;
}

}  // namespace quorvy::common

// Names for opened files that another program opens itself.
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "external_editors/external_editors.hpp"

namespace quorvy::external_editors {

namespace {

struct Held {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, fs_guard::ReadFile> files;
};

// Never destroyed: a program may still open a name while the process ends.
Held& held() {
    static Held* h = new Held;
    return *h;
}

Path descriptor_name(int fd) { return Path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd); }

}  // namespace

Path hand_over(fs_guard::ReadFile file) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    const std::pair key{file.stat().st_dev, file.stat().st_ino};
    if (auto it = h.files.find(key); it != h.files.end()) return descriptor_name(it->second.fd());
    const int fd = file.fd();
    h.files.emplace(key, std::move(file));
    return descriptor_name(fd);
}

}  // namespace quorvy::external_editors

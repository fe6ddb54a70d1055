// Names for opened files that another program opens itself.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "external_editors/external_editors.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::external_editors {

namespace {

struct Handed {
    fs_guard::ReadFile file;
    Path name;
};

struct Held {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Handed> files;
    bool swept = false;
};

// Never destroyed: a program may still open a name while the process ends.
Held& held() {
    static Held* h = new Held;
    return *h;
}

Path descriptor_name(int fd) { return Path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd); }

// <cache>/handed/<pid>/<n>/<file name>, a link to the descriptor's name, so
// that the program sees the file's own name (and picks its type by it); the
// descriptor's name itself when the link cannot be made.
Path named_link(const Path& cache, Held& h, const Path& file_name, int fd) {
    const Path all = cache / "handed";
    if (!h.swept) {
        // Links of earlier runs name descriptors that are gone.
        (void)fs_guard::remove_tree(all);
        h.swept = true;
    }
    const Path folder = all / std::to_string(::getpid()) / std::to_string(h.files.size());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || ::chmod(folder.c_str(), 0700) != 0) return descriptor_name(fd);
    const Path link = folder / file_name;
    if (::symlink(descriptor_name(fd).c_str(), link.c_str()) != 0) return descriptor_name(fd);
    return link;
}

}  // namespace

Path hand_over(const framework::AppHandle& app, fs_guard::ReadFile file) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    const std::pair key{file.stat().st_dev, file.stat().st_ino};
    if (auto it = h.files.find(key); it != h.files.end()) return it->second.name;
    const int fd = file.fd();
    Path name = named_link(app.paths().app_cache, h, file.path().filename(), fd);
    h.files.emplace(key, Handed{std::move(file), name});
    return name;
}

}  // namespace quorvy::external_editors

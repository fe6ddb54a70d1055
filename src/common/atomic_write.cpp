#include "common/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "common/step_hook.hpp"

namespace quorvy::common {

namespace {
AtomicWriteError failure(AtomicWriteError::Step step, const std::string& what, const std::filesystem::path& p) {
    const std::string system = std::strerror(errno);
    return {step, system, what + " " + p.string() + ": " + system};
}

void flush_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}
}  // namespace

std::expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& target, std::string_view bytes,
                                                         unsigned mode, const std::filesystem::path& temp) {
    using Step = AtomicWriteError::Step;
    std::error_code ec;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    auto tmp = temp;
    if (tmp.empty()) {
        std::random_device rd;
        tmp = target;
        tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    } else if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(failure(Step::Create, "cannot create", tmp));
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(failure(Step::Create, "cannot create", tmp));
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = failure(Step::Write, "cannot write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto err = failure(Step::Write, "cannot flush", tmp);
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    step(kStepAtomicFlushed);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto err = failure(Step::Rename, "cannot replace", target);
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    flush_folder(target.parent_path());
    return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              unsigned mode, const std::filesystem::path& temp) {
    auto r = write_atomic_steps(target, bytes, mode, temp);
    if (!r) return std::unexpected(r.error().text);
    return {};
}

}  // namespace quorvy::common

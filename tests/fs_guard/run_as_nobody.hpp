#pragma once
// Runs a check as the unprivileged user "nobody", so file permissions bite
// even when the tests run as root. Nothing is forked: the whole process takes
// the user for the scope (glibc sets the ids of every thread at once), its
// real and effective ids alike, so access() judges as nobody too, and a check
// may call code whose locks other threads hold. The saved ids stay root's, so
// the scope's end takes root back.
#include <cstdlib>
#include <functional>
#include <grp.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorvy::testing {

class AsNobody {
public:
    AsNobody() : was_root_(::geteuid() == 0) {
        if (!was_root_) return;
        const int count = ::getgroups(0, nullptr);
        groups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count > 0 && ::getgroups(count, groups_.data()) != count) groups_.clear();
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0)
            throw std::runtime_error("could not become nobody");
    }
    ~AsNobody() {
        if (!was_root_) return;
        if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0 ||
            ::setgroups(groups_.size(), groups_.data()) != 0)
            std::abort();
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

private:
    bool was_root_;
    std::vector<gid_t> groups_;
};

inline std::string run_as_nobody(const std::function<std::string()>& check) {
    AsNobody nobody;
    return check();
}

}  // namespace quorvy::testing

#include "common/child_env.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

extern char** environ;

namespace quorvy::common {

namespace {
// The user's environment and the one with the additions, while it is in place.
std::atomic<char**> g_user{nullptr};
std::atomic<char**> g_added{nullptr};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool has_name(char** env, std::string_view name) {
    for (char** e = env; e && *e; ++e)
        if (name_of(*e) == name) return true;
    return false;
}

// Copies of the user's entries, then each addition of a name the user did not
// set. Kept for the process's life: a thread may still be reading it after the
// swap back.
char** extended(char** user, const std::vector<std::string>& added) {
    std::vector<char*> entries;
    for (char** e = user; e && *e; ++e) entries.push_back(::strdup(*e));
    for (const auto& a : added)
        if (!has_name(user, name_of(a))) entries.push_back(::strdup(a.c_str()));
    entries.push_back(nullptr);
    auto* array = new char*[entries.size()];
    std::copy(entries.begin(), entries.end(), array);
    return array;
}
}  // namespace

char** user_environ() {
    char** env = environ;
    if (env && env == g_added.load(std::memory_order_acquire)) return g_user.load(std::memory_order_acquire);
    return env;
}

void with_added_environment(const std::vector<std::string>& added, const std::function<void()>& fn) {
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    // A new array only when the environment or the additions changed since
    // (setenv may edit the array in place); every one made stays, reachable,
    // for a thread that may still read it.
    static auto& made = *new std::vector<char**>;  // never destroyed: a reader may outlive main
    static std::vector<std::string> made_from;
    char** user = environ;
    std::vector<std::string> from(added);
    for (char** e = user; e && *e; ++e) from.emplace_back(*e);
    if (made.empty() || from != made_from) {
        made.push_back(extended(user, added));
        made_from = std::move(from);
    }
    g_user.store(user, std::memory_order_release);
    g_added.store(made.back(), std::memory_order_release);
    __atomic_store_n(&environ, made.back(), __ATOMIC_RELEASE);
    struct Restore {
        char** user;
        // g_added stays: a reader that took the added array just before still
        // finds the user's through it.
        ~Restore() { __atomic_store_n(&environ, user, __ATOMIC_RELEASE); }
    } restore{user};
    fn();
}

}  // namespace quorvy::common

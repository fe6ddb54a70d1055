/*
 * Remembers what each variable held before its first change, so the destructor can undo any number
 * of changes when the guard leaves scope.
 */
#pragma once
// Sets or unsets environment variables for one test and puts them back after.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quorvy::testing {

class EnvGuard {
public:
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            // An empty optional means the variable did not exist, which differs from an empty
            // value.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Later changes must not overwrite the saved value, or the restore would bring back a
        // test's own setting.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorvy::testing

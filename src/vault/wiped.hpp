#pragma once
// Overwrites a command's copies of typed secrets on every path.
#include <initializer_list>
#include <string>
#include <vector>

#include "common/secret.hpp"

namespace quorvy::vault {

class Wiped {
public:
    explicit Wiped(std::initializer_list<std::string*> texts) : texts_(texts) {}
    ~Wiped() {
        for (auto* t : texts_)
            if (t) common::wipe(t->data(), t->size());
    }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    std::vector<std::string*> texts_;
};

}  // namespace quorvy::vault

#pragma once
// Overwrites a command's copies of typed secrets on every path.
#include <initializer_list>
#include <string>
#include <vector>

#include "common/json.hpp"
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

// Overwrites every text of an opened item body once it is no longer needed.
inline void wipe_json_texts(common::json::Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        common::wipe(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto& member : value) wipe_json_texts(member);
    }
}

}  // namespace quorvy::vault

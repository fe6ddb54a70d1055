#pragma once
// Whether a body that arrives in pieces is well-formed UTF-8.
#include <string>
#include <string_view>

namespace quorvy::http_request {

// UTF-8 validity of bytes that arrive in pieces cut anywhere.
class Utf8Tracker {
public:
    void feed(std::string_view bytes);
    // Every byte fed so far is well-formed UTF-8 and no character is cut off.
    bool valid() const { return valid_ && pending_.empty(); }
    // A byte fed so far can never be part of well-formed UTF-8.
    bool broken() const { return !valid_; }

private:
    bool valid_ = true;
    std::string pending_;  // the start of a character cut off by the last piece
};

}  // namespace quorvy::http_request

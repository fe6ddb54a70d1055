#pragma once
// Cuts one agent command's output and exit status out of a terminal tab's byte
// stream, between the start mark and the end mark the remote shell prints.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::ssh_term {

struct CaptureResult {
    std::string output;
    int exit_code = 0;
    bool truncated = false;
    bool interrupted = false;
};

class Capture {
public:
    Capture(std::string start_mark, std::string end_prefix, std::size_t limit = 262144);

    // The result once the end mark (or the agent shell's prompt mark) was seen; once only.
    std::optional<CaptureResult> feed(std::string_view bytes);
    // What was collected so far, marked interrupted, or the finished result.
    CaptureResult into_partial(int exit_code) &&;

private:
    void keep_tail();
    void take(std::string_view bytes);
    CaptureResult finish(int exit_code, bool interrupted);

    std::string start_;
    std::string end_;
    std::string window_;
    std::string output_;
    std::size_t limit_;
    std::size_t tail_;
    bool started_ = false;
    bool truncated_ = false;
    bool done_ = false;
    std::optional<CaptureResult> result_;
    // Escape-sequence filter state, carried across chunks.
    enum class Esc { None, Escape, Csi, Osc, OscEscape } esc_ = Esc::None;
};

}  // namespace quorvy::ssh_term

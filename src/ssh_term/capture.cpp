#include "ssh_term/capture.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"

namespace quorvy::ssh_term {
namespace {
constexpr std::string_view kPromptMark = "\x1b]133;A";
}

Capture::Capture(std::string start_mark, std::string end_prefix, std::size_t limit)
    : start_(std::move(start_mark)), end_(std::move(end_prefix)), limit_(limit) {
    const std::size_t longer = std::max(start_.size(), end_.size());
    tail_ = longer < 8 ? 6 : longer - 1;
}

void Capture::take(std::string_view bytes) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (esc_) {
        case Esc::None:
            if (c == 0x1b) {
                esc_ = Esc::Escape;
            } else if (c != '\r') {
                if (output_.size() < limit_) output_.push_back(ch);
                else truncated_ = true;
            }
            break;
        case Esc::Escape:
            esc_ = c == '[' ? Esc::Csi : c == ']' ? Esc::Osc : Esc::None;
            break;
        case Esc::Csi:
            if (c >= 0x40 && c <= 0x7e) esc_ = Esc::None;
            break;
        case Esc::Osc:
            if (c == 0x07) esc_ = Esc::None;
            else if (c == 0x1b) esc_ = Esc::OscEscape;
            break;
        case Esc::OscEscape:
            esc_ = c == '\\' ? Esc::None : Esc::Osc;
            break;
        }
    }
}

void Capture::keep_tail() {
    if (window_.size() <= tail_) return;
    const std::size_t cut = window_.size() - tail_;
    if (started_) take(std::string_view(window_).substr(0, cut));
    window_.erase(0, cut);
}

CaptureResult Capture::finish(int exit_code, bool interrupted) {
    done_ = true;
    return CaptureResult{common::utf8_lossy(output_), exit_code, truncated_, interrupted};
}

std::optional<CaptureResult> Capture::feed(std::string_view bytes) {
    if (done_) return std::nullopt;
    window_.append(bytes);
    if (!started_) {
        const auto at = window_.find(start_);
        if (at == std::string::npos) {
            keep_tail();
            return std::nullopt;
        }
        started_ = true;
        window_.erase(0, at + start_.size());
    }
    const auto end_at = window_.find(end_);
    const auto prompt_at = window_.find(kPromptMark);
    if (prompt_at != std::string::npos && (end_at == std::string::npos || prompt_at < end_at)) {
        take(std::string_view(window_).substr(0, prompt_at));
        window_.clear();
        result_ = finish(130, true);
        return result_;
    }
    if (end_at != std::string::npos) {
        const auto bel = window_.find('\x07', end_at + end_.size());
        if (bel == std::string::npos) {
            // The status has not arrived whole yet: hand over what precedes the mark.
            take(std::string_view(window_).substr(0, end_at));
            window_.erase(0, end_at);
            return std::nullopt;
        }
        take(std::string_view(window_).substr(0, end_at));
        std::string_view status =
            common::trim(std::string_view(window_).substr(end_at + end_.size(), bel - end_at - end_.size()));
        // from_chars takes no leading "+"; a status of "+7" is 7, "+-7" is unreadable.
        if (status.size() > 1 && status[0] == '+' && status[1] != '-') status.remove_prefix(1);
        int code = -1;
        auto [ptr, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
        if (ec != std::errc() || ptr != status.data() + status.size() || status.empty()) code = -1;
        window_.clear();
        result_ = finish(code, false);
        return result_;
    }
    keep_tail();
    return std::nullopt;
}

CaptureResult Capture::into_partial(int exit_code) && {
    if (result_) return *result_;
    take(window_);  // without the start mark: the kept tail of the echo
    window_.clear();
    return finish(exit_code, true);
}

}  // namespace quorvy::ssh_term

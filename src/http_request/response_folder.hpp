#pragma once
// The open account's folder for spooled response bodies.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "http_client/client.hpp"
#include "http_request/utf8_tracker.hpp"

namespace quorvy::http_request {

// temp/responses inside the account folder (not created here).
std::expected<std::filesystem::path, std::string> response_temp_dir(framework::AppHandle& app);

// The body of one answer, kept in memory while it fits the inline limit and
// written to a new response file in the folder as it arrives once it passes
// it: response-<ns>.tmp, the folder created 0700, the file 0600 and
// exclusively. A spool that cannot start or fails on the way goes on in
// memory, as if it had never started, while the body fits the memory bound;
// past it a text body keeps only its first inline_limit bytes (all a failed
// spool answers with) and any other body fails with an error. The file is
// removed unless kept.
class SpooledBody final : public ResponseSink {
public:
    using Folder = std::function<std::expected<std::filesystem::path, std::string>()>;
    SpooledBody(std::uint64_t inline_limit, Folder folder);
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;
    ~SpooledBody() override;

    std::expected<void, std::string> on_head(const ResponseHead& head) override;
    std::expected<void, std::string> on_data(std::string_view chunk) override;

    // Closes the file once the body has ended: its path, kept from now on, or
    // none when the body is in bytes().
    std::expected<std::optional<std::filesystem::path>, std::string> finish();

    std::uint64_t size() const { return size_; }
    bool valid_utf8() const { return utf8_.valid(); }
    // Every byte when there is no file (only the first inline_limit ones
    // when cut()); else what is not yet written.
    std::string& bytes() { return bytes_; }
    // The body passed the memory bound without a file: only its start is held.
    bool cut() const { return cut_; }
    // The error of a body that cannot be held: not spooled and not text.
    std::string unheld_error() const;
    // Why the spool went on in memory, if it did.
    const std::optional<std::string>& spool_error() const { return spool_error_; }

private:
    std::expected<void, std::string> start_spool();
    std::expected<void, std::string> write_out(std::string_view chunk);
    std::expected<void, std::string> back_to_memory(std::string why);
    std::expected<void, std::string> hold(std::string_view chunk);
    std::expected<void, std::string> keep_only_text();
    void drop_file();

    std::uint64_t inline_limit_;
    Folder folder_;
    std::uint64_t size_ = 0;
    Utf8Tracker utf8_;
    std::string bytes_;
    int fd_ = -1;
    std::filesystem::path file_;
    std::uint64_t written_ = 0;
    bool kept_ = false;
    bool tried_ = false;
    bool cut_ = false;
    bool binary_type_ = false;
    std::optional<std::string> spool_error_;
};

}  // namespace quorvy::http_request

// What agents and the audit file hand the terminal tools: tool arguments
// through the argument checks and the gate (against a fixed allowlist, with
// nothing ever approved), connection ids through the allowlist cleaning,
// file contents through the preview and the clamp, and lines through the
// audit reader. The first byte picks the reader.
#include <cstdint>
#include <string_view>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "mcp_terminal/terminal_allowlist.hpp"
#include "mcp_terminal/terminal_audit.hpp"
#include "mcp_terminal/terminal_output.hpp"
#include "mcp_terminal/terminal_tools.hpp"

namespace mt = quorvy::mcp;

namespace {

// Builds and dumps each prompt so that the serialising code runs on the input's text. No answer is
// ever given, so a proposal stays waiting until tool_call clears the book.
struct NoUi final : mt::terminal_prompt::ApprovalUi {
    void prompt(const mt::terminal_prompt::ApprovalPrompt& p) override { (void)p.payload().dump(); }
    void cancelled(const std::string&) override {}
    void auto_approved(const mt::terminal_prompt::ApprovalPrompt&) override {}
};
struct NoAudit final : mt::terminal_audit::AuditSink {
    void write(const mt::terminal_audit::AuditRecord& r) override { (void)r.to_json().dump(); }
};
struct NoRunner final : mt::terminal_conn::CommandRunner {
    std::expected<mt::terminal_conn::ExecOutput, std::string> run(const std::string&, const std::string&,
                                                                 std::chrono::seconds, bool) override {
        __builtin_trap();  // nothing is ever approved here
    }
    std::expected<mt::terminal_conn::ExecOutput, std::string> put_file(const std::string&, const std::string&,
                                                                      const std::string&,
                                                                      std::optional<std::uint32_t>) override {
        // An upload needs approval just as a command does, so arriving here is a failure too.
        __builtin_trap();
    }
};
struct FixedEnv final : mt::terminal_tools::TerminalEnv {
    // The single allowed connection is c1, so an input has to name that id to get past the
    // allowlist. resolve below accepts any id and gives the same target, and so refuses nothing
    // itself.
    mt::terminal_allowlist::TerminalSettings allowlist() override { return {{{"c1", "one", std::nullopt}}}; }
    std::expected<mt::terminal_conn::Target, mt::terminal_conn::ResolveError> resolve(const std::string&) override {
        return mt::terminal_conn::Target{"one", "h", "u", 22};
    }
    bool visible_tab_default() override { return false; }
};

void tool_call(std::string_view text) {
    auto args = quorvy::common::parse_json(text);
    if (!args) return;
    // Built once and kept for the whole process. tools shares this same book, which is why
    // clearing its entries at the end of a call affects what the tools see next.
    static auto book = mt::terminal_approval::Approvals::create(std::make_shared<NoUi>(), std::make_shared<NoAudit>(),
                                                                std::make_shared<NoRunner>(), 1);
    static mt::terminal_tools::TerminalTools tools(std::make_shared<FixedEnv>(), book);
    // The same arguments go to each tool in turn, so a proposal left by the first call is still
    // waiting when the later ones run.
    for (const char* tool : {"terminal_run_command", "terminal_put_file", "terminal_command_result"}) {
        auto r = tools.call(tool, *args);
        if (r) (void)r->dump();
    }
    // One waiting proposal at most: drop it so the next input can propose again.
    if (auto list = book->entries.lock()) (*list)->clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Must come before data[0] is read. A single byte is enough: text is then empty.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: tool_call(text); break;
    case 1: {
        if (auto id = mt::terminal_allowlist::sanitize_id(text)) {
            // An id that survives cleaning is non-empty, at most 200 bytes long and does not start
            // with "team:".
            if (id->empty() || id->size() > 200 || id->starts_with("team:")) __builtin_trap();
        }
        // Only the name is made valid UTF-8 first; the id goes in as raw bytes, so usable has to
        // cope with those itself.
        const std::string name = quorvy::common::utf8_lossy(text);
        auto once = mt::terminal_allowlist::usable({{{std::string(text), name, std::nullopt}}});
        // Cleaning an already cleaned list must change nothing.
        if (mt::terminal_allowlist::usable({once}) != once) __builtin_trap();
        break;
    }
    case 2: {
        const auto p = mt::terminal_prompt::FilePreview::of_bytes("/f", text, "sha");
        // The preview is made from raw bytes, so it must come out as valid UTF-8 even when the
        // file is not.
        if (!quorvy::common::is_valid_utf8(p.preview)) __builtin_trap();
        // clamp is given valid text, so an invalid result can only come from clamp itself, such as
        // a cut through the middle of a character.
        const std::string shown = quorvy::common::utf8_lossy(text);
        auto [clamped, cut] = mt::terminal_output::clamp(shown);
        if (!quorvy::common::is_valid_utf8(clamped)) __builtin_trap();
        (void)cut;
        break;
    }
    case 3: {
        // The first 0x01 byte parts the previous text from the current one. Without it the whole
        // input is current and previous is empty.
        const auto split = text.find('\x01');
        const auto previous = split == std::string_view::npos ? std::string_view() : text.substr(0, split);
        const auto current = split == std::string_view::npos ? text : text.substr(split + 1);
        // The bits left over from choosing the case set the last argument, from 1 to 64: byte 3
        // gives 1 + 0 = 1, byte 255 gives 1 + 63 = 64.
        const auto page = mt::terminal_audit::read_texts(previous, current, 1 + data[0] / 4);
        // total may exceed the entries returned, but never fall below them.
        if (page.entries.size() > page.total) __builtin_trap();
        (void)page.to_json().dump();
        break;
    }
    }
    return 0;
}

// A finished child's output read by every kind's rule, with and without an
// exit code: the outcome always has a known status and a text beside it, and
// neither text passes the clip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "agent_code/files/unicode.hpp"

namespace run = quorvy::agent_code::orchestrate_run;
namespace cli = quorvy::agent_code::chat_cli;
namespace exec = quorvy::agent_code::exec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    for (auto kind : cli::kAll)
        for (auto code : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{1}}) {
            const auto o = run::outcome(kind, output, code, exec::Status::Exited);
            const auto& status = o.at("status").get_ref<const std::string&>();
            const char* text = status == "done" ? "result" : "error";
            if (status != "done" && status != "failed") std::abort();
            const auto& t = o.at(text).get_ref<const std::string&>();
            if (quorvy::agent_code::unicode::char_count(t) > run::kMaxAnswerChars + 64) std::abort();
        }
    return 0;
}

// The agent tab's output collector on a stream the server sends: the input is
// split at its first byte's value and fed in pieces; it never runs past its
// limit and always hands back valid text.
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "ssh_term/capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    quorvy::ssh_term::Capture capture("\x1b]7771;A;m\x07", "\x1b]7771;Z;m;", 64);
    std::optional<quorvy::ssh_term::CaptureResult> result;
    for (std::size_t i = 0; i < stream.size(); i += piece)
        if (auto r = capture.feed(stream.substr(i, piece))) result = r;
    auto final_result = result ? *result : std::move(capture).into_partial(-1);
    if (!quorvy::common::is_valid_utf8(final_result.output)) __builtin_trap();
    if (final_result.output.size() > 64 * 3) __builtin_trap();
    return 0;
}

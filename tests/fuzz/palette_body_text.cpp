// Document body text: docblock and docbody record data, whatever their JSON or
// HTML. Every block text stays within its byte limit, is well-formed UTF-8
// (no character cut in two), and is already collapsed unless it was cut.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "palette_index/body_text.hpp"

namespace body_text = quorvy::palette_index::body_text;

namespace {
void check(std::string_view text) {
    if (text.size() > body_text::kMaxBlockTextBytes) std::abort();
    if (!quorvy::common::is_valid_utf8(text)) std::abort();
    if (text.size() + 4 <= body_text::kMaxBlockTextBytes && body_text::collapse(text) != text) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto block = body_text::docblock_text(input)) check(block->text);
    for (const auto& block : body_text::docbody_blocks(input)) check(block.text);
    // The same bytes as an HTML body.
    nlohmann::json html = {{"bodyHtml", quorvy::common::utf8_lossy(input)}};
    for (const auto& block : body_text::docbody_blocks(html.dump())) {
        check(block.text);
        if (block.text.empty()) std::abort();
    }
    return 0;
}

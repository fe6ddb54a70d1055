// The attachment record reader: any text either reads as a record whose
// written form reads back the same, or is refused; it never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_attachments/agent_attachments.hpp"

namespace att = quorvy::agent_attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = att::Attachment::from_text(text);
    if (!record) return 0;
    auto again = att::Attachment::from_text(record->to_text());
    if (!again || *again != *record) std::abort();
    if (record->public_copy().to_json().contains("source")) std::abort();
    return 0;
}

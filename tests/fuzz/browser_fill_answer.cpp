// The page's answer to a vault fill script: no text may crash the reader, and
// what reads is the JSON form of a string holding an object.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser/vault_fill.hpp"
#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (quorvy::browser::vault_fill::parse_filled(text)) {
    auto outer = quorvy::common::json::Json::parse(text, nullptr, false);
    if (!outer.is_string()) std::abort();
  }
  return 0;
}

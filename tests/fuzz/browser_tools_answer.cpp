// A page script's answer through the browser tools' reading and their reason
// maps (actions, fields, the upload mark): no text may crash them, what reads
// is the JSON form of a string, and every failure carries one of the tools'
// codes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.hpp"
#include "mcp_browser/browser_act.hpp"
#include "mcp_browser/browser_fields.hpp"
#include "mcp_browser/browser_upload/upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bt = quorvy::mcp::browser_tools;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto answer = bt::read_answer(text);
  if (!answer) {
    if (answer.error().code != "page_unreadable") std::abort();
    return 0;
  }
  if (!quorvy::common::json::Json::parse(text, nullptr, false).is_string()) std::abort();
  const auto act = quorvy::mcp::browser_act::act_failure(*answer);
  if (act.code != "ref_not_found" && act.code != "action_failed") std::abort();
  if (!quorvy::mcp::browser_fields::reason_error(*answer).code) std::abort();
  const auto mark = quorvy::mcp::browser_upload::mark_refusal(*answer);
  static const std::string kMarkCodes[] = {"no_file_input", "ambiguous_input", "input_disabled", "ref_ambiguous",
                                           "ref_not_found"};
  if (!mark.code || std::find(std::begin(kMarkCodes), std::end(kMarkCodes), *mark.code) == std::end(kMarkCodes))
    std::abort();
  if (answer->is_object()) {
    const auto result = quorvy::mcp::browser_act::act_result(*answer, "e1", *answer);
    if (result["done"] != true) std::abort();
  }
  return 0;
}

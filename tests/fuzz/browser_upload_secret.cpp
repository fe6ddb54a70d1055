// Any path through the rule for files never handed out: no input may crash it,
// it names one of its four reasons or none, ASCII case does not change it, and
// everything under a key folder is refused.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mcp_browser/browser_upload/browser_upload.hpp"

namespace up = quorvy::mcp::browser_upload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto reason = up::secret_reason(text);
  if (reason && *reason != up::kCredentialFolder && *reason != up::kCredentialFile &&
      *reason != up::kEnvironmentFile && *reason != up::kKeyStore)
    std::abort();
  std::string upper = text;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (up::secret_reason(upper) != reason) std::abort();
  if (up::secret_reason("/home/me/.SSH/" + text) != up::kCredentialFolder) std::abort();
  (void)up::display_path(text);
  return 0;
}

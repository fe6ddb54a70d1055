// A page's passkey payloads, as the bridge would hand them over: the text is
// an origin line, then the payload JSON. No input may crash; what converts
// must hold what the conversion promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser/passkey_params.hpp"
#include "common/json_read.hpp"

namespace pp = quorvy::browser::passkey::params;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string origin = text.substr(0, nl);
  if (auto o = pp::origin_of(origin); o && o->find("://") == std::string::npos) std::abort();
  if (nl == std::string::npos) return 0;
  auto payload = quorvy::common::parse_json(text.substr(nl + 1));
  if (!payload) return 0;
  if (auto a = pp::assert_request(*payload, origin)) {
    if (a->challenge.empty() || a->rp_id.empty() || a->cross_origin) std::abort();
    if (a->timeout_ms && *a->timeout_ms == 0) std::abort();
  }
  if (auto c = pp::create_request(*payload, origin)) {
    if (c->challenge.empty() || c->user_id.empty() || c->rp_id.empty()) std::abort();
  }
  return 0;
}

// The HTTP request record as the page sends it (JSON to HttpRequest), and the
// multipart body built from its text and inline file parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "http_client/request_record.hpp"
#include "http_request/multipart.hpp"

namespace http_request = quorvy::http_request;
using Json = http_request::Json;

// Reads the input as JSON into a request record, tries the record's host and preference readers,
// then builds a multipart form from its parts and checks the bytes. Text that is not JSON ends the
// run quietly, as does a refused record, unless the refusal comes with an empty error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    auto request = quorvy::common::FromJson<http_request::HttpRequest>::read(value);
    if (!request) {
        if (request.error().empty()) std::abort();
        return 0;
    }
    (void)http_request::target_host(request->url);
    (void)request->gives_all_preferences();
    if (!request->multipart) return 0;

    std::vector<http_request::FormPart> parts;
    for (const auto& part : *request->multipart) {
        // Non-empty file bytes win when a part also has text; empty ones fall through to the text,
        // and a part with neither is left out.
        if (part.file_bytes && !part.file_bytes->empty()) {
            auto bytes = quorvy::common::base64::decode(*part.file_bytes);
            if (!bytes) continue;
            parts.push_back({part.name, part.file_name.value_or("file"), std::string(bytes->begin(), bytes->end())});
        } else if (part.text) {
            parts.push_back({part.name, std::nullopt, *part.text});
        }
    }
    auto form = http_request::build_form(parts);
    const std::string boundary = form.content_type.substr(form.content_type.find('=') + 1);
    if (boundary.empty() || !form.bytes.ends_with("--" + boundary + "--\r\n")) std::abort();
    // A part's name or file name never breaks out of its header line.
    std::size_t headers = 0;
    for (std::size_t at = form.bytes.find("Content-Disposition"); at != std::string::npos;
         at = form.bytes.find("Content-Disposition", at + 1)) {
        // The line stops at the first CRLF, so the check below catches a lone CR or LF inside it.
        auto end = form.bytes.find("\r\n", at);
        auto line = std::string_view(form.bytes).substr(at, end - at);
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) std::abort();
        ++headers;
    }
    // Fewer, not unequal: a part's own content may hold the words Content-Disposition and raise
    // the count.
    if (headers < parts.size()) std::abort();
    return 0;
}

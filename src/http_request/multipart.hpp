#pragma once
// A multipart/form-data body built in memory, so it can be sent again on a
// 307/308 redirect.
#include <optional>
#include <string>
#include <vector>

namespace quorvy::http_request {

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;  // set for file parts
    std::string value;
};

struct FormBody {
    std::string content_type;  // multipart/form-data; boundary=...
    std::string bytes;
};

FormBody build_form(const std::vector<FormPart>& parts);

}  // namespace quorvy::http_request

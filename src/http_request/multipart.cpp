#include "http_request/multipart.hpp"

#include <cstdio>

#include "common/secret.hpp"

namespace quorvy::http_request {

namespace {

std::string boundary() {
    std::string out;
    auto bytes = common::random_bytes(16);
    if (bytes) {
        char hex[3];
        for (auto b : *bytes) {
            std::snprintf(hex, sizeof hex, "%02x", b);
            out += hex;
        }
    }
    return out;
}

// Quoted values of part headers escape quote, CR and LF the way browsers do.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

}  // namespace

FormBody build_form(const std::vector<FormPart>& parts) {
    std::string b = boundary();
    FormBody body;
    body.content_type = "multipart/form-data; boundary=" + b;
    for (const auto& p : parts) {
        body.bytes += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + escaped(p.name) + "\"";
        if (p.file_name) body.bytes += "; filename=\"" + escaped(*p.file_name) + "\"";
        body.bytes += "\r\n\r\n";
        body.bytes += p.value;
        body.bytes += "\r\n";
    }
    body.bytes += "--" + b + "--\r\n";
    return body;
}

}  // namespace quorvy::http_request

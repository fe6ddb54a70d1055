/*
 * Converts messages between JSON text and protobuf wire bytes using descriptors known only at run
 * time, and moves those bytes in and out of gRPC buffers. A request is cut to its first JSON
 * value, parsed into a dynamic message and serialized; a response takes the opposite way. Required
 * proto2 fields are treated differently by direction: a request may lack them, a response may not.
 */
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "grpc/client.hpp"

namespace quorvy::grpc {
namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first complete JSON value of the text, so that text after it is never
// looked at; the whole text when no value ends (the reader then says why).
std::string_view first_json_value(std::string_view text) {
    // Leading white space stays in the result: "  12, 3" gives "  12", and {"a":1} x gives
    // {"a":1}.
    std::size_t i = 0;
    while (i < text.size() && json_space(text[i])) ++i;
    if (i == text.size()) return text;
    const std::size_t start = i;
    auto skip_string = [&](std::size_t at) -> std::size_t {  // at is on the opening quote
        for (std::size_t k = at + 1; k < text.size(); ++k) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the string.
            if (text[k] == '\\') ++k;
            else if (text[k] == '"') return k + 1;
        }
        return std::string_view::npos;
    };
    const char c = text[i];
    if (c == '"') {
        const auto end = skip_string(i);
        return end == std::string_view::npos ? text : text.substr(0, end);
    }
    if (c == '{' || c == '[') {
        // The opening bracket at i raises the depth to 1 on the first round. Both kinds share one
        // counter, so "[}" counts as ended and the JSON parser reports the mismatch.
        int depth = 0;
        while (i < text.size()) {
            const char d = text[i];
            if (d == '"') {
                // Strings are jumped whole, so brackets inside them do not change the depth.
                i = skip_string(i);
                if (i == std::string_view::npos) return text;
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') {
                if (--depth == 0) return text.substr(0, i + 1);
            }
            ++i;
        }
        return text;
    }
    while (i < text.size() && !json_space(text[i]) && std::string_view(",]}[{\"").find(text[i]) == std::string_view::npos)
        ++i;
    // Nothing was consumed when the text starts with a stray ',' or '}'; the whole text then goes
    // to the parser for its error.
    return i == start ? text : text.substr(0, i);
}

}  // namespace

Result<std::string> json_to_proto_bytes(const pb::Descriptor& type, std::string_view json_text) {
    // The factory owns the prototype and must outlive the message made from it. Being declared
    // first, it is destroyed last.
    pb::DynamicMessageFactory factory(type.file()->pool());
    std::unique_ptr<pb::Message> message(factory.GetPrototype(&type)->New());
    const auto value = first_json_value(json_text);
    // With the default options a field name that the type does not have is an error.
    auto status = pb::util::JsonStringToMessage(pb::StringPiece(value.data(), value.size()), message.get(),
                                                pb::util::JsonParseOptions{});
    if (!status.ok()) return std::unexpected(std::string(status.message()));
    std::string bytes;
    // The partial form lets a request without its required proto2 fields be sent, leaving the
    // server to judge it.
    if (!message->SerializePartialToString(&bytes))
        return std::unexpected("the " + type.full_name() + " message could not be encoded");
    return bytes;
}

Result<std::string> proto_bytes_to_json(const pb::Descriptor& type, std::string_view bytes) {
    pb::DynamicMessageFactory factory(type.file()->pool());
    std::unique_ptr<pb::Message> message(factory.GetPrototype(&type)->New());
    // The partial parse accepts missing required fields, so the check below can name them instead
    // of reporting a general decoding failure.
    if (!message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return std::unexpected("failed to decode the bytes as a " + type.full_name() + " message");
    // The JSON printer encodes the message again, which a proto2 message without
    // its required fields cannot be.
    if (!message->IsInitialized())
        return std::unexpected("the " + type.full_name() + " message lacks required fields: " +
                               message->InitializationErrorString());
    std::string text;
    auto status = pb::util::MessageToJsonString(*message, &text, pb::util::JsonPrintOptions{});
    if (!status.ok()) return std::unexpected(std::string(status.message()));
    return text;
}

::grpc::ByteBuffer BytesCodec::encode(std::string_view bytes) {
    ::grpc::Slice slice(bytes.data(), bytes.size());
    // The slice holds its own copy of the bytes, so the caller's text need not outlive the buffer.
    return ::grpc::ByteBuffer(&slice, 1);
}

// A received message may lie in several slices, which are joined in order. If the buffer cannot be
// dumped, the result is an empty string.
std::string BytesCodec::decode(const ::grpc::ByteBuffer& buffer) {
    std::string out;
    std::vector<::grpc::Slice> slices;
    if (!buffer.Dump(&slices).ok()) return out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

}  // namespace quorvy::grpc

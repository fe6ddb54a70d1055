/*
 * Turns a pool of protobuf descriptors into the JSON that lists services, their methods and the
 * fields of their messages. It walks files, services and methods in order, and collects schemas in
 * one object keyed by full message name, shared by all services. Only direct request and response
 * types get a schema; a message used inside a field appears there by name alone.
 */
#include "grpc/client.hpp"

namespace quorvy::grpc {
namespace {

std::string field_type_text(const pb::FieldDescriptor& field) {
    switch (field.type()) {
        case pb::FieldDescriptor::TYPE_MESSAGE:
        case pb::FieldDescriptor::TYPE_GROUP:
            // type_name() would give just "message" or "group" here, so the full name of the type
            // is used instead.
            return field.message_type()->full_name();
        case pb::FieldDescriptor::TYPE_ENUM:
            return field.enum_type()->full_name();
        default:
            return field.type_name();  // the protobuf keyword
    }
}

Json message_schema(const pb::Descriptor& message) {
    Json fields = Json::array();
    for (int i = 0; i < message.field_count(); ++i) {
        const auto& f = *message.field(i);
        // "optional" reflects the label, not the keyword: a plain singular proto3 field has it
        // too, while a required proto2 field has both flags false. A map field shows as repeated,
        // with its generated entry message as the type.
        fields.push_back({{"name", f.name()},
                          {"field_type", field_type_text(f)},
                          {"repeated", f.is_repeated()},
                          {"optional", f.label() == pb::FieldDescriptor::LABEL_OPTIONAL}});
    }
    return {{"fields", std::move(fields)}};
}

}  // namespace

Json pool_to_descriptor(const ProtoPool& pool) {
    Json services = Json::array();
    Json schemas = Json::object();
    for (const auto* file : pool.files()) {
        for (int s = 0; s < file->service_count(); ++s) {
            const auto& service = *file->service(s);
            Json methods = Json::array();
            for (int m = 0; m < service.method_count(); ++m) {
                const auto& method = *service.method(m);
                // A type met before is skipped, so a message that serves as both request and
                // response, or in several methods, is described once.
                for (const auto* message : {method.input_type(), method.output_type()})
                    if (!schemas.contains(message->full_name())) schemas[message->full_name()] = message_schema(*message);
                methods.push_back({{"name", method.name()},
                                   {"request_type", method.input_type()->full_name()},
                                   {"response_type", method.output_type()->full_name()},
                                   {"client_streaming", method.client_streaming()},
                                   {"server_streaming", method.server_streaming()}});
            }
            services.push_back({{"name", service.full_name()}, {"methods", std::move(methods)}});
        }
    }
    return {{"services", std::move(services)}, {"message_schemas", std::move(schemas)}};
}

}  // namespace quorvy::grpc

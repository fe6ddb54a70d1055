#pragma once
// The HTTP request engine: the request record, client construction, the send
// pipeline, the answer record, the upload allow-list and spooled bodies.
#include "common/local_path.hpp"
#include "http_client/client.hpp"
#include "http_request/http_response.hpp"
#include "http_client/request_record.hpp"
#include "http_request/response_folder.hpp"
#include "http_request/send.hpp"
#include "http_request/upload_allowlist.hpp"

namespace quorvy::command {
class CommandTable;
}  // namespace quorvy::command

namespace quorvy::http_request {

// Command: a slice of a spooled body of the open account.
std::expected<Json, std::string> read_file_chunk(framework::AppHandle* app, common::LocalPath path,
                                                         std::uint64_t offset, std::uint64_t length);

// Binds send_http_request, read_file_chunk and register_upload_path.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::http_request

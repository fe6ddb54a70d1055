#include "http_request/http_request.hpp"

#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "response_spool/response_spool.hpp"

namespace quorvy::http_request {

std::expected<Json, std::string> read_file_chunk(framework::AppHandle* app, common::LocalPath path,
                                                         std::uint64_t offset, std::uint64_t length) {
    auto folder = response_temp_dir(*app);
    if (!folder) return std::unexpected(folder.error());
    auto chunk = response_spool::read_chunk(*folder, path, offset, length);
    if (!chunk) return std::unexpected(chunk.error());
    return response_spool::to_json(*chunk);
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("send_http_request", &send_http_request, {"app", "request"});
    table.bind_fn("read_file_chunk", &read_file_chunk, {"app", "path", "offset", "length"});
    table.bind_fn("register_upload_path", &register_upload_path, {"path"});
}

}  // namespace quorvy::http_request

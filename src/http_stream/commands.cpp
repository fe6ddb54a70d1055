/*
 * Registers http_stream_cancel in the given command table, with streamId naming its argument.
 */
#include "http_stream/http_stream.hpp"

#include "command/command_table.hpp"

namespace quorvy::http_stream {

void register_commands(command::CommandTable& table) {
    table.bind_fn("http_stream_cancel", &http_stream_cancel, {"streamId"});
}

}  // namespace quorvy::http_stream

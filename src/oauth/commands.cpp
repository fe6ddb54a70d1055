/*
 * Binds the six OAuth commands to their functions by name, each with its parameter names in order,
 * so a function without parameters gets an empty list and renaming a parameter here changes what
 * callers must send.
 */
#include "oauth/oauth.hpp"

#include "command/command_table.hpp"

namespace quorvy::oauth {

void register_commands(command::CommandTable& table) {
    table.bind_fn("oauth_bind_callback", &oauth_bind_callback, {"expectedState"});
    table.bind_fn("oauth_await_callback", &oauth_await_callback, {});
    table.bind_fn("oauth_cancel_callback", &oauth_cancel_callback, {});
    table.bind_fn("oauth_exchange_token", &oauth_exchange_token, {"request"});
    table.bind_fn("oauth_refresh_token", &oauth_refresh_token, {"request"});
    table.bind_fn("oauth_client_credentials", &oauth_client_credentials, {"request"});
}

}  // namespace quorvy::oauth

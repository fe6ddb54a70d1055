#pragma once
// The main window's grant: the framework commands its own pages may call and
// the file scopes of the file commands.
#include "framework/permissions/permissions.hpp"

namespace quorvy::lib {

framework::permissions::PermissionTable main_window_permissions();

}  // namespace quorvy::lib

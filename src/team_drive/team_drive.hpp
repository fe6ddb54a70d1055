#pragma once
// The team drive engine's contract for the rest of the program.
#include "team_drive/core/io_codes.hpp"
#include "team_drive/core/local_ops.hpp"
#include "team_drive/core/model.hpp"
#include "team_drive/core/names.hpp"
#include "team_drive/core/path.hpp"
#include "team_drive/core/readonly.hpp"
#include "team_drive/core/remote_tree.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/remote/pull.hpp"
#include "team_drive/remote/remote.hpp"
#include "team_drive/remote/remote_http.hpp"
#include "team_drive/state/state.hpp"

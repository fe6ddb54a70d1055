#pragma once
// The sync module's public contract: the account database handle and its
// folders, the opener and schema, start-up, encryption at rest, backups, the
// sign-out purge and the module's commands.
#include "sync/backup.hpp"
#include "sync/commands.hpp"
#include "sync/connection.hpp"
#include "sync/crypto.hpp"
#include "sync/db.hpp"
#include "sync/debug_form.hpp"
#include "sync/open.hpp"
#include "sync/schema.hpp"
#include "sync/signout.hpp"
#include "sync/startup.hpp"

#pragma once
// The sync module's public contract: the account database handle and its
// folders, the opener and schema, start-up, encryption at rest, backups, the
// sign-out purge and the module's commands.
#include "sync/db/backup.hpp"
#include "sync/db/commands.hpp"
#include "sync/db/connection.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/db.hpp"
#include "sync/db/debug_form.hpp"
#include "sync/db/open.hpp"
#include "sync/db/schema.hpp"
#include "sync/db/signout.hpp"
#include "sync/db/startup.hpp"

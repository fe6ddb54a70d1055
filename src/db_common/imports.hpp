#pragma once
// A loaded client library's own imports of a few calls pointed at ours, so
// that its calls (and no other library's) pass through them: how the
// connectors' reads, hashing and host lookups are held to our bounds.
#include <initializer_list>

namespace quorvy::db_common {

struct Import {
    const char* name;
    void* to;
};

// Stores every `to` in `library`'s (a loaded soname) slot of its import of
// `name`. False, with nothing changed, when the library is not loaded or
// lacks one of them.
bool redirect_imports(const char* library, std::initializer_list<Import> imports);

}  // namespace quorvy::db_common

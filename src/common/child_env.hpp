#pragma once
// The environment every program this one starts inherits: the user's, as the
// process holds it. The window's own page has its web process started with a
// few variables more (with_added_environment); a child started meanwhile, on
// any thread, still gets the user's, so every spawn passes user_environ()
// rather than `environ`.
#include <functional>
#include <string>
#include <vector>

namespace quorvy::common {

// NAME=VALUE entries ending in a null pointer, for posix_spawn and execve.
// Valid for the life of the process: an environment once handed out is never
// freed.
char** user_environ();

// Runs fn with the process's environment holding `added` (NAME=VALUE entries)
// too, for the programs a library starts from `environ` while fn runs; a name
// the user set keeps the user's value. The environment is swapped whole, never
// edited in place, so a reader on another thread sees one or the other. On one
// thread at a time (the event loop's).
void with_added_environment(const std::vector<std::string>& added, const std::function<void()>& fn);

}  // namespace quorvy::common

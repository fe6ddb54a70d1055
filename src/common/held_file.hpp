#pragma once
// Whether a temporary file or folder still has a live maker, decidable from
// any process: the maker holds an exclusive flock on it from its creation
// until it is in place or gone, and a sweep takes only what it can lock
// without waiting. The lock belongs to the open file description, so a
// descriptor kept open across a rename keeps holding what it renamed (a
// record stays held while the work it describes runs).
namespace quorvy::common {

// The maker's lock on fd, just created or made under a name. Waits while a
// sweep holds it; false when that sweep removed it meanwhile (make it
// again). On a file system without locks nothing is held, and true: a sweep
// there can lock nothing either, so it removes nothing.
bool hold(int fd);

// A descriptor of the regular file or folder name in folder_fd (opened
// without following a link) holding its lock, when no live maker holds it
// and name still names what was locked; -1 when it is held, gone, of another
// kind or cannot be locked. The caller removes it while the descriptor is
// open, then closes it.
int take_unheld(int folder_fd, const char* name);

// Removes the file name in folder_fd unless a live maker holds it: a regular
// file through take_unheld, any other kind but a folder as it is (no maker
// makes one). True when it was removed.
bool remove_unheld_file(int folder_fd, const char* name);

}  // namespace quorvy::common

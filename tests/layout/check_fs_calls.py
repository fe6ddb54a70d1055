#!/usr/bin/env python3
"""Every call on a file name that src/ imports outside src/fs_guard, each in
an entry of the allow-list with its reason.

A call by name (open, openat, fopen, the stat family, the file streams,
std::filesystem, GIO's files, gdk-pixbuf's loaders, SQLite's and libgit2's
opens, ...) follows whatever the name leads to when it runs. The path guard in
src/fs_guard opens beneath checked folders instead; a call here is either on a
name no one else can change (the application's own folders, a file it made
itself, beneath a checked descriptor) or a finding. The calls are found in the
symbols each object of the build imports (fs_calls.symbols sorts them into
kinds); an entry reads

    <file> | <call> | <reason>

and covers that kind of call in that file. An import with no entry, and an
entry that covers nothing, fail. A reason that begins with "fault:" marks a
known unsafe call yet to move to fs_guard: it is printed, and passes.

Usage: check_fs_calls.py [<build dir>] [<allow-list>] [--suggest]
  --suggest prints the entries the build needs and the list lacks, each with
  a placeholder reason that fails until it is written.
"""
import pathlib
import sys

import imports

HERE = pathlib.Path(__file__).resolve().parent

if __name__ == "__main__":
    sys.exit(imports.run_list_check(
        sys.argv[1:], HERE / "fs_calls.symbols", HERE / "fs_calls.allow", "<why the name is safe>",
        exempt=("src/fs_guard/",),
        hint="Check each call above. When the name is safe to use, add its entry with the reason "
             "(check_fs_calls.py --suggest lists them); otherwise open it through fs_guard "
             "(ReadFile, NewFile, walk_beneath, remove_tree)."))

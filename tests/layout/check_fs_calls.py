#!/usr/bin/env python3
"""Every call on a file name that a function of src/ makes outside
src/fs_guard, each in a row of the allow-list with its reason.

A call by name (open, openat, fopen, the stat family, the file streams,
std::filesystem, GIO's files, gdk-pixbuf's loaders, SQLite's and libgit2's
opens, ...) follows whatever the name leads to when it runs. The path guard in
src/fs_guard opens beneath checked folders instead; a call here is either on a
name no one else can change (the application's own folders, a file it made
itself, beneath a checked descriptor) or a finding. fs_guard's own calls are
the mechanism; its openers by name (open_regular, read_regular_file, ...) are
helpers, found from the code like every other, and each of their callers
answers for its name here. The calls are
read from the build's objects, each credited to the function that makes it
(imports.py; imports.kinds says which calls take a name); a row reads

    <file> | <function's signature> | <call> | <reason>

and covers that call in that function. A call with no row, and a row that
covers nothing, fail. A reason that begins with "fault:" marks a known unsafe
call yet to move to fs_guard, one that begins with "review:" a reason carried
from an entry for the whole file that may not fit the function: both are
printed, and pass.

Usage: check_fs_calls.py [<build dir>] [<allow-list>] [--suggest | --migrate]
  --suggest prints the rows the build needs and the list lacks, each with a
  placeholder reason that fails until it is written (and, as comments, the
  reasons the file already gives for that call).
  --migrate rewrites the list from rows in the format before (imports.py).
"""
import pathlib
import sys

import imports

HERE = pathlib.Path(__file__).resolve().parent

if __name__ == "__main__":
    sys.exit(imports.run_row_check(
        sys.argv[1:], "name", HERE / "fs_calls.allow", "<why the name is safe>",
        exempt=("src/fs_guard/",),
        hint="Check each call above. When the name is safe to use, add its row with the reason "
             "(check_fs_calls.py --suggest lists them); otherwise open it through fs_guard "
             "(ReadFile, NewFile, walk_beneath, remove_tree)."))

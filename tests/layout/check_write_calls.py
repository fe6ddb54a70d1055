#!/usr/bin/env python3
"""Every call that writes, replaces or removes a file that a function of src/
makes, each in a row of the kill table with why a kill there loses nothing.

A file the user or the program keeps is written whole: through fs_guard's new
file or the atomic writer, or as a step-named sequence whose kill row kills it
at each step and checks the next start. Every write call (write, pwrite, fwrite, the output streams,
ftruncate, rename, link, unlink, fsync, SQLite's and libgit2's writers, ...;
imports.kinds says which calls write; the project's shared writers, found from the code,
such as the tree removals, whose callers each answer for them) needs a row

    <file> | <function's signature> | <call> | <reason>

whose reason says why a kill there loses nothing: a whole writer's own call,
a cache that is made again, a stream the user asked for, a descriptor that
is no file, or "row <name>"
for a step-named sequence, naming its row of the kill table
(tests/kill_steps/multi_step_child, which must list it). Files that name steps
are read like any other. A reason that begins with "fault:" marks a write
known not to be whole, one that begins with "review:" a reason carried from
an entry for the whole file that may not fit the function: both are printed,
and pass.

Usage: check_write_calls.py [<build dir>] [<list>] [--suggest | --migrate]
  --suggest prints the rows the build needs and the list lacks, each with a
  placeholder reason that fails until it is written (and, as comments, the
  reasons the file already gives for that call).
  --migrate rewrites the list from rows in the format before (imports.py).
"""
import pathlib
import re
import subprocess
import sys

import imports

HERE = pathlib.Path(__file__).resolve().parent
# "row <name>" or "rows <name>, <name> and <name>": kill rows are named with hyphens.
NAME = r"[a-z0-9]+(?:-[a-z0-9]+)+"
ROW = re.compile(rf"\brows? ({NAME}(?:(?:, | and ){NAME})*)")


def kill_rows(build):
    """The rows the kill table's child lists, or None when it is not built."""
    child = pathlib.Path(build) / "tests" / "kill_steps" / "multi_step_child"
    if not child.is_file():
        return None
    out = subprocess.run([str(child), "entries"], capture_output=True, text=True, timeout=60)
    return {line.split(" ")[0] for line in out.stdout.splitlines() if line.strip()}


def named_rows(reason):
    return [r for m in ROW.finditer(reason) for r in re.split(r", | and ", m.group(1))]


def rows_exist(build, found, entries):
    """Every row an entry names is a row of the kill table."""
    wanted = [(n, r) for n, _, _, _, reason in entries for r in named_rows(reason)]
    if not wanted:
        return []
    rows = kill_rows(build)
    if rows is None:
        return [f"the kill table's child is not built ({build}/tests/kill_steps/multi_step_child): "
                "the rows the entries name cannot be checked"]
    return [f"write_calls.allow:{n}: names the kill row {r}, which the kill table does not have" for n, r in wanted
            if r not in rows]


if __name__ == "__main__":
    sys.exit(imports.run_row_check(
        sys.argv[1:], "write", HERE / "write_calls.allow", "<why a kill here loses nothing>",
        hint="Check each write above: make it whole (fs_guard's new file, the atomic writer, or steps with "
             "their kill row); when a kill there loses nothing, add its row with the reason "
             "(check_write_calls.py --suggest lists them).",
        more_checks=rows_exist))

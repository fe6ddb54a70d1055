#!/usr/bin/env python3
"""The hostile table: every module of src/ that reaches a peer has a driver
for each call it reaches it with, and every function that reaches one has
its row.

A module is a folder of src/ with a CMakeLists.txt; its sources are the files
beneath it that no deeper module owns (src/ itself is the module "."). It
reaches a peer with the calls its objects import that imports.kinds marks
"peer" (a client library's transfers, connects and queries, sockets, a
page's script results, spawns). Each line of drivers.txt reads

    <module> <call>[,<call>...] <program> <rows> <case>...
    <module> <call>[,<call>...] none - <why no driver is needed>
    <module> <call>[,<call>...] fault - <why it has no driver yet>

with rows a gtest filter of the program that runs the hostile cases against
that module, through its own client code. Every call a module imports needs a
line of that module naming it, so a new import fails even in a module already
listed or marked none; a line naming a call the module no longer imports, a
program not built, or rows that list no test, fail too. A fault is printed,
and passes.

A module with a driver plays every case kind of KINDS, or says why it cannot:

    <module> <kind>[,<kind>...] without - <why no peer can play it against the module>
    <module> <kind>[,<kind>...] fault - <why it has no row yet>

so a kind no row of the module plays and no line of it explains fails.

A module's line does not cover a new client in it: each function that makes
a peer call, or calls a project helper that reaches one on its behalf (the
HTTP client's send), has a row in peer_calls.allow

    <file> | <function's signature> | <call> | <reason>

whose reason says which driver plays it, or why none is needed. A helper's
callers need no line of their own in drivers.txt: the helper's module has it.

Usage: check_peer_calls.py [<build dir>] [<drivers.txt>] [<peer_calls.allow>] [--suggest | --migrate]
  --suggest prints the lines and rows the build needs and the tables lack,
  with placeholders that fail until they are written.
"""
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys

import imports

HERE = pathlib.Path(__file__).resolve().parent
CASES = {"huge", "endless", "silent", "drip", "never-reading", "malformed", "deep"}
# The case kinds every driven module accounts for, by a row or a reason.
KINDS = ("huge", "deep", "endless", "silent", "drip")
PLACEHOLDER = "<program> <rows> <cases>"
ROW_PLACEHOLDER = "<the driver that plays it, or why none is needed>"


def read_drivers(path):
    """[(line, module, calls, program, rows, cases or why)], and the problems of the lines."""
    lines, problems = [], []
    for n, raw in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        words = raw.split()
        where = f"{pathlib.Path(path).name}:{n}"
        if any(w.startswith("<") for w in words):
            problems.append(f"{where}: still to write: {raw}")
            continue
        if len(words) < 5:
            problems.append(f"{where}: a line needs a module, its calls, a program, rows and cases: {raw}")
            continue
        module, calls, program, rows = words[:4]
        rest = words[4:]
        if program == "without" or (program == "fault" and all(c in CASES for c in calls.split(","))):
            bad = [k for k in calls.split(",") if k not in KINDS]
            if rows != "-":
                problems.append(f'{where}: a case kind without a row needs "{program} - <why>"')
            elif bad:
                problems.append(f'{where}: no case kind "{bad[0]}": the kinds are {", ".join(KINDS)}')
            else:
                lines.append((n, module, calls.split(","), "kind " + program, rows, " ".join(rest)))
            continue
        if program in ("none", "fault"):
            if rows != "-":
                problems.append(f'{where}: a module without a driver needs "{program} - <why>"')
                continue
            rest = " ".join(rest)
        else:
            for c in rest:
                if c not in CASES:
                    problems.append(f'{where}: no hostile case "{c}"')
        lines.append((n, module, calls.split(","), program, rows, rest))
    return lines, problems


def module_calls(found, calls, root):
    """{module: {call: symbols}} of the calls found that are imports (a
    helper's callers are played through the helper's module)."""
    out = {}
    for (rel, _, call), site in found.items():
        imported = {x for x in site.symbols if x not in calls.project}
        if imported:
            out.setdefault(imports.module_of(rel, root), {}).setdefault(call, set()).update(imported)
    return out


def find_programs(build, names):
    """{name: the built program of that name beneath the build's tests/, or None}, by one walk."""
    tests = pathlib.Path(build) / "tests"
    seen = {n: [] for n in names}
    for folder, dirs, files in os.walk(tests):
        for f in files:
            if f in seen:
                seen[f].append(pathlib.Path(folder) / f)
    out = {}
    for n, paths in seen.items():
        out[n] = next((p for p in sorted(paths) if p.is_file() and p.stat().st_mode & 0o100), None)
    return out


def listed_tests(program, rows):
    """The number of tests the program lists for the rows, or the text of its failure."""
    try:
        out = subprocess.run([str(program), "--gtest_list_tests", f"--gtest_filter={rows}"], capture_output=True,
                             text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if out.returncode != 0:
        return f"it failed: {(out.stdout + out.stderr)[:300]}"
    return sum(1 for line in out.stdout.splitlines() if line.startswith("  "))


def listings(build, wanted):
    """{(program's path, rows): listed_tests} of each pair, the programs run side
    by side; a count is kept in the build, for that program's file as it is
    (its real path, size and time), and read again while the file is unchanged."""
    keep = pathlib.Path(build) / "tests" / "layout" / "listings.json"
    try:
        kept = json.loads(keep.read_text())
    except (OSError, ValueError):
        kept = {}

    def key(program, rows):
        real = os.path.realpath(program)
        st = os.stat(real)
        return f"{real}\0{st.st_size}\0{st.st_mtime_ns}\0{rows}"

    out, todo = {}, []
    for program, rows in wanted:
        k = key(program, rows)
        if isinstance(kept.get(k), int) and kept[k] > 0:
            out[program, rows] = kept[k]
        else:
            todo.append((program, rows, k))
    if todo:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, len(todo))) as pool:
            counts = list(pool.map(lambda job: listed_tests(job[0], job[1]), todo))
        for (program, rows, k), listed in zip(todo, counts):
            out[program, rows] = listed
            if isinstance(listed, int) and listed > 0:
                kept[k] = listed
        try:
            keep.parent.mkdir(parents=True, exist_ok=True)
            part = keep.with_name(f"{keep.name}.{os.getpid()}")
            part.write_text(json.dumps(kept))
            os.replace(part, keep)
        except OSError:
            pass
    return out


def check(build, table, allow, kinds, suggest=False, migrate=False):
    root = imports.source_root(build)
    built = imports.read_calls(build)
    sites, unclassified = imports.sites(built, kinds, "peer")
    found = module_calls(sites, built, root)
    lines, problems = read_drivers(table)
    name = pathlib.Path(table).name
    covered = set()
    is_call = kinds.calls_of("peer")
    programs = find_programs(build, {program for _, _, _, program, _, _ in lines
                                     if not program.startswith("kind ") and program not in ("none", "fault")})
    # Each program's list of tests for its rows, the programs run side by side.
    listed_of = listings(build, sorted({(programs[p], rows) for _, _, _, p, rows, _ in lines
                                        if programs.get(p) is not None}))
    played, explained, driven = {}, {}, set()
    for n, module, calls, program, rows, rest in lines:
        where = f"{name}:{n} ({module})"
        if not (root / "src" / module / "CMakeLists.txt").is_file():
            problems.append(f"{where}: no module src/{module}")
            continue
        if program.startswith("kind "):
            for kind in calls:
                explained.setdefault(module, {})[kind] = where
            if program == "kind fault" and not suggest:
                print(f"fault: {module} plays no {','.join(calls)} case yet: {rest}")
            continue
        if program not in ("none", "fault"):
            driven.add(module)
            played.setdefault(module, set()).update(rest)
        for call in calls:
            covered.add((module, call))
            if not is_call(call):
                problems.append(f"{where}: unknown call {call!r}: each call is a peer call of imports.kinds")
            elif call not in found.get(module, {}):
                problems.append(f"{where}: covers no call any more, remove {call} from it")
        if program == "fault" and not suggest:
            print(f"fault: {module} ({','.join(calls)}) has no hostile driver yet: {rest}")
        if program in ("none", "fault"):
            continue
        if programs[program] is None:
            problems.append(f"{where}: the program {program} is not built")
            continue
        listed = listed_of[programs[program], rows]
        if isinstance(listed, str):
            problems.append(f"{where}: {program} cannot list its tests: {listed}")
        elif listed == 0:
            problems.append(f"{where}: {program} has no test for the rows {rows}")
    for module in sorted(driven):
        for kind in KINDS:
            if kind not in played.get(module, set()) and kind not in explained.get(module, {}):
                problems.append(f"src/{module} plays no {kind} case: add a row that plays it to its lines, or a line "
                                f"to {name}: {module} {kind} without - <why no peer can play it>")
    for module, reasons in sorted(explained.items()):
        for kind, where in sorted(reasons.items()):
            if module not in driven:
                problems.append(f"{where}: src/{module} has no driver whose case kinds it could account for")
            elif kind in played.get(module, set()):
                problems.append(f"{where}: a row of src/{module} plays {kind}: remove the reason")
    missing = [(m, c, sorted(s)) for m, calls in sorted(found.items()) for c, s in sorted(calls.items())
               if (m, c) not in covered]
    if migrate:
        written, holes, dropped = imports.migrate(allow, sites, ROW_PLACEHOLDER)
        print(f"{allow}: {written} rows, {holes} with the reason still to write, {dropped} dropped")
        return []
    rows, row_problems, old = imports.read_rows(allow)
    root_of = imports.roots(built)
    more, missing_rows = imports.check_rows(sites, rows, pathlib.Path(allow).name, is_call, root_of)
    if suggest:
        for m, c, _ in missing:
            print(f"{m} {c} {PLACEHOLDER}")
        for rel, fn, call, symbols, lacking in missing_rows:
            for h in imports.hints(rel, call, symbols, rows, old):
                print(f"#   {h}")
            for _ in range(lacking):
                print(f"{rel} | {fn} | {call} | {ROW_PLACEHOLDER}")
        imports.print_root_suggestions(rows, sites, root_of)
        return []
    for _, rel, fn, call, reason in imports.marked(rows, imports.REVIEW):
        if (rel, fn, call) in sites:
            print(f"to review: {rel} | {fn} | {call} | {reason[len(imports.REVIEW):].strip()}")
    for m, c, symbols in missing:
        problems.append(f"src/{m} reaches a peer with {c} ({symbols[0]}) and has no hostile driver for it: "
                        f"add a line to {name}: {m} {c} {PLACEHOLDER}")
    problems += row_problems + more
    for rel, fn, call, symbols, lacking in missing_rows:
        problems.append(f"{rel} | {fn} reaches a peer with {call} ({symbols[0]}), in no "
                        f"{pathlib.Path(allow).name} row"
                        f"{'' if lacking == sites[rel, fn, call].count else f' for {lacking} of its calls'}: "
                        f"add {rel} | {fn} | {call} | {ROW_PLACEHOLDER}")
    return kinds.problems + problems + imports.unclassified_problems(unclassified, kinds)


def main(argv):
    suggest, migrate = "--suggest" in argv, "--migrate" in argv
    args = [a for a in argv if a not in ("--suggest", "--migrate")]
    build = pathlib.Path(args[0]) if args else imports.default_build()
    table = pathlib.Path(args[1]) if len(args) > 1 else HERE.parent / "hostile_peers" / "drivers.txt"
    allow = pathlib.Path(args[2]) if len(args) > 2 else HERE / "peer_calls.allow"
    try:
        problems = check(build, table, allow, imports.Kinds(), suggest, migrate)
    except imports.BuildError as e:
        print(e)
        return 1
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

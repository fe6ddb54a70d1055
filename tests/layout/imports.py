"""The imported symbols of every object compiled from src/ in a build.

The build's compile_commands.json names each source and the object made from
it; the undefined symbols of an object (nm, demangled) are what its source
calls outside itself, code inlined from headers and instantiated in the
object included. The path, kill and peer tables read them here, classify them
with a table of symbol patterns per kind of call, and hold one entry for each
kind a file (or module) imports.

A kinds table reads, one kind a line,

    <call> | <regular expression>

and a symbol is of the first kind whose expression matches it whole; the call
"*" names each matching symbol by itself (a family of C functions). Symbols
are demangled with the inline namespaces of the C++ library taken out
("std::filesystem::path", not "std::filesystem::__cxx11::path").
"""
import json
import os
import pathlib
import re
import shlex
import subprocess

# A reason still to write begins with this (the checkers' --suggest writes one).
PLACEHOLDER = "<"


class BuildError(Exception):
    """The build cannot be read: no objects yet, or objects older than their sources."""


def source_root(build):
    """The source folder the build was configured from."""
    cache = pathlib.Path(build) / "CMakeCache.txt"
    if not cache.is_file():
        raise BuildError(f"{build}: no CMakeCache.txt, not a configured build")
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            return pathlib.Path(line.split("=", 1)[1]).resolve()
    raise BuildError(f"{cache}: no CMAKE_HOME_DIRECTORY")


def _output_of(entry):
    if "output" in entry:
        return entry["output"]
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    for i, a in enumerate(args):
        if a == "-o" and i + 1 < len(args):
            return args[i + 1]
        if a.startswith("-o") and len(a) > 2:
            return a[2:]
    return None


def objects(build):
    """{source file beneath src/, relative to the source root: its objects}.

    Only the objects of the program's own targets (those of the build's src/)
    count: a test that compiles a source of src/ again is no part of the program."""
    build = pathlib.Path(build)
    root = source_root(build)
    commands = build / "compile_commands.json"
    if not commands.is_file():
        raise BuildError(f"{commands}: missing (the build exports its compile commands)")
    out = {}
    for entry in json.loads(commands.read_text()):
        source = pathlib.Path(entry["directory"], entry["file"]).resolve()
        try:
            rel = source.relative_to(root).as_posix()
        except ValueError:
            continue
        if not rel.startswith("src/"):
            continue
        obj = _output_of(entry)
        if not obj:
            continue
        obj = pathlib.Path(entry["directory"], obj)
        if obj.resolve().is_relative_to((build / "src").resolve()):
            out.setdefault(rel, []).append(obj)
    return out


def normalize(symbol):
    """A demangled symbol without the C++ library's inline namespaces."""
    return symbol.replace("__cxx11::", "").replace("[abi:cxx11]", "")


def _undefined(files):
    """{object: set of its undefined symbols}, read by nm in a few batches."""
    out = {}
    files = list(files)
    batch = 200
    procs = []
    for i in range(0, len(files), batch):
        part = [str(f) for f in files[i:i + batch]]
        procs.append((part, subprocess.Popen(["nm", "-u", "-C", "--no-sort", *part], stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True)))
    for part, proc in procs:
        text, err = proc.communicate()
        if proc.returncode != 0:
            raise BuildError(f"nm failed: {err.strip()}")
        current = part[0] if len(part) == 1 else None
        for line in text.splitlines():
            if not line.strip():
                continue
            if line.endswith(":") and not line.startswith(" "):
                current = line[:-1]
                continue
            kind, _, name = line.strip().partition(" ")
            if kind in ("U", "w", "v") and current is not None:
                out.setdefault(current, set()).add(normalize(name.strip()))
        for f in part:
            out.setdefault(f, set())
    return out


def read_imports(build):
    """{source file: its imported symbols}, for every source of src/ in the build.

    Raises BuildError when an object is missing or older than its source:
    the tables hold for the code as it is only once it is built."""
    objs = objects(build)
    if not objs:
        raise BuildError(f"{build}: compiles nothing of src/")
    root = source_root(build)
    every = [(rel, o) for rel, os_ in sorted(objs.items()) for o in os_]
    missing = [(rel, o) for rel, o in every if not o.is_file()]
    if missing:
        raise BuildError(f"{len(missing)} objects of src/ are not built yet (build the target import_tables first), "
                         f"for example {missing[0][0]} ({missing[0][1]})")
    stale = [rel for rel, o in every if (root / rel).stat().st_mtime > o.stat().st_mtime]
    if stale:
        raise BuildError(f"{len(stale)} objects of src/ are older than their sources (build again), "
                         f"for example {stale[0]}")
    found = _undefined(o for _, o in every)
    out = {}
    for rel, o in every:
        out.setdefault(rel, set()).update(found[str(o)])
    return out


def read_kinds(path):
    """[(call, compiled expression)] of a kinds table."""
    kinds = []
    for n, raw in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        call, sep, pattern = (p.strip() for p in line.partition(" | "))
        if not sep or not call or not pattern or " " in call:
            raise ValueError(f"{path}:{n}: not <call> | <regular expression>: {raw}")
        try:
            kinds.append((call, re.compile(pattern)))
        except re.error as e:
            raise ValueError(f"{path}:{n}: {e}") from None
    return kinds


def classify(imports, kinds):
    """{source file: {call: its symbols}} of the symbols of a kind."""
    out = {}
    for rel, symbols in imports.items():
        for s in symbols:
            for call, pattern in kinds:
                if pattern.fullmatch(s):
                    out.setdefault(rel, {}).setdefault(s if call == "*" else call, set()).add(s)
                    break
    return out


def module_of(rel, root):
    """The module a source of src/ belongs to: its deepest folder with a CMakeLists.txt
    beneath src/, or "." for src/ itself."""
    folder = (pathlib.Path(root) / rel).parent
    src = pathlib.Path(root) / "src"
    while folder != src and folder != folder.parent:
        if (folder / "CMakeLists.txt").is_file():
            return folder.relative_to(src).as_posix()
        folder = folder.parent
    return "."


def read_entries(path):
    """[(line number, file, call, reason)] of a list of `<file> | <call> | <reason>` entries, and its problems."""
    entries, problems = [], []
    for n, raw in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ", 2)]
        if len(parts) != 3 or not all(parts):
            problems.append(f"{pathlib.Path(path).name}:{n}: not <file> | <call> | <reason>: {raw}")
            continue
        entries.append((n, *parts))
    return entries, problems


def is_call(call, kinds):
    """Whether a call names a kind of the table."""
    return any(call == c or (c == "*" and p.fullmatch(call)) for c, p in kinds)


def check_entries(found, entries, list_name, placeholder, kinds):
    """The problems of a list of (line, file, call, reason) entries against the calls found.

    Every call of a file needs an entry; an entry that covers nothing, a
    second entry for one call, or a reason left as the placeholder fails.
    Returns (problems, missing) with missing the (file, call, symbols) of no entry."""
    problems, seen = [], {}
    for n, rel, call, reason in entries:
        where = f"{list_name}:{n}"
        if not is_call(call, kinds):
            problems.append(f"{where}: unknown call {call!r}: each call is a kind of its symbols table")
        if (rel, call) in seen:
            problems.append(f"{where}: {rel} | {call} is listed already at line {seen[rel, call]}")
        seen.setdefault((rel, call), n)
        if reason.startswith(PLACEHOLDER):
            problems.append(f"{where}: {rel} | {call}: the reason is still to write: {reason}")
        if call not in found.get(rel, {}):
            problems.append(f"{where}: covers no call any more, remove it: {rel} | {call}")
    missing = [(rel, call, sorted(symbols)) for rel, calls in sorted(found.items())
               for call, symbols in sorted(calls.items()) if (rel, call) not in seen]
    for rel, call, symbols in missing:
        problems.append(f"{rel} imports {call} ({symbols[0]}), in no {list_name} entry: add {rel} | {call} | {placeholder}")
    return problems, missing


def faults(entries):
    """The entries marked as known faults."""
    return [e for e in entries if e[3].startswith("fault:")]


def default_build():
    """The build to read when none is given: QUORVY_BINARY_DIR, else build/test of the source tree."""
    if os.environ.get("QUORVY_BINARY_DIR"):
        return pathlib.Path(os.environ["QUORVY_BINARY_DIR"])
    return pathlib.Path(__file__).resolve().parents[2] / "build" / "test"


def run_list_check(argv, kinds_file, default_list, placeholder, exempt=(), hint="", more_checks=None):
    """The command line of a `<file> | <call> | <reason>` table: check the list
    against the build, or print the entries it lacks (--suggest).

    argv: [<build dir>] [<list>] [--suggest]. more_checks(found, entries)
    returns further problems of the entries. Returns the exit status."""
    suggest = "--suggest" in argv
    args = [a for a in argv if a != "--suggest"]
    build = pathlib.Path(args[0]) if args else default_build()
    listed = pathlib.Path(args[1]) if len(args) > 1 else pathlib.Path(default_list)
    kinds = read_kinds(kinds_file)
    try:
        found = classify(read_imports(build), kinds)
    except BuildError as e:
        print(e)
        return 1
    found = {rel: calls for rel, calls in found.items() if not rel.startswith(tuple(exempt))}
    entries, problems = read_entries(listed)
    more, missing = check_entries(found, entries, listed.name, placeholder, kinds)
    if suggest:
        for rel, call, _ in missing:
            print(f"{rel} | {call} | {placeholder}")
        return 0
    for _, rel, call, reason in faults(entries):
        if call in found.get(rel, {}):
            print(f"known fault: {rel} | {call} | {reason[len('fault:'):].strip()}")
    problems += more
    if more_checks:
        problems += more_checks(build, found, entries)
    if missing and hint:
        problems.append(hint)
    for p in problems:
        print(p)
    return 1 if problems else 0

#!/usr/bin/env python3
"""Every filesystem call on a name in src/ outside src/fs_guard, each in an
entry of the allow-list with its reason.

A call by name (open, openat, fopen, the file streams, std::filesystem's
remove, remove_all, rename, copy, copy_file and its directory iterators)
follows whatever the name leads to when it runs. The path guard in
src/fs_guard opens beneath checked folders instead; a call here is either on
a name no one else can change (the application's own folders, a file it made
itself) or a finding. An entry reads

    <file> | <call> | <fragment> | <reason>

and covers every call of that kind in that file whose line holds the
fragment (a short piece of the call, or the function's name when the call
is on a line of its own). An entry that covers nothing fails too, so the list
keeps up with the code. A reason that begins with "fault:" marks a known
unsafe call yet to move to fs_guard: it is printed, and passes.

Usage: check_fs_calls.py <source root> [allow-list]
"""
import pathlib
import re
import sys

# Kinds of call, each with the pattern that finds it on a line.
FS = r"(?<!\w)(?:std::filesystem|fs)::"
CALLS = [
    ("open", re.compile(r"(?<![\w>])::open\s*\(|(?<![\w.>:])open\s*\([^()]*(?:\([^()]*\)[^()]*)*\bO_[A-Z]")),
    ("openat", re.compile(r"(?<![\w.>])(?:::)?openat2?\s*\(")),
    ("fopen", re.compile(r"(?<![\w.>])(?:std::|::)?fopen\s*\(")),
    ("ifstream", re.compile(r"(?<![\w:])(?:std::)?ifstream\b")),
    ("ofstream", re.compile(r"(?<![\w:])(?:std::)?ofstream\b")),
    ("fstream", re.compile(r"(?<![\w:])(?:std::)?fstream\b")),
    ("remove", re.compile(FS + r"remove\s*\(")),
    ("remove_all", re.compile(FS + r"remove_all\s*\(")),
    ("rename", re.compile(FS + r"rename\s*\(")),
    ("copy", re.compile(FS + r"copy\s*\(")),
    ("copy_file", re.compile(FS + r"copy_file\s*\(")),
    # An iterator made on a folder; the empty end iterator names none.
    ("directory_iterator", re.compile(FS + r"directory_iterator(?:\s+\w+)?\s*\(\s*[^)\s]")),
    ("recursive_directory_iterator", re.compile(FS + r"recursive_directory_iterator(?:\s+\w+)?\s*\(\s*[^)\s]")),
]
KINDS = {k for k, _ in CALLS}
SKIP_DIRS = ("src/fs_guard/",)


def code_of(line):
    """The line without a // comment, string literals blanked."""
    out, i, quote = [], 0, None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
            out.append(" " if c != quote else c)
        elif c in "\"'":
            quote = c
            out.append(c)
        elif line.startswith("//", i):
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def scan(root):
    """(file, line number, kind, line text) of every call."""
    hits = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel.startswith(SKIP_DIRS):
            continue
        in_block = False
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            text = line
            if in_block:
                end = text.find("*/")
                if end < 0:
                    continue
                text, in_block = text[end + 2:], False
            while "/*" in text:
                start = text.find("/*")
                end = text.find("*/", start + 2)
                if end < 0:
                    text, in_block = text[:start], True
                    break
                text = text[:start] + text[end + 2:]
            code = code_of(text)
            if code.lstrip().startswith("#"):
                continue
            for kind, pattern in CALLS:
                if pattern.search(code):
                    hits.append((rel, n, kind, line.strip()))
    return hits


def read_allow(path):
    entries, errors = [], []
    for n, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ")]
        if len(parts) != 4 or not all(parts):
            errors.append(f"{path.name}:{n}: not <file> | <call> | <fragment> | <reason>: {raw}")
        elif parts[1] not in KINDS:
            errors.append(f"{path.name}:{n}: unknown call {parts[1]!r} (one of {', '.join(sorted(KINDS))})")
        else:
            entries.append((n, *parts))
    return entries, errors


def fragment_for(kind, line):
    """A short piece of the line around the call, to name it in a new entry."""
    pattern = dict(CALLS)[kind]
    m = pattern.search(code_of(line))
    start = m.start() if m else 0
    piece = line[start:start + 48]
    # End at a whole token.
    cut = max(piece.rfind(c) for c in " ,;)")
    if cut > 12:
        piece = piece[:cut + (piece[cut] == ")")]
    # " | " parts the entry; a fragment ends before one.
    return piece.split(" | ")[0].rstrip(" |")


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    allow = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else pathlib.Path(__file__).with_name("fs_calls.allow")
    entries, errors = read_allow(allow)
    used = set()
    missing = []
    for rel, n, kind, line in scan(root):
        covering = [e for e in entries if e[1] == rel and e[2] == kind and e[3] in line]
        if covering:
            used.update(e[0] for e in covering)
        else:
            missing.append((rel, n, kind, line))
    faults = [e for e in entries if e[0] in used and e[4].startswith("fault:")]
    for e in faults:
        print(f"known fault: {e[1]} | {e[2]} | {e[3]} | {e[4][len('fault:'):].strip()}")
    for e in entries:
        if e[0] not in used:
            errors.append(f"{allow.name}:{e[0]}: covers no call any more, remove it: {e[1]} | {e[2]} | {e[3]}")
    for rel, n, kind, line in missing:
        errors.append(f"{rel}:{n}: {kind} on a name, in no allow-list entry: {line}")
    if missing:
        errors.append(f"Check each call above. When the name is safe to use, add to {allow.name}:")
        for rel, n, kind, line in missing:
            errors.append(f"{rel} | {kind} | {fragment_for(kind, line)} | <why the name is safe>")
        errors.append("Otherwise open it through fs_guard (ReadFile, NewFile, walk_beneath, remove_tree).")
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

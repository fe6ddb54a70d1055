"""The calls of every function compiled into the program in a build, read from its objects.

The build's compile_commands.json names each source and the objects made
from it: those the program links (its own link in build.ninja and the
static libraries it links), wherever their sources lie in the tree, the
sources beneath src/, and those the build generates and compiles into the
program. Each object's relocations tell which function
calls what: a relocation lies inside the range of a function symbol and
names the symbol it reaches (a call to a local function of the same section,
which has none, is found by its E8 rel32 landing on the function's start).
Inline and template code (a function of a COMDAT group, emitted in every
object that uses it) is no function of its own: what it calls is credited to
the object's own functions that reach it, through any chain of such code,
each call of it a site of its own (two calls of an inline fs::exists are two
rows; a library's code counts what it calls once, not each path through it).
A call is an import, a symbol that no object of the program defines, or a
call of the project's own (a template the project instantiates itself, one
declared extern template in its user's file, is the project's own).

A function is keyed by its full signature (qualified name, template
arguments, parameters and qualifiers; no return type): an overload is a
function of its own. A lambda's, a local class's or a static local's calls
are those of the function it is in. The calls of a kind are counted, site by
site: a row is one call, and a function that makes a call twice needs two
rows. A library's template (std::, boost::, ...) is keyed by its name alone.

Every import is classified in one list, imports.kinds, shared by the path,
kill and peer tables; a line reads

    <call> | <kinds> | <regular expression over the demangled symbol>

with kinds "none" or some of "name" (takes a file name), "write" (writes,
replaces or removes a file) and "peer" (reaches a peer). A symbol is of the
first line whose expression matches it whole; the call "*" names each
matching symbol by itself, "-" is for none. An import no line classifies
fails every table.

A call whose kind hangs on an argument is named with the argument, read
from the instructions before the call (decoded with libcapstone from the
end of the call before it): a constant moved into the argument's register,
or the string at the address loaded into it. "open(write)" and "open(read)"
by its flags (O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND, O_TMPFILE write),
"ioctl(0x40049409)" by its request, "curl_easy_setopt(10082)" by its option,
"sqlite3_exec(attach)" or "sqlite3_exec(sql)" by its SQL (ATTACH, VACUUM
INTO, load_extension name a file), "syscall(SYS_connect)" by its number,
"dlsym(connect)" by the symbol it looks up (of that symbol's kinds), and
"bind(?)": "?" where the code does not show the argument, which imports.kinds
classifies as every kind the call can be ("syscall(?)" and "dlsym(?)" are
classified nowhere, and fail).

Helpers are found, not marked. A project function, of any module (the path
guard's included), is a helper of a kind when one of its parameters reaches
the argument that carries the kind of one of its calls: the name, the
descriptor or the address of a call of that kind (_CARRIERS says which
argument of a library's call carries it), or a parameter of a helper that
reaches one. Which parameters reach which argument is read from the code
(_taint): each function that takes parameters and makes a call of a kind,
directly or through such a function, is decoded in address order (the test
build compiles at -O0), and a value carries the parameters it is made from:
a parameter's register at entry, a frame slot it was stored in, a load
through such a value or from an object it was put in, anything computed from
one, the result of a call given one, and an object whose address went to
such a call. A parameter of a type that carries nothing (the app's handle, a
callback, a flag, a duration) is no carrier. A call into library code the
object inlines carries the kinds the function makes through it.
A call of a helper is of the helper's kinds and named by its signature: its
callers answer for it, each in a row of its own. A call that passes the
function's own parameter on has the reason PASSES, which the check accepts
only while the code shows it does; its callers answer in turn. A root (a
function whose address is taken: bound into a command table, handed to a
library as a callback, a virtual override in its vtable, a std::function's
or a thread's target; or one that nothing in the program calls) has no caller
to answer: its parameters are the outside's input, and its rows carry their
own reasons (--suggest lists them with the chain each starts).

Each table's rows read `<file> | <function's signature> | <call> | <reason>`.
Symbols are demangled with the inline namespaces of the C++ library taken
out ("std::filesystem::path", not "std::filesystem::__cxx11::path").

    python3 imports.py --migrate [<build dir>]

rewrites the three lists in the current row format from rows keyed by a
function's name without parameters (the format before): each becomes a row
per call of each function that name covers, with its reason; a helper's new
callers take the reason the helper's own rows gave (marked "from the
helper:"); a call left without one gets the placeholder, which fails until
written.
"""
import bisect
import collections
import concurrent.futures
import ctypes
import fcntl
import functools
import hashlib
import itertools
import json
import os
import pathlib
import pickle
import re
import shlex
import struct
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
KINDS_FILE = HERE / "imports.kinds"
KINDS = ("name", "write", "peer")
# The project's own namespace: a call into it that no line marks is no table's.
PROJECT = "quorvy::"
# A reason still to write begins with this (the checkers' --suggest writes one).
PLACEHOLDER = "<"
# Reasons the lead is to look at again: printed, and they pass.
REVIEW = "review:"
# The reason of a call that passes the function's own parameter on (checked).
PASSES = "passes its caller's argument on: each caller answers in its own row"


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


_OUTPUT_FLAG = re.compile(r"(?:^|\s)-o")


def _output_of(entry):
    if "output" in entry:
        return entry["output"]
    if "arguments" in entry:
        args = entry["arguments"]
    else:
        command = entry["command"]
        # The words after the last quoting character are plain (CMake writes -o and -c last).
        last = max(command.rfind(q) for q in "'\"\\")
        tail = command[last + 1:].split(" ", 1)[1] if last >= 0 and " " in command[last + 1:] else \
            "" if last >= 0 else command
        args = tail.split()
        if _OUTPUT_FLAG.search(command, 0, last + 1) or \
                "-o" not in args[:-1] and not any(a.startswith("-o") and len(a) > 2 for a in args):
            args = shlex.split(command)
    for i, a in enumerate(args):
        if a == "-o" and i + 1 < len(args):
            return args[i + 1]
        if a.startswith("-o") and len(a) > 2:
            return a[2:]
    return None


PROGRAM = "quorvy"


def _ninja_paths(text):
    return [w.replace("\x00", " ") for w in text.replace("$ ", "\x00").replace("$:", ":").split()]


def linked(build):
    """The objects linked into the program, absolute: those of its own link
    in the build's build.ninja and of the static libraries it links, wherever
    their sources lie; None for a build with no build.ninja (a scratch build
    lists only the program's objects)."""
    build = pathlib.Path(build)
    ninja = build / "build.ninja"
    try:
        st = ninja.stat()
    except OSError:
        return None
    keep = build / "tests" / "layout" / "linked.json"
    stamp = f"{st.st_size}\0{st.st_mtime_ns}"
    try:
        kept = json.loads(keep.read_text())
        if kept.get("stamp") == stamp:
            return set(kept["objects"])
    except (OSError, ValueError, KeyError, AttributeError):
        pass
    text = ninja.read_text(errors="replace").replace("$\n", "")
    statements = {}
    for m in re.finditer(r"^build (.+?)(?<!\$): (\S+)(.*)\n((?:[ \t]+.*\n)*)", text, re.M):
        outputs, rule, rest, binds = m.groups()
        inputs = _ninja_paths(rest.split(" | ", 1)[0].split(" || ", 1)[0])
        libs = re.search(r"^\s+LINK_LIBRARIES = (.*)$", binds, re.M)
        for out in _ninja_paths(outputs.split(" | ", 1)[0]):
            statements[out] = (rule, inputs, _ninja_paths(libs.group(1)) if libs else [])
    link = re.compile(rf"CXX_EXECUTABLE_LINKER__{PROGRAM}_[A-Za-z]+")
    program = next((o for o, (rule, _, _) in statements.items() if link.fullmatch(rule)), None)
    if program is None:
        return None
    found, todo, seen = set(), [program], set()
    while todo:
        out = todo.pop()
        if out in seen or out not in statements:
            continue
        seen.add(out)
        _, inputs, libs = statements[out]
        for w in inputs + libs:
            if w.endswith(".o"):
                found.add(os.path.abspath(build / w))
            elif w.endswith(".a") and w in statements:
                todo.append(w)
    try:
        keep.parent.mkdir(parents=True, exist_ok=True)
        part = keep.with_name(f"{keep.name}.{os.getpid()}")
        part.write_text(json.dumps({"stamp": stamp, "objects": sorted(found)}))
        os.replace(part, keep)
    except OSError:
        pass
    return found


def objects(build):
    """{source file, relative to the source root: its objects}.

    The objects of the program's own targets count: those the program links
    (linked), wherever their sources lie in the tree (a source of frontend/
    linked through src/lib), and those of the build's src/. A test that
    compiles a source of src/ again is no part of the program."""
    build = pathlib.Path(build)
    root = source_root(build)
    commands = build / "compile_commands.json"
    if not commands.is_file():
        raise BuildError(f"{commands}: missing (the build exports its compile commands)")
    program = linked(build)
    out = {}
    for entry in json.loads(commands.read_text()):
        # A scratch copy links its sources: the name, not where it leads, is the file.
        source = pathlib.Path(os.path.abspath(pathlib.Path(entry["directory"], entry["file"])))
        if not source.is_relative_to(root):
            source = source.resolve()
        if not source.is_relative_to(root):
            continue
        rel = source.relative_to(root).as_posix()
        obj = _output_of(entry)
        if not obj:
            continue
        obj = pathlib.Path(os.path.abspath(pathlib.Path(entry["directory"], obj)))
        if program is None or str(obj) in program:
            out.setdefault(rel, []).append(obj)
            continue
        # A source the build generates (beneath the build folder) is compiled into the program like the rest.
        generated = source.is_relative_to(os.path.abspath(build)) or source.is_relative_to(build.resolve())
        if not rel.startswith("src/") and not generated:
            continue
        if obj.is_relative_to(pathlib.Path(os.path.abspath(build / "src"))) or \
                obj.resolve().is_relative_to((build / "src").resolve()):
            out.setdefault(rel, []).append(obj)
    return out


def normalize(symbol):
    """A demangled symbol without the C++ library's inline namespaces."""
    return symbol.replace("__cxx11::", "").replace("[abi:cxx11]", "")


# ---------------------------------------------------------------------------
# One object's calls, read from its ELF sections, symbols and relocations.

_ALLOC = 0x2
_SKIPPED = (".eh_frame", ".gcc_except_table", ".note", ".comment")
# The sanitizers' own calls, in every function: classified none, never a row.
_QUIET = ("__asan_", "__ubsan_", "__sanitizer_", "__tsan_")
# The mangled names of the libraries' namespaces (std, __gnu_cxx, boost, ...).
_LIBRARY = re.compile(r"_ZN?K?(?:S[tabsiod]|\d+(?:__gnu_cxx|boost|nlohmann|fmt|spdlog|asio|google|grpc|absl|re2|icu_\d+)(?=[A-Z0-9]))")


def object_calls(path):
    """(defined, undefined, calls) of one relocatable object: the names of the
    global and weak symbols it defines (with whether each is weak), those it imports, and {function: the
    names it reaches}, a function being a symbol of its own (not of a COMDAT
    group) and the names reached the imports and the object's own global
    functions it calls, directly or through inline code. Inline code that no
    function of the object reaches is a function of its own here."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1 or data[16] != 1:
        raise BuildError(f"{path}: not a 64-bit little-endian relocatable ELF object")
    view = memoryview(data)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shnum, shstrndx = struct.unpack_from("<HH", data, 0x3C)
    first = struct.unpack_from("<IIQQQQIIQQ", data, shoff)
    if shnum == 0:
        shnum = first[5]
    if shstrndx == 0xFFFF:
        shstrndx = first[6]
    secs = list(struct.iter_unpack("<IIQQQQIIQQ", data[shoff:shoff + 64 * shnum]))

    def cstr(at):
        return data[at:data.index(b"\0", at)].decode("utf-8", "replace")

    shstr = secs[shstrndx][4]

    def secname(i):
        return cstr(shstr + secs[i][0])

    symtab = next((i for i, s in enumerate(secs) if s[1] == 2), None)
    if symtab is None:
        return [], [], {}
    st = secs[symtab]
    symstr = secs[st[6]][4]
    syms = list(struct.iter_unpack("<IBBHQQ", data[st[4]:st[4] + st[5]]))
    # Absolute and common symbols are in no section (-1); SHN_XINDEX is in the extended table.
    shndx = [-1 if s[3] in (0xFFF1, 0xFFF2) else s[3] for s in syms]
    for s in secs:
        if s[1] == 18 and s[6] == symtab:
            x = view[s[4]:s[4] + s[5]].cast("I")
            shndx = [x[i] if v == 0xFFFF else v for i, v in enumerate(shndx)]
    grouped = set()
    for s in secs:
        if s[1] == 17:
            grouped.update(view[s[4]:s[4] + s[5]].cast("I")[1:])

    names = {}

    def name(k):
        n = names.get(k)
        if n is None:
            n = names[k] = cstr(symstr + syms[k][0])
        return n

    defined, undefined, roots, by_section = [], [], set(), {}
    for k, (_, info, _, _, value, size) in enumerate(syms):
        if k == 0:
            continue
        sec, typ, bind = shndx[k], info & 0xF, info >> 4
        if sec == 0:
            if typ != 4 and bind != 0:
                undefined.append(k)
            continue
        if typ in (3, 4) or sec < 0:
            continue
        if bind in (1, 2, 10):
            defined.append((k, bind != 1))
        # A library template instantiated for a local type (a lambda) is local
        # and in no group, and still inline code of the function that uses it.
        if typ in (2, 10) and bind in (0, 1) and sec not in grouped and not (bind == 0 and _LIBRARY.match(name(k))):
            roots.add(k)
        by_section.setdefault(sec, []).append((value, value + max(size, 1), k))
    # Aliases (a constructor's C1 and C2) are one node: the first symbol at its address.
    canon = {}
    for sec, spans in by_section.items():
        spans.sort()
        kept = []
        for span in spans:
            if kept and kept[-1][0] == span[0]:
                canon[span[2]] = kept[-1][2]
                if span[2] in roots or kept[-1][2] in roots:
                    roots.update((span[2], kept[-1][2]))
                if span[1] > kept[-1][1]:
                    kept[-1] = (span[0], span[1], kept[-1][2])
            else:
                kept.append(span)
        by_section[sec] = kept

    def node_at(sec, offset):
        spans = by_section.get(sec)
        if spans:
            i = bisect.bisect_right(spans, (offset, float("inf"))) - 1
            if i >= 0 and offset < spans[i][1]:
                return spans[i][2]
        return -1

    starts_at = {(sec, span[0]): span[2] for sec, spans in by_section.items() for span in spans}

    def local_at(sec, add):
        # A call's addend is the target less 4 (pc-relative); data names the start itself.
        n = starts_at.get((sec, add + 4), starts_at.get((sec, add)))
        return node_at(sec, add) if n is None else n

    # What each reference reaches: 0 nothing of interest, 1 a call (an import
    # or a function of the object's own), 2 inline code, 3 a local symbol
    # reached through its section.
    kind = [0] * len(syms)
    for k in range(1, len(syms)):
        sec = shndx[k]
        if sec == 0:
            kind[k] = 0 if syms[k][1] >> 4 == 0 or name(k).startswith(_QUIET) else 1
        elif k in roots:
            kind[k] = 1
        elif syms[k][1] & 0xF == 3:
            kind[k] = 3 if by_section.get(sec) else 0
        elif sec > 0:
            kind[k] = 2
    # node -> (inline nodes it reaches, {name it calls: how many sites}).
    # Relocations outside every symbol (string tables, the sanitizers' data)
    # belong to no code. A call whose kind hangs on an argument is named with
    # the argument read from the code before it (_argument).
    edges, named, taken = {}, {}, []
    # The references that may take a project function's address: its own symbol, or a section's.
    addressable = [c == 3 or c == 1 and "6quorvy" in name(k) for k, c in enumerate(kind)]
    argsym = {k: _ARGUMENTS[name(k)] for k in range(1, len(syms)) if shndx[k] == 0 and kind[k] == 1
              and name(k) in _ARGUMENTS}
    for s in secs:
        if s[1] != 4 or s[5] == 0:
            continue
        target = s[7]
        if target >= len(secs) or not secs[target][2] & _ALLOC or secname(target).startswith(_SKIPPED):
            continue
        spans = by_section.get(target)
        if not spans:
            continue
        words = view[s[4]:s[4] + s[5]]
        targets = words.cast("I")[3::6].tolist()
        base, code = secs[target][4], secs[target][2] & _EXEC
        offs, types = words.cast("Q")[0::3].tolist(), words.cast("I")[2::6].tolist()
        # A function reached other than by a call (a table of commands, a
        # vtable, a callback handed to a library): its address is taken.
        for off, t, typ, add in itertools.compress(zip(offs, targets, types, words.cast("q")[2::3].tolist()),
                                                   map(addressable.__getitem__, targets)):
            c = kind[t]
            if c == 3:
                t = local_at(shndx[t], add)
                if t < 0 or t not in roots:
                    continue
            if not code or not _is_call(data, base + off, typ):
                taken.append((node_at(target, off), t))
        reader = None
        if argsym and not argsym.keys().isdisjoint(targets):
            reader = _Reader(data, secs, syms, shndx, target, words, spans)
        elif len(spans) == 1:
            # A section of one function (inline code has a section each): no offsets to place.
            src = spans[0][2]
            e = edges.get(src)
            if e is None:
                e = edges[src] = ({}, {})
            local = False
            for t, n in collections.Counter(targets).items():
                c = kind[t]
                if c == 1:
                    e[1][t] = e[1].get(t, 0) + n
                elif c == 2:
                    t = canon.get(t, t)
                    e[0][t] = e[0].get(t, 0) + n
                elif c == 3:
                    local = True
            if local:
                for (t, add, typ, off), k in collections.Counter(
                        zip(targets, words.cast("q")[2::3].tolist(), types, offs)).items():
                    if kind[t] == 3:
                        n = local_at(shndx[t], add)
                        if n >= 0 and n not in roots:
                            e[0][n] = e[0].get(n, 0) + k
                        elif n >= 0 and code and _is_call(data, base + off, typ):
                            e[1][n] = e[1].get(n, 0) + k
            continue
        starts = [sp[0] for sp in spans]
        typ_at = dict(zip(offs, types)) if code else {}
        last, j, e = len(spans) - 1, 0, None
        chosen = itertools.compress(zip(words.cast("Q")[0::3].tolist(), targets, words.cast("q")[2::3].tolist()),
                                    map(kind.__getitem__, targets))
        for off, t, add in chosen:
            c = kind[t]
            if j < last and starts[j + 1] <= off:
                j += 1
                while j < last and starts[j + 1] <= off:
                    j += 1
                e = None
            elif off < starts[j]:
                j = max(0, bisect.bisect_right(starts, off) - 1)
                e = None
            if not starts[j] <= off < spans[j][1]:
                continue
            if e is None:
                src = spans[j][2]
                e = edges.get(src)
                if e is None:
                    e = edges[src] = ({}, {})
            if c == 1:
                if t in argsym:
                    t = reader.call(argsym[t], name(t), off, starts[j])
                    named[name(spans[j][2]), off - starts[j]] = t
                e[1][t] = e[1].get(t, 0) + 1
            elif c == 2:
                t = canon.get(t, t)
                e[0][t] = e[0].get(t, 0) + 1
            else:
                n = local_at(shndx[t], add)
                if n >= 0 and n not in roots:
                    e[0][n] = e[0].get(n, 0) + 1
                elif n >= 0 and code and _is_call(data, base + off, typ_at.get(off, 0)):
                    e[1][n] = e[1].get(n, 0) + 1

    # A call from one function to a local one in the same section has no
    # relocation: the assembler resolved it. Local library code (a template
    # instantiated for a lambda) and the object's own local functions are
    # reached so; find the direct calls (E8 rel32) that land exactly on the
    # start of such a function.
    local_code = {}
    for k in range(1, len(syms)):
        if syms[k][1] >> 4 == 0 and syms[k][1] & 0xF == 2 and shndx[k] not in grouped and shndx[k] > 0 and \
                (kind[k] == 2 or k in roots):
            local_code.setdefault(shndx[k], {})[syms[k][4]] = canon.get(k, k)
    for sec, targets in local_code.items():
        spans = by_section.get(sec)
        if not spans or sec >= len(secs):
            continue
        base, size = secs[sec][4], secs[sec][5]
        text = data[base:base + size]
        starts = [sp[0] for sp in spans]
        at = text.find(b"\xe8")
        while 0 <= at <= size - 5:
            to = at + 5 + int.from_bytes(text[at + 1:at + 5], "little", signed=True)
            n = targets.get(to)
            if n is not None:
                i = bisect.bisect_right(starts, at) - 1
                if i >= 0 and at < spans[i][1] and spans[i][2] != n:
                    e = edges.setdefault(spans[i][2], ({}, {}))
                    if n in roots:
                        e[1][n] = e[1].get(n, 0) + 1
                    else:
                        e[0][n] = e[0].get(n, 0) + 1
            at = text.find(b"\xe8", at + 1)
        # An address taken within the section (lea r64, [rip + disp32], which
        # the assembler resolved): a local function handed on as a pointer.
        for m in _LEA_RIP.finditer(text):
            at = m.start() + 1
            if at > size - 6:
                break
            to = at + 6 + int.from_bytes(text[at + 2:at + 6], "little", signed=True)
            n = targets.get(to)
            if n is not None and n in roots:
                i = bisect.bisect_right(starts, at) - 1
                if i >= 0 and at < spans[i][1] and spans[i][2] != n:
                    taken.append((spans[i][2], n))

    # The names each inline node reaches, through any chain of inline code
    # (strongly connected parts share theirs).
    # Each call of inline code is a site of what it reaches: the project's
    # inline code counts its own sites, a library's its calls (once each path).
    ours_of = {}

    def ours(n):
        got = ours_of.get(n)
        if got is None:
            got = ours_of[n] = _OURS.match(name(n)) is not None
        return got

    closure, closure_once = {}, {}
    index, low, stack, on, counter = {}, {}, [], set(), [0]
    for start in edges:
        if start in index or start in roots:
            continue
        work = [(start, iter(edges.get(start, ((), ()))[0]))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            v, children = work[-1]
            pushed = False
            for w in children:
                if w in roots or w not in edges:
                    continue
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(edges[w][0])))
                    pushed = True
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            if pushed:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                part = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    part.append(w)
                    if w == v:
                        break
                got, once, inline = {}, {}, {}
                for w in part:
                    _add(got, edges[w][1])
                    _add(once, edges[w][1])
                # Each call of inline code is a site of what it calls: two calls
                # of an inline function are two of its library call (a cycle counts once).
                # Library code that stands for itself counts its calls, not its paths (once).
                for w in part:
                    for x, n in edges[w][0].items():
                        if x in closure and x not in part:
                            _add(got, closure[x] if ours(x) else closure_once[x], n)
                            _max(inline, closure_once[x])
                _add(once, inline)
                for w in part:
                    closure[w] = got
                    closure_once[w] = once

    reached, calls = set(), {}

    def credit(label, node, sites=True):
        e = edges.get(node)
        if e is None:
            return
        got, inline = dict(e[1]), {}
        for m, n in e[0].items():
            if m in closure:
                if sites:
                    _add(got, closure[m] if ours(m) else closure_once[m], n)
                else:
                    _max(inline, closure_once[m])
        _add(got, inline)
        reached.update(e[0])
        if got:
            _add(calls.setdefault(label, {}), got)

    for r in roots:
        credit(r, r, ours(r))
    # Inline code that no function of the object reaches stands for itself.
    reached_all, todo = set(), list(reached)
    while todo:
        n = todo.pop()
        if n in reached_all:
            continue
        reached_all.add(n)
        todo.extend(m for m in edges.get(n, ((), ()))[0] if m not in roots)
    unreached = [n for n in edges if n not in roots and n not in reached_all]
    inner = {m for n in unreached for m in edges[n][0]}
    for n in sorted(unreached, key=lambda n: n in inner):
        if n in reached_all:
            continue
        credit(n, n, False)
        todo = [n]
        while todo:
            m = todo.pop()
            if m not in reached_all:
                reached_all.add(m)
                todo.extend(edges.get(m, ((), ()))[0])
    calls = {name(k): {(name(t) if type(t) is int else t): c for t, c in ts.items()} for k, ts in calls.items()}
    local = [name(k) for k in roots if syms[k][1] >> 4 == 0]
    # A function's own address (a coroutine's frame, a lambda's callback) is no other function's taking it.
    taken = {(name(r) if r >= 0 else "", name(t)) for r, t in taken if r != t and canon.get(r, r) != canon.get(t, t)}
    return [(name(k), weak) for k, weak in defined], [name(k) for k in undefined], calls, local, named, taken


def _add(into, counts, times=1):
    for t, c in counts.items():
        into[t] = into.get(t, 0) + c * times


_EXEC = 0x4
# lea r64, [rip + disp32]: REX.W (and REX.R), 8D, a ModRM of mod 00 and r/m 101.
_LEA_RIP = re.compile(rb"[\x48\x4c]\x8d[\x05\x0d\x15\x1d\x25\x2d\x35\x3d]")
_OURS = re.compile(r"_ZZ?N?K?6quorvy")


def _is_call(data, at, typ):
    """Whether the relocation at data[at] is the operand of a call or a jump
    (E8/E9 rel32, or FF 15/FF 25 through the GOT), not an address taken."""
    if typ in (2, 4):
        return data[at - 1] in (0xE8, 0xE9)
    if typ in (9, 41, 42):
        return data[at - 2] == 0xFF and data[at - 1] in (0x15, 0x25)
    return False


def _undemangled(mangled):
    """The qualified name of a symbol c++filt cannot demangle, read from
    its nested name ("boost::asio::detail::executor_function::complete")."""
    m = re.match(r"_ZN?K?", mangled)
    at, parts = m.end() if m else 0, []
    while at < len(mangled):
        if mangled.startswith("St", at):
            parts.append("std")
            at += 2
            continue
        n = re.match(r"\d+", mangled[at:])
        if not n:
            break
        size = int(n.group(0))
        at += len(n.group(0))
        parts.append(mangled[at:at + size])
        at += size
    return "::".join(parts) or mangled


def _max(into, counts):
    for t, c in counts.items():
        if c > into.get(t, 0):
            into[t] = c


# ---------------------------------------------------------------------------
# Calls whose kind hangs on an argument: the argument is read from the code
# before the call (a constant moved into the argument's register, or the
# address of a string the object holds), and the call is named with it:
# "open(write)", "ioctl(0x40049409)", "curl_easy_setopt(10082)",
# "sqlite3_exec(attach)", "syscall(SYS_connect)", "dlsym(connect)"; "?" where
# the code does not show it. imports.kinds classifies these names.

# {imported symbol: (how the argument reads, its register)}
_ARGUMENTS = {}
for _s in ("open", "open64", "__open_2", "__open64_2"):
    _ARGUMENTS[_s] = ("flags", "rsi")
for _s in ("openat", "openat64", "__openat_2", "__openat64_2"):
    _ARGUMENTS[_s] = ("flags", "rdx")
_ARGUMENTS.update({"ioctl": ("number", "rsi"), "curl_easy_setopt": ("number", "rsi"),
                   "curl_multi_setopt": ("number", "rsi"), "syscall": ("syscall", "rdi"),
                   "dlsym": ("symbol", "rsi"), "dlvsym": ("symbol", "rsi"), "sqlite3_exec": ("sql", "rsi"),
                   "sqlite3_prepare": ("sql", "rsi"), "sqlite3_prepare_v2": ("sql", "rsi"),
                   "sqlite3_prepare_v3": ("sql", "rsi"), "sqlite3_prepare16_v2": ("sql", "rsi"),
                   "bind": ("address", "rsi"), "open_by_handle_at": ("flags", "rdx"), "g_open": ("flags", "rsi"),
                   "g_fopen": ("mode", "rsi"), "mysql_options": ("number", "rsi"), "mysql_optionsv": ("number", "rsi")})
# curl's options whose value widens what a transfer reaches: a URL of file://,
# and the protocols a handle allows (as names, or as CURLPROTO_* bits).
_CURL_URL, _CURL_PROTOCOLS, _CURL_PROTOCOL_BITS = 10002, (10318, 10319), (181, 182)
_CURLPROTO_FILE = 1 << 10
# O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND, O_TMPFILE's own bit: an open that may write.
_WRITE_FLAGS = 0o1 | 0o2 | 0o100 | 0o1000 | 0o2000 | 0o20000000
# SQL that names a file: ATTACH, VACUUM INTO, and a pragma that may write one.
_SQL_NAMES = re.compile(rb"\b(attach|vacuum\s+[^;]*\binto|load_extension)\b", re.I)
_REGISTERS = {}
for _full, _names in {"rdi": "edi di dil", "rsi": "esi si sil", "rdx": "edx dx dl", "rcx": "ecx cx cl",
                      "r8": "r8d r8w r8b", "r9": "r9d r9w r9b", "rax": "eax ax al", "rbx": "ebx bx bl",
                      "r10": "r10d r10w r10b", "r11": "r11d r11w r11b", "r12": "r12d r12w r12b",
                      "r13": "r13d r13w r13b", "r14": "r14d r14w r14b", "r15": "r15d r15w r15b"}.items():
    _REGISTERS[_full] = _full
    for _n in _names.split():
        _REGISTERS[_n] = _full
_SYSCALLS = None
_DISASSEMBLER = None


def _syscall_names():
    global _SYSCALLS
    if _SYSCALLS is None:
        _SYSCALLS = {}
        for header in ("/usr/include/x86_64-linux-gnu/asm/unistd_64.h", "/usr/include/asm/unistd_64.h"):
            try:
                text = pathlib.Path(header).read_text()
            except OSError:
                continue
            for m in re.finditer(r"#define __NR_(\w+) (\d+)", text):
                _SYSCALLS.setdefault(int(m.group(2)), "SYS_" + m.group(1))
            break
    return _SYSCALLS


class _Insn(ctypes.Structure):
    _fields_ = (("id", ctypes.c_uint), ("address", ctypes.c_uint64), ("size", ctypes.c_uint16),
                ("bytes", ctypes.c_ubyte * 16), ("mnemonic", ctypes.c_char * 32), ("op_str", ctypes.c_char * 160),
                ("detail", ctypes.c_void_p))


class _Capstone:
    """x86-64 instructions decoded by Debian's libcapstone4: (address, size,
    mnemonic, operands) in Intel syntax."""

    def __init__(self):
        try:
            self.lib = ctypes.CDLL("libcapstone.so.4")
        except OSError:
            raise BuildError("the tables read call arguments with libcapstone.so.4: install libcapstone4 "
                             "(scripts/setup)") from None
        self.lib.cs_disasm.restype = ctypes.c_size_t
        self.lib.cs_disasm.argtypes = (ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64,
                                       ctypes.c_size_t, ctypes.POINTER(ctypes.POINTER(_Insn)))
        self.lib.cs_free.argtypes = (ctypes.POINTER(_Insn), ctypes.c_size_t)
        self.handle = ctypes.c_size_t()
        if self.lib.cs_open(3, 1 << 3, ctypes.byref(self.handle)) != 0:  # CS_ARCH_X86, CS_MODE_64
            raise BuildError("libcapstone cannot decode x86-64")

    def disasm_lite(self, code, address):
        insns = ctypes.POINTER(_Insn)()
        n = self.lib.cs_disasm(self.handle, code, len(code), address, 0, ctypes.byref(insns))
        try:
            return [(insns[i].address, insns[i].size, insns[i].mnemonic.decode(), insns[i].op_str.decode())
                    for i in range(n)]
        finally:
            if n:
                self.lib.cs_free(insns, n)


def _disassembler():
    global _DISASSEMBLER
    if _DISASSEMBLER is None:
        _DISASSEMBLER = _Capstone()
    return _DISASSEMBLER


class _Reader:
    """The arguments of the calls in one code section, read by decoding the
    instructions from the last point known to start one (the end of the call
    before it, or the function's start) up to the call."""

    def __init__(self, data, secs, syms, shndx, sec, words, spans):
        self.data, self.secs, self.syms, self.shndx = data, secs, syms, shndx
        self.base, self.size = secs[sec][4], secs[sec][5]
        offs = words.cast("Q")[0::3].tolist()
        types = words.cast("I")[2::6].tolist()
        self.relocs = dict(zip(offs, zip(words.cast("I")[3::6].tolist(), words.cast("q")[2::3].tolist())))
        # PLT32 (4): a call's operand, which ends its instruction.
        self.ends = sorted(o + 4 for o, t in zip(offs, types) if t == 4)

    def _string(self, sym, add):
        sec = self.shndx[sym]
        if sec <= 0 or sec >= len(self.secs) or self.secs[sec][1] == 8:
            return None
        at = self.secs[sec][4] + self.syms[sym][4] + add
        end = self.data.find(b"\0", at, self.secs[sec][4] + self.secs[sec][5])
        return None if end < 0 else self.data[at:end]

    def value(self, reg, off, start):
        """The value of a register at the call whose operand is at off: an
        int, the bytes of a string, or None."""
        call = off - 1
        i = bisect.bisect_right(self.ends, call) - 1
        begin = max(start, self.ends[i]) if i >= 0 else start
        if call - begin > 4096:
            begin = call - 4096
            return None
        code = self.data[self.base + begin:self.base + call]
        values, at = {}, begin
        for addr, size, mnemonic, ops in _disassembler().disasm_lite(code, begin):
            at = addr + size
            parts = [p.strip() for p in ops.split(",")] if ops else []
            dest = _REGISTERS.get(parts[0]) if parts else None
            if mnemonic in ("mov", "movabs") and dest and len(parts) == 2:
                src = parts[1]
                if src in _REGISTERS:
                    values[dest] = values.get(_REGISTERS[src])
                else:
                    try:
                        values[dest] = int(src, 0)
                    except ValueError:
                        values[dest] = None
            elif mnemonic == "lea" and dest and len(parts) == 2 and "rip" in parts[1]:
                got = None
                for r in range(addr, addr + size):
                    if r in self.relocs:
                        sym, add = self.relocs[r]
                        got = self._string(sym, add + (addr + size - r))
                        break
                values[dest] = got
            elif mnemonic == "xor" and dest and len(parts) == 2 and _REGISTERS.get(parts[1]) == dest:
                values[dest] = 0
            elif dest:
                values[dest] = None
            if mnemonic == "call":
                for r in ("rdi", "rsi", "rdx", "rcx", "r8", "r9", "r10", "r11", "rax"):
                    values[r] = None
        if at != call:
            return None
        return values.get(reg)

    def _curl_value(self, option, off, start):
        """":file" for a URL of file:// the code shows, ":wide" for protocols
        that allow file:// or every one, ":?" for protocols it does not show."""
        if option == _CURL_URL:
            v = self.value("rdx", off, start)
            return ":file" if isinstance(v, bytes) and v.lower().lstrip().startswith(b"file:") else ""
        if option in _CURL_PROTOCOLS:
            v = self.value("rdx", off, start)
            if not isinstance(v, bytes):
                return ":?"
            named = {w.strip().lower() for w in v.split(b",")}
            return ":wide" if named & {b"all", b"file"} or not named <= {b"http", b"https", b"ws", b"wss", b"ftp",
                                                                         b"ftps", b"sftp", b"scp"} else ""
        if option in _CURL_PROTOCOL_BITS:
            v = self.value("rdx", off, start)
            return ":?" if not isinstance(v, int) else ":wide" if v & _CURLPROTO_FILE or v < 0 else ""
        return ""

    def call(self, spec, symbol, off, start):
        how, reg = spec
        v = self.value(reg, off, start)
        if how == "flags":
            arg = "?" if not isinstance(v, int) else "write" if v & _WRITE_FLAGS else "read"
        elif how == "number":
            arg = "?" if not isinstance(v, int) else hex(v & 0xFFFFFFFF) if symbol == "ioctl" else str(v)
            if symbol.startswith("curl_") and isinstance(v, int):
                arg += self._curl_value(v, off, start)
        elif how == "mode":
            # fopen's mode string: "r" reads; "w", "a", "+" and "x" may write or create.
            arg = "?" if not isinstance(v, bytes) else "write" if set(v.decode("latin-1")) & set("wa+x") else "read"
        elif how == "syscall":
            arg = "?" if not isinstance(v, int) else _syscall_names().get(v, str(v))
        elif how == "symbol":
            arg = v.decode("utf-8", "replace") if isinstance(v, bytes) and re.fullmatch(rb"\w+", v) else "?"
        elif how == "sql":
            arg = "?" if not isinstance(v, bytes) else "attach" if _SQL_NAMES.search(v) else "sql"
        else:
            arg = "?"
        return f"{symbol}({arg})"



# ---------------------------------------------------------------------------
# Which parameters of a function reach the arguments of its calls: each
# function that may be a helper is decoded (x86-64 at -O0, as the test build
# compiles it) and its values followed in address order. A value carries the
# parameters it is made from: a parameter register at entry, a frame slot it
# was stored in, a load through such a value or from an object it was put
# in, anything computed from one, the result of a call given one, and an
# object whose address went to such a call (a constructor, an out-parameter).
# Frame slots are those addressed from rbp, rsp or a callee-saved register
# (the frame of the address sanitizer's locals); an object there is taken as
# 64 bytes (the sanitizer's red zones keep neighbours further apart).

_ARGS = ("rdi", "rsi", "rdx", "rcx", "r8", "r9")
_CLOBBERED = _ARGS + ("rax", "r10", "r11")
_FRAME = ("rbp", "rsp", "rbx", "r12", "r13", "r14", "r15")
_MEM = re.compile(r"\[(\w+)(?: \+ (\w+)\*\d)?(?: ([+-]) (0x[0-9a-f]+|\d+))?\]")
_MOVES = {"mov", "movabs", "movzx", "movsx", "movsxd", "movq", "movd", "movdqa", "movdqu", "movups", "movaps",
          "movsd", "movss", "movapd", "movupd", "lddqu"}
_CLEARS = {"sete", "setne", "setg", "setge", "setl", "setle", "seta", "setae", "setb", "setbe", "sets", "setns",
           "seto", "setno", "setp", "setnp", "pop", "rdtsc"}
_NO_DEST = {"cmp", "test", "push", "jmp", "ret", "nop", "leave", "endbr64", "ud2", "int3", "cqo", "cdq", "ucomisd",
            "ucomiss", "comisd", "comiss", "bt", "hlt", "pause", "lock", "mfence", "sfence", "lfence"}


def _reg(name):
    return _REGISTERS.get(name, name)


def _literal_object(callee, lit):
    """The size of the object a call makes from a literal it is given (a
    string or string view constructed from text the object holds, or an
    operator""s), or 0."""
    if not callee or "rsi" not in lit:
        return 0
    if callee.startswith(_STRING_MAKERS[0]) or callee.startswith(_STRING_MAKERS[2]):
        return 32
    return 16 if callee.startswith(_STRING_MAKERS[1]) else 0


# The constructors of std::string and std::string_view, and operator""s.
_STRING_MAKERS = ("_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEC", "_ZNSt17basic_string_viewIcSt11char_traitsIcEEC",
                  "_ZNSt8literals15string_literalsli1s")


def _taint(code, address, call_at, fresh_only=True, read_only=lambda addr, size: False, params_literal=False):
    """[(call's address, how it is called, (the parameters each argument
    register carries, as bits, then the argument registers that carry only
    text the object holds, as bits))] of the calls in one function's code.
    Text the object holds (read-only data) stays literal through a string or
    string view made from it, and through moves and const members; any
    other call given an object may change it."""
    regs = {r: 1 << i for i, r in enumerate(_ARGS)}
    ptrs = {}
    slots, regions = {}, {}
    fresh = set()
    out = []
    lit, objs = set(_ARGS) if params_literal else set(), {}

    def lit_slot(slot):
        return slot is not None and bool(objs) and any(b == slot[0] and d <= slot[1] < d + n for (b, d), n in objs.items())

    def unlit(slot, n=8):
        if not objs:
            return
        for (b, d), m in list(objs.items()):
            if b == slot[0] and d < slot[1] + n and slot[1] < d + m:
                del objs[b, d]

    def mem(op):
        m = _MEM.search(op)
        if not m:
            return None, 0
        base, index, sign, disp = m.groups()
        if base == "rip":
            return None, 0
        d = int(disp, 0) if disp else 0
        if sign == "-":
            d = -d
        if base in _FRAME and not index:
            return (base, d), 0
        bits = regs.get(_reg(base), 0) | (regs.get(_reg(index), 0) if index else 0)
        p = ptrs.get(_reg(base))
        if p is not None and not index:
            return (p[0], p[1] + d), bits
        return None, bits

    def load(slot):
        bits = slots.get(slot, 0)
        for (b, d), m in regions.items():
            if b == slot[0] and d <= slot[1] < d + 64:
                bits |= m
        return bits

    def value(op):
        if "[" in op:
            slot, bits = mem(op)
            return bits | (load(slot) if slot else 0)
        if op and (op[0].isdigit() or op[0] == "-"):
            return 0
        return regs.get(_reg(op), 0)

    for addr, size, mn, ops in _disassembler().disasm_lite(code, address):
        parts = ops.split(", ") if ops else []
        if mn == "call":
            callee = call_at(addr, size, ops)
            lits = 0
            for i, r in enumerate(_ARGS):
                if r in lit:
                    lits |= 1 << i
            made = _literal_object(callee, lit)
            const = (callee or "").startswith("_ZNK")
            if not (callee or "").startswith("__asan_"):
                # (The sanitizer's checks and reports change no object and end no literal.)
                if made and ptrs.get("rdi") is not None:
                    objs[ptrs["rdi"]] = made
                elif not const:
                    for r in _ARGS:
                        if ptrs.get(r) is not None:
                            unlit(ptrs[r], 64)
                # A const member of a literal (its data, its size), or an operator""sv.
                lit = {"rax", "rdx"} if "rdi" in lit and (const or "li2sv" in (callee or "")) else set()
            masks = []
            for r in _ARGS:
                if fresh_only and r not in fresh:
                    masks.append(0)
                    continue
                bits = regs.get(r, 0)
                p = ptrs.get(r)
                if p is not None:
                    bits |= load(p)
                masks.append(bits)
            given = 0
            for m in masks:
                given |= m
            out.append((addr, callee, tuple(masks) + (lits,)))
            if given:
                for r in _ARGS:
                    p = ptrs.get(r)
                    if p is not None and r in fresh:
                        regions[p] = regions.get(p, 0) | given
            for r in _CLOBBERED:
                regs[r] = 0
                ptrs.pop(r, None)
            regs["rax"] = regs["rdx"] = given
            fresh = set()
            continue
        if not parts or mn in _NO_DEST or mn.startswith("j") or mn.startswith("cmov") and False:
            continue
        dst = parts[0]
        if "[" in dst:
            if mn in _MOVES or mn.startswith("set") or mn.startswith("stos"):
                slot, _ = mem(dst)
                if slot is not None:
                    src = parts[1] if len(parts) > 1 else ""
                    if _reg(src) in lit or src[:1].isdigit() or src[:1] == "-":
                        if not lit_slot(slot):
                            objs[slot] = 8
                    else:
                        unlit(slot)
                    v = value(parts[1]) if len(parts) > 1 else 0
                    if slot[0] in ("rbp", "rsp") and mn in _MOVES:
                        slots[slot] = v
                    elif v:
                        slots[slot] = slots.get(slot, 0) | v
            continue
        d = _reg(dst)
        fresh.add(d)
        src = parts[1] if len(parts) == 2 else ""
        if (mn == "lea" or mn in _MOVES) and "[rip" in src:
            known = read_only(addr, size)
        elif mn == "lea" or mn in _MOVES and "[" in src:
            known = lit_slot(mem(src)[0])
        else:
            known = mn in _MOVES and _reg(src) in lit
        if known:
            lit.add(d)
        else:
            lit.discard(d)
        if mn in _CLEARS or (mn == "xor" and len(parts) == 2 and _reg(parts[1]) == d) or \
                (mn in ("shr", "sar") and len(parts) == 2 and parts[1] == "3") or \
                (mn == "and" and len(parts) == 2 and parts[1].isdigit() and int(parts[1]) < 8):
            regs[d] = 0
            ptrs.pop(d, None)
        elif mn == "lea" and len(parts) == 2:
            slot, bits = mem(parts[1])
            regs[d] = bits
            if slot is not None:
                ptrs[d] = slot
            else:
                ptrs.pop(d, None)
        elif mn in _MOVES and len(parts) == 2:
            regs[d] = value(parts[1])
            p = ptrs.get(_reg(parts[1])) if "[" not in parts[1] else None
            if p is not None:
                ptrs[d] = p
            else:
                ptrs.pop(d, None)
        else:
            bits = regs.get(d, 0)
            for op in parts[1:]:
                bits |= value(op)
            regs[d] = bits
            if mn not in ("add", "sub"):
                ptrs.pop(d, None)
    return out


def object_flows(path, wanted, wrappers=frozenset(), own=frozenset()):
    """{mangled function: [(callee's mangled name, the parameter bits of each
    argument register)]} of the object's functions named in wanted."""
    data = pathlib.Path(path).read_bytes()
    view = memoryview(data)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shnum, shstrndx = struct.unpack_from("<HH", data, 0x3C)
    first = struct.unpack_from("<IIQQQQIIQQ", data, shoff)
    if shnum == 0:
        shnum = first[5]
    secs = list(struct.iter_unpack("<IIQQQQIIQQ", data[shoff:shoff + 64 * shnum]))
    symtab = next((i for i, s in enumerate(secs) if s[1] == 2), None)
    if symtab is None:
        return {}
    st = secs[symtab]
    symstr = secs[st[6]][4]
    syms = list(struct.iter_unpack("<IBBHQQ", data[st[4]:st[4] + st[5]]))

    def name(k):
        at = symstr + syms[k][0]
        return data[at:data.index(b"\0", at)].decode("utf-8", "replace")

    names = [name(k) for k in range(len(syms))]
    chosen = [(k, s) for k, s in enumerate(syms) if s[1] & 0xF == 2 and s[3] not in (0, 0xFFF1, 0xFFF2, 0xFFFF)
              and names[k] in wanted]
    if not chosen:
        return {}
    out = {}

    def decode(chosen, params_literal=False):
        by_sec = {}
        for k, s in chosen:
            by_sec.setdefault(s[3], []).append((k, s))
        starts = {}
        for k, s in enumerate(syms):
            if s[1] & 0xF == 2 and s[3] in by_sec:
                starts.setdefault((s[3], s[4]), names[k])
        # Read-only data, and data made read-only once relocated (a constexpr string view's).
        strtab = secs[first[6] if shstrndx == 0xFFFF else shstrndx][4]
        constant = {i for i, s in enumerate(secs) if s[2] & 0x2 and not s[2] & 0x4 and
                    (not s[2] & 0x1 or data[strtab + s[0]:strtab + s[0] + 12] == b".data.rel.ro")}
        for sec, fns in by_sec.items():
            relocs, targets = {}, {}
            for s in secs:
                if s[1] == 4 and s[7] == sec:
                    words = view[s[4]:s[4] + s[5]]
                    for off, t in zip(words.cast("Q")[0::3].tolist(), words.cast("I")[3::6].tolist()):
                        relocs[off] = names[t]
                        targets[off] = syms[t][3]
            base = secs[sec][4]

            def read_only(addr, size, sec=sec, targets=targets):
                """Whether the instruction's operand is text the object holds (read-only data)."""
                t = targets.get(addr + size - 4)
                if t is None:
                    return False
                return t in constant

            def call_at(addr, size, ops, sec=sec, relocs=relocs):
                n = relocs.get(addr + 1)
                # A call to the section's start reads "0", not "0x0".
                if n is None and size == 5 and (ops.startswith("0x") or ops.isdigit()):
                    n = starts.get((sec, int(ops, 0)))
                return n

            for k, s in fns:
                code = data[base + s[4]:base + s[4] + s[5]]
                got = _taint(code, s[4], call_at, read_only=read_only, params_literal=params_literal)
                # A call given only text the object holds matters where the project's code is called.
                out[("\0inline\0" if params_literal else "") + names[k]] = [
                    (c, m, a - s[4] + 1) for a, c, m in got if c and (any(m[:6]) or m[6] and _OURS.match(c))]

    decode(chosen)
    # The project's inline code a function gives text the object holds: what it
    # makes of its parameters, were they such text (helpers).
    index = {names[k]: k for k, s in enumerate(syms) if s[1] & 0xF == 2 and s[3] not in (0, 0xFFF1, 0xFFF2, 0xFFFF)}
    inline = {c for sites in out.values() for c, m, _ in sites if m[6] and c not in wanted and c in index
              and _OURS.match(c)}
    # The inline code (templates, lambdas) each function runs through calls of
    # the object's own: that which calls a function SQL goes through is read
    # too, and the function's entry "\0fold\0" lists it.
    if wrappers:
        calls_of = {}
        for i, sec in enumerate(secs):
            if sec[1] != 4 or not 0 < sec[7] < len(secs) or not secs[sec[7]][2] & 0x4:
                continue
            words = view[sec[4]:sec[4] + sec[5]]
            for off, t in zip(words.cast("Q")[0::3].tolist(), words.cast("I")[3::6].tolist()):
                calls_of.setdefault(sec[7], []).append((off, names[t]))
        spans = {}
        for k, sy in enumerate(syms):
            if sy[1] & 0xF == 2 and sy[3] in calls_of:
                spans.setdefault(sy[3], []).append((sy[4], sy[4] + sy[5], names[k]))
        callees = {}
        for sec, rs in calls_of.items():
            fns = sorted(spans.get(sec, ()))
            starts_ = [f[0] for f in fns]
            for off, n in rs:
                i = bisect.bisect_right(starts_, off) - 1
                if i >= 0 and off < fns[i][1]:
                    callees.setdefault(fns[i][2], set()).add(n)
        calling = {n for n, cs in callees.items() if cs & wrappers and n not in own and _OURS.match(n)}
        for f in wanted:
            reached, todo = set(), [f]
            while todo:
                for c in callees.get(todo.pop(), ()):
                    # Not a function of its own (a root the object's calls are read for).
                    if c in index and c not in own and c not in reached and syms[index[c]][1] >> 4 != 1:
                        reached.add(c)
                        todo.append(c)
            # Its lambdas and local classes, whose calls are its own.
            reached.update(n for n in calling if n.startswith("_ZZ" + f[2:] + "E"))
            folded = sorted(reached & calling)
            if folded:
                out["\0fold\0" + f] = [(c, (0,) * 7, 0) for c in folded]
                inline.update(folded)
    inline -= {c[8:] for c in out if c.startswith("\0inline\0")}
    if inline:
        decode([(index[c], syms[index[c]]) for c in sorted(inline)], True)
    return out


# Library code a function of src/ instantiates: one function, keyed by its name.
_LIBRARY_CODE = ("std::", "__gnu_cxx::", "boost::", "boost_asio", "nlohmann::", "fmt::", "spdlog::", "google::",
                 "grpc::", "absl::", "re2::", "void std::", "void boost::", "bool std::", "bool boost::",
                 "void nlohmann::", "bool nlohmann::", "std::", "void __gnu_cxx::", "decltype", "auto std::",
                 "unsigned long std::", "int std::", "long std::", "char std::", "char* std::", "void* std::")
_SPECIAL = ("non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ", "construction vtable for ",
            "vtable for ", "typeinfo name for ", "typeinfo for ", "VTT for ", "guard variable for ",
            "TLS init function for ", "TLS wrapper function for ", "transaction clone for ")
_OPERATOR = re.compile(r"operator(?:\(\)|\[\]|<=>|<<=|>>=|->\*|->|<<|>>|<=|>=|==|!=|&&|\|\||\+\+|--|"
                       r" new\[\]| delete\[\]| new| delete|\"\"\s*\w+|[-+*/%^&|~!=<>,](?:=)?| [^(]+)")
_CLONE = re.compile(r"(?:\.(?:part|isra|constprop|cold|lto_priv|localalias)(?:\.\d+)?)+$")


@functools.lru_cache(maxsize=None)
def function_name(demangled):
    """The full signature of a demangled function: its qualified name, template
    arguments, parameters and qualifiers, without return type, ABI tags or a
    compiler clone's suffix; a lambda's, a local class's or a static local's
    is that of the function it is in."""
    d = normalize(demangled)
    for p in _SPECIAL:
        if d.startswith(p):
            d = d[len(p):]
            break
    if "[" in d:
        d = re.sub(r"\[abi:[^\]]*\]", "", d)
        d = re.sub(r"(?: \[clone [^\]]*\])+$", "", d)
    d = d.replace("(anonymous namespace)", "\x01")
    if "<" not in d and "{" not in d and "operator" not in d and " " not in d.split("(", 1)[0]:
        # No template, lambda or operator: the name runs to its first parenthesis.
        at = d.find("(")
        if at < 0:
            return _CLONE.sub("", d.strip()).replace("\x01", "(anonymous namespace)") or demangled
        level, j = 0, at
        while j < len(d):
            if d[j] == "(":
                level += 1
            elif d[j] == ")":
                level -= 1
                if level == 0:
                    break
            j += 1
        j += 1
        m = re.match(r"(?: (?:const|volatile|&&|&)(?=$| |::))*", d[j:])
        return _CLONE.sub("", d[:j + m.end()].strip()).replace("\x01", "(anonymous namespace)") or demangled
    i, n, depth, start = 0, len(d), 0, 0
    while i < n:
        c = d[i]
        if c == "o" and depth == 0 and d.startswith("operator", i) and \
                (i == 0 or not (d[i - 1].isalnum() or d[i - 1] == "_")):
            m = _OPERATOR.match(d, i)
            if m:
                i = m.end()
                continue
        if c in "<{[":
            depth += 1
        elif c in ">}]":
            depth -= 1
        elif c == " " and depth == 0:
            # The return type of a template function comes before its name.
            start = i + 1
        elif c == "(" and depth == 0:
            j, level = i, 0
            while j < n:
                if d[j] == "(":
                    level += 1
                elif d[j] == ")":
                    level -= 1
                    if level == 0:
                        break
                j += 1
            j += 1
            while True:
                m = re.match(r" (?:const|volatile|&&|&)(?=$| |::)", d[j:])
                if not m:
                    break
                j += m.end()
            text = d[start:j]
            break
        i += 1
    else:
        text = d[start:]
    text = _CLONE.sub("", text.strip()).replace("\x01", "(anonymous namespace)")
    return text or demangled


@functools.lru_cache(maxsize=None)
def bare_name(demangled):
    """The qualified name of a demangled function without its parameters,
    return type, template arguments and ABI tags (the rows' key before they
    named the full signature: --migrate reads rows keyed so)."""
    d = normalize(demangled)
    for p in _SPECIAL:
        if d.startswith(p):
            d = d[len(p):]
            break
    d = re.sub(r"\[abi:[^\]]*\]", "", d).replace("(anonymous namespace)", "\x01")
    pieces, i, n = [], 0, len(d)
    while i < n:
        c = d[i]
        if c == "o" and d.startswith("operator", i) and (i == 0 or not (d[i - 1].isalnum() or d[i - 1] == "_")):
            m = _OPERATOR.match(d, i)
            if m:
                pieces.append((True, re.sub(r"<.*>", "", m.group(0)).rstrip()))
                i = m.end()
                continue
        if c == "(":
            break
        if c in "<{":
            close, depth, j = (">" if c == "<" else "}"), 0, i
            while j < n:
                if d[j] == c:
                    depth += 1
                elif d[j] == close:
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            if c == "{":
                pieces.append((False, "{lambda}" if d.startswith("{lambda", i) else d[i:j + 1]))
            i = j + 1
            continue
        pieces.append((False, c))
        i += 1
    # The return type of a template function comes before its name.
    text = ""
    for is_operator, piece in pieces:
        text = text + piece if is_operator or piece != " " else ""
    text = _CLONE.sub("", text.strip()).replace("\x01", "(anonymous namespace)")
    return text or demangled


def demangle(names):
    """{mangled name: normalized demangled name}, by one c++filt."""
    names = sorted(set(names))
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True, check=True)
    lines = out.stdout.split("\n")
    return {m: normalize(lines[i] if i < len(lines) else m) for i, m in enumerate(names)}


def _workers():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


_kinds_of_worker = None


def _summary(path):
    """One object's calls, demangled, with what no table looks at left out:
    (the mangled names of the functions and data it defines for others,
    [(mangled, demangled)] of its imports, {function's signature: {call:
    how many sites}}, the calls' names of the object's own local functions),
    each import kept either of a kind or classified by no line; a call of a
    project function is kept (it may be a helper's)."""
    global _kinds_of_worker
    if _kinds_of_worker is None:
        _kinds_of_worker = Kinds()
    kinds = _kinds_of_worker
    defined, undefined, calls, local, named, taken = object_calls(path)
    strong = {n for n, weak in defined if not weak}
    # The project's own definitions (its namespace mangles as "6quorvy"), weak ones too (a template it instantiates).
    ours = {n for n, _ in defined if "6quorvy" in n}
    dm = demangle(set(undefined) | ours | set(local) | set(calls) |
                  {t for ts in calls.values() for t in ts if "(" not in t} |
                  {n for pair in taken for n in pair if n and "6quorvy" in pair[1]})

    def wanted(d):
        if d.startswith(PROJECT) or PROJECT in d and not d.startswith(_LIBRARY_CODE) and \
                function_name(d).startswith(PROJECT):
            return True
        got = kinds.classify(d)
        return got is None or bool(got[1])

    functions, plain = {}, {}
    for root, targets in calls.items():
        mine = {}
        for t, c in targets.items():
            d = dm.get(t, t)
            if t not in _ARGUMENTS and wanted(d):
                mine[d] = c
        if not mine:
            continue
        d = dm[root]
        # A library's template whose return type comes first (asio's handler hooks) is library code too.
        library = d.startswith(_LIBRARY_CODE) or not d.startswith(PROJECT) and (
            _LIBRARY.match(root) or function_name(d).startswith(_LIBRARY_CODE))
        fn = d if library else function_name(d)
        if fn.startswith("_Z"):
            fn = _undemangled(fn)
            library = True
        if not library:
            _add(functions.setdefault(fn, {}), mine)
            # The function itself, not a lambda or a local class in it: its code is decoded as its own.
            d = re.sub(r"\[abi:[^\]]*\]", "", d) if "[" in d else d
            if d.endswith(fn) or re.sub(r"(?: \[clone [^\]]*\])+$", "", d).endswith(fn):
                plain[root] = fn
        else:
            # A library's template, instantiated for many types: one function, its calls those of any one.
            have = functions.setdefault(fn if dm[root].startswith("_Z") else bare_name(dm[root]), {})
            for t, c in mine.items():
                have[t] = max(have.get(t, 0), c)
    # A library's template instantiated here for a local type is library code, no helper of the project's.
    local = [n for n in local if not dm[n].startswith(_LIBRARY_CODE) and not _LIBRARY.match(n)
             and function_name(dm[n]).startswith(PROJECT)]
    # The project's functions whose address another function takes: (its signature, whether local to the object).
    lone = set(local)
    addressed = set()
    for by, t in taken:
        if "6quorvy" not in t:
            continue
        d = dm.get(t, t)
        if d.startswith(_LIBRARY_CODE) or not function_name(d).startswith(PROJECT):
            continue
        fn = function_name(d)
        if by and function_name(dm.get(by, by)) == fn:
            continue
        addressed.add((d, fn, t in lone, function_name(dm.get(by, by)) if by else "a table of the object"))
    return (strong, [(n, dm[n]) for n in undefined if n not in _ARGUMENTS and wanted(dm[n])], functions,
            {dm[n] for n in local}, {dm[n] for n in ours if dm[n].startswith(PROJECT) or not dm[n].startswith(_LIBRARY_CODE) and
             not dm[n].startswith(_SPECIAL) and function_name(dm[n]).startswith(PROJECT)},
            plain, named, addressed)


_CODE = None


def _object_key(path, extra=""):
    """A key of what is read from an object: the object's real file as it is,
    this reader and the list of kinds."""
    global _CODE
    if _CODE is None:
        _CODE = hashlib.sha256(pathlib.Path(__file__).read_bytes() + KINDS_FILE.read_bytes()).hexdigest()
    real = os.path.realpath(path)
    st = os.stat(real)
    return hashlib.sha1(f"{_CODE}\0{real}\0{st.st_size}\0{st.st_mtime_ns}\0{extra}".encode()).hexdigest()


def _cached(kind, jobs, work, chunksize):
    """[work(job)] of the jobs [(path, key, argument)], each kept in the
    folder QUORVY_TABLES_CACHE names (a scratch copy of a build links the
    build's objects and reads what the build's checks kept)."""
    folder = os.environ.get("QUORVY_TABLES_CACHE")
    out, todo = [None] * len(jobs), []
    for i, (path, key, arg) in enumerate(jobs):
        got = None
        if folder:
            try:
                with open(os.path.join(folder, f"{kind}-{key}"), "rb") as f:
                    got = pickle.load(f)
            except (OSError, EOFError, pickle.PickleError, ValueError, AttributeError):
                got = None
        if got is None:
            todo.append(i)
        out[i] = got
    args = [(jobs[i][0], jobs[i][2]) for i in todo]
    workers = min(_workers(), max(1, len(args) // 8))
    if workers == 1:
        results = list(map(work, args))
    else:
        with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(work, args, chunksize=chunksize))
    for i, r in zip(todo, results):
        out[i] = r
        if folder:
            part = os.path.join(folder, f"{kind}-{jobs[i][1]}.{os.getpid()}")
            with open(part, "wb") as f:
                pickle.dump(r, f, protocol=pickle.HIGHEST_PROTOCOL)
            os.replace(part, os.path.join(folder, f"{kind}-{jobs[i][1]}"))
    return out


def _summary_job(job):
    return _summary(job[0])


def _read_objects(paths):
    """{object path: _summary}, the objects read in parallel."""
    paths = [str(p) for p in paths]
    results = _cached("calls", [(p, _object_key(p), None) for p in paths], _summary_job, 4)
    return dict(zip(paths, results))


class Calls:
    """What the build's functions call: functions[file] = {function's
    signature: {call: how many sites}} (the demangled symbols of the imports
    and of the project's functions, and the named calls whose kind hangs on
    an argument); imports[file] = the demangled symbols the file imports
    from outside src/; project = the demangled symbols src/ defines, and
    defines = {demangled symbol of src/: the files that define it}."""

    def __init__(self, functions, imports, project, defines, local_of):
        self.functions, self.imports, self.project = functions, imports, project
        self.defines, self.local_of = defines, local_of


def _scan(every):
    objs = _read_objects(o for _, o in every)
    defined, defines = set(), {}
    for rel, o in every:
        # Strong definitions, and the weak ones of a template the project instantiates itself.
        defined |= objs[str(o)][0]
        for d in objs[str(o)][4]:
            defines.setdefault(d, set()).add(rel)
    functions, imports, project, local_of, taken = {}, {}, set(defines), {}, {}
    for rel, o in every:
        _, u, fns, local, _, _, _, addressed = objs[str(o)]
        # A function whose address is taken is run by whoever holds the address: a root.
        for d, fn, lone, by in addressed:
            for w in [rel] if lone else sorted(defines.get(d, ())):
                taken.setdefault((w, fn), set()).add(f"{rel}: {by}")
        project |= local
        local_of.setdefault(rel, set()).update(local)
        mine = imports.setdefault(rel, set())
        for mangled, d in u:
            if mangled in defined or d in defines:
                project.add(d)
            elif not function_name(d).startswith(PROJECT):
                mine.add(d)
        mine.update(t for ts in fns.values() for t in ts if "(" in t and not t.startswith(PROJECT)
                    and t.split("(", 1)[0] in _ARGUMENTS)
        # A file compiled into two targets calls what one of its objects calls.
        mine = functions.setdefault(rel, {})
        for fn, targets in fns.items():
            have = mine.setdefault(fn, {})
            for t, c in targets.items():
                if c > have.get(t, 0):
                    have[t] = c
    calls = Calls(functions, imports, project, defines, local_of)
    calls.taken = taken
    calls.flows = _flows(every, objs, calls)
    return calls


def _flow_worker(job):
    path, (wanted, wrappers, own) = job
    return object_flows(path, wanted, wrappers, own)


def _flows(every, objs, calls):
    """{(file, function): [(callee, the parameter bits of each argument
    register)]} of the functions that may pass an argument on: those that
    take parameters and make a call of any kind, directly or through another
    such function."""
    kinds = Kinds()
    sql_callers, through = _sql_callers(calls)
    may = _reaching(calls, kinds) | sql_callers
    # The symbols of the functions SQL goes through, which inline code may call.
    wrappers = {m for rel, o in every for m, fn in objs[str(o)][5].items() if (rel, fn) in through}
    jobs = []
    for rel, o in every:
        plain = objs[str(o)][5]
        wanted = {m for m, fn in plain.items() if (rel, fn) in may}
        if wanted:
            seen = wrappers & ({m for m, _ in objs[str(o)][1]} | set(plain))
            jobs.append((rel, str(o), (frozenset(wanted), frozenset(seen), frozenset(plain) if seen else frozenset())))
    results = _cached("flows", [(p, _object_key(p, "\0".join(sorted(w[0])) + "\1" + "\0".join(sorted(w[1]))), w)
                                for _, p, w in jobs], _flow_worker, 2)
    names = set()
    for r in results:
        for m, sites in r.items():
            names.update(c for c, _, _ in sites)
            if m.startswith("\0inline\0"):
                names.add(m[8:])
    dm = demangle(names)
    out, inline, folds = {}, {}, {}
    for (rel, o, _), r in zip(jobs, results):
        plain, named = objs[o][5], objs[o][6]
        for m, sites in r.items():
            if m.startswith("\0inline\0"):
                have = inline.setdefault((rel, dm.get(m[8:], m[8:])), [])
            elif m.startswith("\0fold\0"):
                folds.setdefault((rel, plain[m[6:]]), set()).update(dm.get(c, c) for c, _, _ in sites)
                continue
            else:
                have = out.setdefault((rel, plain[m]), [])
            have.extend((named.get((m, at), c) if c in _ARGUMENTS else dm.get(c, c), masks) for c, masks, at in sites)
    calls.inline_flows, calls.folds = inline, folds
    return out


def read_calls(build):
    """The build's Calls. Raises BuildError when an object is missing or older
    than its source: the tables hold for the code as it is only once it is built.

    The three tables run side by side on one build: the first one that runs
    reads the objects and keeps what it read beside them; the others wait for
    it and read that while no object has changed."""
    build = pathlib.Path(build)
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
    key = hashlib.sha256(pathlib.Path(__file__).read_bytes() + KINDS_FILE.read_bytes())
    for rel, o in every:
        s = o.stat()
        key.update(f"{rel}\0{o}\0{s.st_mtime_ns}\0{s.st_size}\n".encode())
    key = key.hexdigest()
    keep = build / "tests" / "layout"
    keep.mkdir(parents=True, exist_ok=True)
    if not os.environ.get("QUORVY_TABLES_CACHE"):
        (keep / "objects").mkdir(exist_ok=True)
        os.environ["QUORVY_TABLES_CACHE"] = str(keep / "objects")
    cache, lock = keep / "calls.pickle", keep / "calls.lock"
    with open(lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        try:
            with open(cache, "rb") as f:
                got_key, calls = pickle.load(f)
            if got_key == key:
                return calls
        except (OSError, EOFError, pickle.PickleError, ValueError, AttributeError):
            pass
        calls = _scan(every)
        helpers(calls, Kinds())
        _graph(calls)
        _names(calls)
        part = cache.with_suffix(".part")
        with open(part, "wb") as f:
            pickle.dump((key, calls), f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(part, cache)
        return calls


# ---------------------------------------------------------------------------
# The shared list of kinds.

class Kinds:
    """The lines of imports.kinds: [(call, kinds, expression)]."""

    def __init__(self, path=KINDS_FILE):
        self.path = pathlib.Path(path)
        self.lines, self.problems = [], []
        for n, raw in enumerate(self.path.read_text().splitlines(), 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" | ")]
            where = f"{self.path.name}:{n}"
            if len(parts) != 3 or not all(parts) or " " in parts[0]:
                self.problems.append(f"{where}: not <call> | <kinds> | <regular expression>: {raw}")
                continue
            kinds = self._kinds(parts[1], where)
            try:
                pattern = re.compile(parts[2])
            except re.error as e:
                self.problems.append(f"{where}: {e}")
                continue
            if kinds is not None:
                self.lines.append((parts[0], kinds, pattern))
        # One expression of all lines, each its own group, made once many symbols are asked.
        self._all = None
        self._memo = {}

    def _kinds(self, text, where):
        if text == "none":
            return frozenset()
        kinds = frozenset(k.strip() for k in text.split(","))
        if not kinds or not kinds <= set(KINDS):
            self.problems.append(f"{where}: kinds are none or some of {', '.join(KINDS)}: {text}")
            return None
        return kinds

    def classify(self, symbol):
        """(call, kinds) of a demangled symbol, or None when no line classifies
        it. A function looked up by name, "dlsym(connect)", is of the kinds of
        the function it names unless a line names it itself."""
        if symbol in self._memo:
            return self._memo[symbol]
        got = None
        if self._all is None and len(self._memo) >= 64 and self.lines:
            # The first line whose expression matches is the group that matches.
            self._all = re.compile("|".join(f"(?P<k{i}>{p.pattern})" for i, (_, _, p) in enumerate(self.lines)))
        if self._all is None:
            for call, kinds, pattern in self.lines:
                if pattern.fullmatch(symbol):
                    got = (symbol if call == "*" else call, kinds)
                    break
            m = None
        else:
            m = self._all.fullmatch(symbol)
        if m:
            for i, (call, kinds, pattern) in enumerate(self.lines):
                if m.group(f"k{i}") is not None and pattern.fullmatch(symbol):
                    got = (symbol if call == "*" else call, kinds)
                    break
            else:
                for call, kinds, pattern in self.lines:
                    if pattern.fullmatch(symbol):
                        got = (symbol if call == "*" else call, kinds)
                        break
        if got is None:
            looked = re.fullmatch(r"dl v?sym\((\w+)\)".replace(" ", ""), symbol)
            if looked:
                name = looked.group(1)
                named = self.classify(f"{name}(?)" if name in _ARGUMENTS else name)
                got = None if named is None else (symbol, named[1])
        self._memo[symbol] = got
        return got

    def calls_of(self, kind):
        """A test of whether a call name is one of the kind's calls (a helper's signature is one)."""
        fixed = {c for c, k, _ in self.lines if kind in k and c != "*"}
        families = [p for c, k, p in self.lines if kind in k and c == "*"]
        return lambda call: call in fixed or any(p.fullmatch(call) for p in families) or \
            call.startswith(PROJECT) or re.fullmatch(r"(syscall|dlv?sym)\(\w+\)", call) is not None


class Site:
    """The calls of one kind that one function makes under one call name:
    how many sites, the symbols, and for a helper's call the helper."""
    __slots__ = ("count", "passed", "symbols")

    def __init__(self):
        self.count, self.passed, self.symbols = 0, 0, set()


@functools.lru_cache(maxsize=None)
def _params(signature):
    """The parameter list of a signature, without its parentheses."""
    s = re.sub(r"(?: (?:const|volatile|&&|&))+$", "", signature)
    if not s.endswith(")"):
        return ""
    depth = 0
    for i in range(len(s) - 1, -1, -1):
        if s[i] == ")":
            depth += 1
        elif s[i] == "(":
            depth -= 1
            if depth == 0:
                return s[i + 1:-1]
    return ""


# The arguments that carry what makes a call of a kind (a name, a
# descriptor, an address), by register: (rdi, rsi, rdx, ...) = (0, 1, 2, ...).
# A call not listed: its first three.
_CARRIERS = {"fwrite": (3,), "fwrite_unlocked": (3,), "fputs": (1,), "fputs_unlocked": (1,), "fputc": (1,),
             "fputc_unlocked": (1,), "putc": (1,), "putc_unlocked": (1,), "mmap": (4,), "mmap64": (4,),
             "renameat": (0, 1, 2, 3), "renameat2": (0, 1, 2, 3), "linkat": (0, 1, 2, 3),
             "symlinkat": (0, 1, 2), "copy_file_range": (0, 2), "sendfile": (0, 1), "sendfile64": (0, 1),
             "splice": (0, 2), "execve": (0, 1, 2), "posix_spawn": (1, 2, 3), "posix_spawnp": (1, 2, 3),
             # SQLite: the SQL names a file (ATTACH); the database is what a statement writes.
             ("sqlite3_exec", "name"): (1,), ("sqlite3_exec", "write"): (0,), "sqlite3_step": (0,),
             # A statement prepared from SQL the code does not show: the SQL; a statement
             # wrapper's caller answers unless it gives text the object holds (helpers).
             "sqlite3_prepare_v2": (1,), "sqlite3_prepare_v3": (1,), "sqlite3_prepare": (1,),
             "sqlite3_prepare16_v2": (1,),
             # A connector's option: the handle and the value (a file's name).
             "mysql_options": (0, 2), "mysql_optionsv": (0, 2),
             # A read of an open connection: the connection (a descriptor, an SSL
             # object, a channel or an SFTP handle, a socket or a stream), not the buffer;
             # a channel's write: the channel.
             **dict.fromkeys(("recv", "recvfrom", "recvmsg", "recvmmsg", "__recv_chk", "__recvfrom_chk",
                              "SSL_read", "SSL_read_ex", "SSL_peek", "SSL_peek_ex", "libssh2_channel_read_ex",
                              "libssh2_sftp_read", "libssh2_sftp_readdir_ex", "g_socket_receive",
                              "g_socket_receive_with_blocking", "g_socket_receive_from", "g_socket_receive_message",
                              "g_input_stream_read", "g_input_stream_read_all", "g_input_stream_read_bytes",
                              "g_input_stream_read_async", "g_input_stream_read_all_async",
                              "g_input_stream_read_bytes_async", "g_pollable_input_stream_read_nonblocking",
                              "curl_easy_recv", "curl_ws_recv", "libssh2_channel_write_ex"), (0,))}


def _names(calls):
    """{symbol: its function's signature} of the project's functions the build's functions call."""
    names = getattr(calls, "_names", None)
    if names is None:
        names = calls._names = {}
        for rel, fns in calls.functions.items():
            local = calls.local_of.get(rel, set())
            for targets in fns.values():
                for t in targets:
                    if t not in names and (t in local or t in calls.defines):
                        names[t] = function_name(t)
    return names


def _graph(calls):
    """{(file, function): [(callee's (file, function), symbol)]} over the project's own calls."""
    graph = getattr(calls, "_graph", None)
    if graph is not None:
        return graph
    graph = {}
    for rel, fns in calls.functions.items():
        local = calls.local_of.get(rel, set())
        for fn, targets in fns.items():
            for t in targets:
                if t in local or t in calls.defines:
                    to = function_name(t)
                    for w in ([rel] if t in local else sorted(calls.defines[t])):
                        if (w, to) != (rel, fn):
                            graph.setdefault((rel, fn), []).append(((w, to), t))
    calls._graph = graph
    return graph


def _own_kinds(calls, kinds):
    """{(file, function): {kind}} of the imports each function calls."""
    own = {}
    for rel, fns in calls.functions.items():
        mine = calls.imports.get(rel, set())
        for fn, targets in fns.items():
            for t in targets:
                if t in mine:
                    got = kinds.classify(t)
                    if got and got[1]:
                        own.setdefault((rel, fn), set()).update(got[1])
    return own


def _reaching(calls, kinds):
    """The functions that take parameters and make a call of a kind, directly
    or through such a function: those that may be helpers, to decode."""
    callers = {}
    for node, outs in _graph(calls).items():
        for to, _ in outs:
            callers.setdefault(to, set()).add(node)
    found = {n for n in _own_kinds(calls, kinds) if _params(n[1]) not in ("", "void")}
    todo = list(found)
    while todo:
        node = todo.pop()
        for c in callers.get(node, ()):
            if c not in found and _params(c[1]) not in ("", "void"):
                found.add(c)
                todo.append(c)
    return found


_PREPARE = re.compile(r"sqlite3_prepare(?:_v2|_v3|16_v2)?\(\?\)")


def _sql_callers(calls):
    """The functions that call one that prepares SQL the code does not show
    from its parameters, directly or through another such: a call given text
    the object holds is no site (helpers), which only its code shows."""
    callers = {}
    for node, outs in _graph(calls).items():
        for to, _ in outs:
            callers.setdefault(to, set()).add(node)
    wrappers = {(rel, fn) for rel, fns in calls.functions.items() for fn, targets in fns.items()
                if _params(fn) not in ("", "void") and any(_PREPARE.fullmatch(t) for t in targets)}
    todo, out, through = list(wrappers), set(wrappers), set(wrappers)
    while todo:
        for c in callers.get(todo.pop(), ()):
            if c not in out:
                out.add(c)
                if _params(c[1]) not in ("", "void"):
                    through.add(c)
                    todo.append(c)
    return out, through


def _bits(masks, positions):
    b = 0
    for p in positions:
        if p < len(masks):
            b |= masks[p]
    return b


def helpers(calls, kinds):
    """{(file, function): {kind: the parameters (as register bits) that reach
    a call of that kind}} of the project's helpers: each function one of
    whose parameters reaches the carrying argument of a call of a kind, or
    a parameter of a helper that reaches one. Sets calls.passed:
    {(file, function, symbol, kind): the calls that pass a parameter on},
    calls whose callers answer for them."""
    got = getattr(calls, "_helpers", None)
    if got is not None:
        return got
    flows = getattr(calls, "flows", {})
    graph = _graph(calls)
    _CLASSES.clear()
    _CLASSES.update(_classes(calls))
    _shape.cache_clear()
    reach, changed, inline_kinds, sql = {}, True, {}, {}
    inline_flows = getattr(calls, "inline_flows", {})
    names = _names(calls)

    def helper_node(rel, symbol):
        if symbol in calls.local_of.get(rel, ()):
            return rel, names.get(symbol, symbol)
        where = calls.defines.get(symbol)
        return (min(where), names.get(symbol, symbol)) if where else None

    while changed:
        changed = False
        passed, literal = {}, {}
        for node, sites_ in flows.items():
            rel, fn = node
            mine = calls.imports.get(rel, set())
            outs = {t: to for to, t in graph.get(node, ())}
            r = reach.setdefault(node, {})
            for callee, masks in sites_:
                if callee in mine:
                    c = kinds.classify(callee)
                    base = callee.split("(", 1)[0]
                    carried = {k: _bits(masks, _CARRIERS.get((base, k), _CARRIERS.get(base, (0, 1, 2))))
                               for k in (c[1] if c else ())}
                    if _PREPARE.fullmatch(callee):
                        q = _carrying(fn, masks[1])
                        if sql.get(node, 0) | q != sql.get(node, 0):
                            sql[node] = sql.get(node, 0) | q
                            changed = True
                elif callee in outs:
                    to = outs[callee]
                    if to not in reach:
                        continue
                    # SQL a helper prepares, given as text the object holds: no site.
                    lits = masks[6] if len(masks) > 6 else 0
                    # The SQL given as text the object holds carries none of the function's parameters.
                    given = sql.get(to, 0) & lits
                    q = sql.get(to, 0) & ~given
                    if q:
                        mine_q = _carrying(fn, _bits(masks, [i for i in range(6) if q >> i & 1]))
                        if sql.get(node, 0) | mine_q != sql.get(node, 0):
                            sql[node] = sql.get(node, 0) | mine_q
                            changed = True
                    carried = {}
                    for k, pb in reach[to].items():
                        if given and not pb & ~given:
                            literal[rel, fn, callee, k] = literal.get((rel, fn, callee, k), 0) + 1
                        pb &= ~given
                        carried[k] = _bits(masks, [i for i in range(6) if pb >> i & 1])
                elif (rel, callee) in inline_flows:
                    # Inline code of the project (a template, a lambda), whose calls are the
                    # function's own: each SQL it prepares from text it is given as text the
                    # object holds, or holds itself, is no site.
                    lits = masks[6] if len(masks) > 6 else 0
                    for h, hm in inline_flows[rel, callee]:
                        to = helper_node(rel, h)
                        q = sql.get(to, 0) if to else 0
                        if not q or any(pb & ~q for pb in reach.get(to, {}).values()):
                            continue
                        qs = [i for i in range(6) if q >> i & 1]
                        from_params = _bits(hm, qs)
                        if (_bits(hm[6:], [0]) & q) == q and (from_params & lits) == from_params:
                            for k in reach[to]:
                                literal[rel, fn, h, k] = literal.get((rel, fn, h, k), 0) + 1
                    continue
                elif callee not in calls.project:
                    # Library code inlined into the object (a template of asio or of
                    # the C++ library): what it reaches is the function's calls that
                    # no call of its own shows.
                    hidden = inline_kinds.get(node)
                    if hidden is None:
                        direct = {c for c, m in sites_ if any(m[:6])}
                        hidden = set()
                        for t in calls.functions.get(rel, {}).get(fn, {}):
                            if t in mine and t not in direct:
                                c = kinds.classify(t)
                                hidden |= set(c[1]) if c else set()
                        inline_kinds[node] = hidden
                    carried = {k: _bits(masks, range(6)) for k in hidden}
                else:
                    continue
                for k, bits in carried.items():
                    bits = _carrying(fn, bits)
                    if not bits:
                        continue
                    passed[rel, fn, callee, k] = passed.get((rel, fn, callee, k), 0) + 1
                    if r.get(k, 0) | bits != r.get(k, 0):
                        r[k] = r.get(k, 0) | bits
                        changed = True
    # Inline code run through a function's own calls (a lambda given to a
    # template), its SQL text the object's own: no site of the function.
    for node, xs in getattr(calls, "folds", {}).items():
        rel, fn = node
        direct = {c for c, _ in flows.get(node, ())}
        for x in xs - direct:
            for h, hm in inline_flows.get((rel, x), ()):
                to = helper_node(rel, h)
                q = sql.get(to, 0) if to else 0
                if q and not any(pb & ~q for pb in reach.get(to, {}).values()) \
                        and (hm[6] & q) == q and not _bits(hm, [i for i in range(6) if q >> i & 1]):
                    for k in reach[to]:
                        literal[rel, fn, h, k] = literal.get((rel, fn, h, k), 0) + 1
    calls._helpers = {n: r for n, r in reach.items() if r}
    calls.passed, calls.literal = passed, literal
    return calls._helpers


_CLASSES = set()


def _classes(calls):
    """The project's classes: the scopes of its const members and constructors."""
    out = set()
    names = set(calls.defines) | {fn for fns in calls.functions.values() for fn in fns}
    for sig in names:
        fn = function_name(sig) if "(" in sig else sig
        head = fn[:len(fn) - len(_params(fn)) - 2] if fn.endswith(")") else fn.rsplit(")", 1)[0]
        scope, _, last = head.rpartition("::")
        if not scope:
            continue
        if re.search(r"\) const$", fn) or scope.rpartition("::")[2] == last.split("<")[0] or last.startswith("~"):
            out.add(scope)
    return out


@functools.lru_cache(maxsize=None)
def _shape(fn):
    """(the parameters, whether a member) of a signature."""
    params = _split_params(_params(fn))
    head = fn[:fn.rfind("(" + _params(fn) + ")")] if _params(fn) or fn.endswith("()") else fn
    return params, head.rpartition("::")[0] in _CLASSES


def _carrying(fn, bits):
    """The bits of the parameters that may carry a name, a descriptor or an
    address: a register's bit stands for the parameter at its place, or the
    one before it (a returned object's place comes first), or a member's
    object (first, or second after a returned object's place)."""
    if not bits:
        return 0
    params, member = _shape(fn)
    keep = 0
    for i in range(6):
        if bits >> i & 1:
            shift = (0, 1, 2) if member else (0, 1)
            cands = [params[i - s - (1 if member else 0)] for s in (0, 1)
                     if 0 <= i - s - (1 if member else 0) < len(params)]
            if member and i < 2 or any(not _NO_CARRIER.fullmatch(c) for c in cands):
                keep |= 1 << i
    return keep


_NO_CARRIER = re.compile(r"(?:quorvy::framework::AppHandle|bool|std::function<.*>|std::chrono::.*|"
                         r"std::optional<std::chrono::.*>|std::stop_token|double|float|"
                         r"std::atomic<bool>)(?: const)?[&*]?")


@functools.lru_cache(maxsize=None)
def _split_params(text):
    out, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "<({[":
            depth += 1
        elif c in ">)}]":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(text[start:i].strip())
            start = i + 1
    if text.strip() and text.strip() != "void":
        out.append(text[start:].strip())
    return out


def sites(calls, kinds, kind, exempt=()):
    """{(file, function, call): Site} of one kind, and the imports no line
    classifies: [(file, function or None, symbol)]. A call of a helper of the
    kind is named by the helper's signature."""
    found, unclassified = {}, []
    helper = helpers(calls, kinds)
    passed, literal = calls.passed, getattr(calls, "literal", {})
    names = _names(calls)
    for rel, fns in calls.functions.items():
        mine, local = calls.imports.get(rel, set()), calls.local_of.get(rel, set())
        skip = rel.startswith(tuple(exempt)) if exempt else False
        for fn, targets in fns.items():
            for t, count in targets.items():
                if t in local or t in calls.defines:
                    to = names[t]
                    where = [rel] if t in local else sorted(calls.defines[t])
                    if to == fn or not any(kind in helper.get((w, to), ()) for w in where):
                        continue
                    call = to
                elif t in mine:
                    got = kinds.classify(t)
                    if got is None:
                        unclassified.append((rel, fn, t))
                        continue
                    call, ks = got
                    if kind not in ks:
                        continue
                else:
                    continue
                if skip:
                    continue
                count -= literal.get((rel, fn, t, kind), 0)
                if count <= 0:
                    continue
                s = found.get((rel, fn, call))
                if s is None:
                    s = found[rel, fn, call] = Site()
                s.count += count
                # The calls that pass the function's own parameter on: its callers answer too.
                s.passed += min(count, passed.get((rel, fn, t, kind), 0))
                s.symbols.add(t)
    reached = {(rel, t) for rel, _, t in unclassified}
    for rel, symbols in calls.imports.items():
        for s in symbols:
            if (rel, s) not in reached and kinds.classify(s) is None:
                unclassified.append((rel, None, s))
    return found, sorted(unclassified, key=lambda u: (u[0], u[1] or "", u[2]))


def unclassified_problems(unclassified, kinds):
    out = []
    for rel, fn, s in unclassified:
        where = f"{rel} | {fn}" if fn else rel
        out.append(f"{where} imports {s}, which {kinds.path.name} does not classify: add a line "
                   f"<call> | <none, or some of name,write,peer> | <expression> for it")
    return out


def module_of(rel, root):
    """The module a source of src/ belongs to: its deepest folder with a CMakeLists.txt
    beneath src/, or "." for src/ itself. A generated source belongs to the
    module whose folder the build mirrors."""
    if not rel.startswith("src/"):
        rel = "src/" + rel.split("/src/", 1)[1] if "/src/" in rel else "src/" + pathlib.Path(rel).name
    folder = (pathlib.Path(root) / rel).parent
    src = pathlib.Path(root) / "src"
    while folder != src and folder != folder.parent:
        if (folder / "CMakeLists.txt").is_file():
            return folder.relative_to(src).as_posix()
        folder = folder.parent
    return "."


# ---------------------------------------------------------------------------
# The tables' rows.

def read_rows(path):
    """[(line number, file, function, call, reason)] of a list of
    `<file> | <function> | <call> | <reason>` rows, its problems, and its
    old-format lines [(file, call, reason)] (kept as hints for --suggest)."""
    rows, problems, old = [], [], []
    name = pathlib.Path(path).name
    for n, raw in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ", 3)]
        if len(parts) == 3 and all(parts):
            old.append((parts[0], parts[1], parts[2]))
            problems.append(f"{name}:{n}: an entry for a whole file: each function's call has its own row "
                            f"<file> | <function> | <call> | <reason> (--suggest prints them): {raw}")
            continue
        if len(parts) != 4 or not all(parts):
            problems.append(f"{name}:{n}: not <file> | <function> | <call> | <reason>: {raw}")
            continue
        rows.append((n, *parts))
    return rows, problems, old


def roots(calls):
    """{(file, function): why it is a root}: a function whose address is taken
    (bound into a command table, handed to a library as a callback, a virtual
    override in a vtable, a std::function's or a thread's target) or that
    nothing in the program calls. Its parameters are the outside's input: no
    caller answers for what it passes on, so its rows carry their own reasons."""
    got = getattr(calls, "_roots", None)
    if got is not None:
        return got
    called = {to for node, outs in _graph(calls).items() for to, _ in outs if to != node}
    taken = getattr(calls, "taken", {})
    got = {}
    for rel, fns in calls.functions.items():
        for fn in fns:
            if (rel, fn) in taken:
                by = sorted(taken[rel, fn])
                got[rel, fn] = f"its address is taken ({'; '.join(by[:2])}{', ...' if len(by) > 2 else ''})"
            elif (rel, fn) not in called:
                got[rel, fn] = "nothing in the program calls it"
    calls._roots = got
    return got


ROOT_PLACEHOLDER = "<a root: what the outside may hand it here, and which check holds it>"


def chain(found, rel, fn, call, depth=6):
    """The calls a row's call passes its argument on through, down to the
    library's call: [(file, function, call)], the helpers' own rows that pass it on."""
    by_fn = {}
    for (r, f, c), site in found.items():
        if site.passed:
            by_fn.setdefault(f, []).append((r, c))
    out, seen = [(rel, fn, call)], {fn}
    while depth and call.startswith(PROJECT) and call not in seen:
        seen.add(call)
        nxt = sorted(by_fn.get(call, ()))
        if not nxt:
            break
        r, c = nxt[0]
        out.append((r, call, c))
        call, depth = c, depth - 1
    return out


def root_rows(rows, found, root_of):
    """[(line, file, function, call, why)] of the rows that say a root passes its caller's argument on."""
    return [(n, rel, fn, call, root_of[rel, fn]) for n, rel, fn, call, reason in rows
            if reason == PASSES and (rel, fn) in root_of and (rel, fn, call) in found]


def print_root_suggestions(rows, found, root_of, placeholder=ROOT_PLACEHOLDER):
    """--suggest's rows for the roots: each row that says it passes its
    caller's argument on, with the chain it starts and its new placeholder."""
    for n, rel, fn, call, why in root_rows(rows, found, root_of):
        print(f"# line {n}: {fn} is a root ({why}): no caller answers for this call")
        for r, f, c in chain(found, rel, fn, call)[1:]:
            print(f"#   then {r} | {f} | {c}")
        print(f"{rel} | {fn} | {call} | {placeholder}")


def check_rows(found, rows, list_name, is_call, root_of=None):
    """The problems of the rows against the calls found, and the missing
    (file, function, call, symbols, how many rows it lacks). A row is one
    call: a function that makes a call twice needs two rows. A row beyond
    the calls it could cover, a call of no kind and a reason left as the
    placeholder fail; a row whose reason says the call passes the function's
    own parameter on holds only while the code shows that it does."""
    problems, seen, passing = [], {}, {}
    for n, rel, fn, call, reason in rows:
        where = f"{list_name}:{n}"
        if not is_call(call):
            problems.append(f"{where}: unknown call {call!r}: each call is a line of {KINDS_FILE.name} of this kind "
                            f"or a helper's signature")
        seen.setdefault((rel, fn, call), []).append(n)
        if reason.startswith(PLACEHOLDER):
            problems.append(f"{where}: {rel} | {fn} | {call}: the reason is still to write: {reason}")
        have = found.get((rel, fn, call))
        if have is None:
            problems.append(f"{where}: covers no call any more, remove it: {rel} | {fn} | {call}")
        elif len(seen[rel, fn, call]) > have.count:
            problems.append(f"{where}: {rel} | {fn} makes {call} {have.count} time(s) and has "
                            f"{len(seen[rel, fn, call])} rows for it: remove one")
        if reason == PASSES:
            passing.setdefault((rel, fn, call), []).append(n)
            if have is not None and len(passing[rel, fn, call]) > have.passed:
                problems.append(f"{where}: {rel} | {fn} passes its own parameter to {call} in {have.passed} "
                                f"of its calls, not in this one: give the row its own reason")
            elif have is not None and root_of and (rel, fn) in root_of:
                problems.append(f"{where}: {rel} | {fn} is a root ({root_of[rel, fn]}): no caller answers for "
                                f"what it passes to {call}: give the row its own reason (for a command, what "
                                f"the front end may name and which check holds it; --suggest lists the chain)")
    missing = [(rel, fn, call, sorted(s.symbols), s.count - len(seen.get((rel, fn, call), ())))
               for (rel, fn, call), s in sorted(found.items()) if s.count > len(seen.get((rel, fn, call), ()))]
    return problems, missing


def hints(rel, call, symbols, rows, old):
    """Reasons already given for the call in the same file: an old entry for
    the whole file, or the rows of its other functions."""
    out = []
    for f, c, reason in old:
        if f == rel and (c == call or c in symbols):
            out.append(f"old entry: {reason}")
    for _, f, fn, c, reason in rows:
        if f == rel and c == call:
            out.append(f"{fn}: {reason}")
    return list(dict.fromkeys(out))


def marked(rows, prefix):
    return [r for r in rows if r[4].startswith(prefix)]


def default_build():
    """The build to read when none is given: QUORVY_BINARY_DIR, else build/test of the source tree."""
    if os.environ.get("QUORVY_BINARY_DIR"):
        return pathlib.Path(os.environ["QUORVY_BINARY_DIR"])
    return pathlib.Path(__file__).resolve().parents[2] / "build" / "test"


def parse_args(argv, default_list):
    suggest = "--suggest" in argv
    args = [a for a in argv if a != "--suggest"]
    build = pathlib.Path(args[0]) if args else default_build()
    listed = pathlib.Path(args[1]) if len(args) > 1 else pathlib.Path(default_list)
    return build, listed, suggest


def migrate(path, found, placeholder):
    """Rewrites a list of rows for the calls found: rows that key a call by
    the function's name without parameters, or name a helper so, become one
    row per call of each function that name covers (each overload, lambda and
    repeated call), with the reason they gave; a helper's new callers take
    the reasons its own rows gave for the calls it now makes on their behalf
    (marked "from the helper:"); a call with neither gets the placeholder,
    which fails until written. Rows that cover nothing are dropped. Returns
    (rows written, placeholders, rows dropped)."""
    path = pathlib.Path(path)
    lines = path.read_text().splitlines()
    header = []
    for raw in lines:
        if raw.strip() and not raw.startswith("#"):
            break
        header.append(raw)
    rows, _, _ = read_rows(path)
    exact, by_bare, by_fn = {}, {}, {}
    for _, rel, fn, call, reason in rows:
        if (rel, fn, call) in found:
            exact.setdefault((rel, fn, call), []).append(reason)
        by_bare.setdefault((rel, bare_name(fn), bare_name(call) if call.startswith(PROJECT) else call),
                           []).append(reason)
        by_fn.setdefault(bare_name(fn), []).append(reason)
    out, holes, used = [], 0, set()
    helpers_of = {}
    for (r2, f2, c2) in found:
        if c2.startswith(PROJECT):
            helpers_of.setdefault(bare_name(f2), set()).add(c2)
    for key in sorted(found):
        rel, fn, call = key
        want, passing = found[key].count, found[key].passed
        given = [r for r in exact.get(key, []) if r != PASSES]
        bare = (rel, bare_name(fn), bare_name(call) if call.startswith(PROJECT) else call)
        if bare in by_bare:
            used.add(bare)
        own = want - passing
        reasons = given[:own]
        for r in by_bare.get(bare, []):
            if len(reasons) >= own:
                break
            if r != PASSES:
                reasons.append(r)
        if own and not reasons and call.startswith(PROJECT):
            # What the helper's own rows said for the calls it makes for its
            # callers, or the rows of the helpers it passes them on to.
            todo, met = [call], set()
            while todo and not reasons:
                h = todo.pop(0)
                if h in met:
                    continue
                met.add(h)
                carried = [r for r in by_fn.get(bare_name(h), []) if not r.startswith(PLACEHOLDER) and r != PASSES]
                if carried:
                    r = carried[0]
                    reasons.append(r if r.startswith(("fault:", REVIEW, "from the helper:")) else f"from the helper: {r}")
                todo.extend(sorted(helpers_of.get(bare_name(h), ())))
        while reasons and len(reasons) < own:
            reasons.append(reasons[-1])
        if len(reasons) < own:
            holes += own - len(reasons)
            reasons += [placeholder] * (own - len(reasons))
        for r in reasons + [PASSES] * passing:
            out.append(f"{rel} | {fn} | {call} | {r}")
    path.write_text("\n".join(header + out) + "\n")
    dropped = sum(1 for _, rel, fn, call, _ in rows if (rel, fn, call) not in found and
                  (rel, bare_name(fn), bare_name(call) if call.startswith(PROJECT) else call) not in used)
    return len(out), holes, dropped


def run_row_check(argv, kind, default_list, placeholder, exempt=(), hint="", more_checks=None, calls=None):
    """The command line of a table of rows of one kind: check the list against
    the build, or print the rows it lacks (--suggest), each with the reasons
    the file already had for that call as comments.

    argv: [<build dir>] [<list>] [--suggest]. more_checks(build, found, rows)
    returns further problems of the rows. Returns the exit status."""
    migrating = "--migrate" in argv
    build, listed, suggest = parse_args([a for a in argv if a != "--migrate"], default_list)
    kinds = Kinds()
    try:
        calls = calls or read_calls(build)
    except BuildError as e:
        print(e)
        return 1
    found, unclassified = sites(calls, kinds, kind, exempt)
    if migrating:
        written, holes, dropped = migrate(listed, found, placeholder)
        print(f"{listed}: {written} rows, {holes} with the reason still to write, {dropped} dropped")
        return 0
    rows, problems, old = read_rows(listed)
    root_of = roots(calls)
    more, missing = check_rows(found, rows, listed.name, kinds.calls_of(kind), root_of)
    if suggest:
        for rel, fn, call, symbols, lacking in missing:
            for h in hints(rel, call, symbols, rows, old):
                print(f"#   {h}")
            why = root_of.get((rel, fn))
            if why and found[rel, fn, call].passed:
                print(f"# {fn} is a root ({why}): no caller answers for this call")
                for r, f, c in chain(found, rel, fn, call)[1:]:
                    print(f"#   then {r} | {f} | {c}")
            for _ in range(lacking):
                print(f"{rel} | {fn} | {call} | {placeholder}")
        print_root_suggestions(rows, found, root_of)
        return 0
    for _, rel, fn, call, reason in marked(rows, "fault:"):
        if (rel, fn, call) in found:
            print(f"known fault: {rel} | {fn} | {call} | {reason[len('fault:'):].strip()}")
    for _, rel, fn, call, reason in marked(rows, REVIEW):
        if (rel, fn, call) in found:
            print(f"to review: {rel} | {fn} | {call} | {reason[len(REVIEW):].strip()}")
    problems = kinds.problems + problems + more + unclassified_problems(unclassified, kinds)
    for rel, fn, call, symbols, lacking in missing:
        problems.append(f"{rel} | {fn} calls {call} ({symbols[0]}), in no {listed.name} row"
                        f"{'' if lacking == found[rel, fn, call].count else f' for {lacking} of its calls'}: "
                        f"add {rel} | {fn} | {call} | {placeholder}")
    if more_checks:
        problems += more_checks(build, found, rows)
    if missing and hint:
        problems.append(hint)
    for p in problems:
        print(p)
    return 1 if problems else 0


def main(argv):
    """--migrate [<build dir>]: the three lists rewritten in the current row format."""
    if not argv or argv[0] != "--migrate":
        print(__doc__)
        return 2
    build = argv[1] if len(argv) > 1 else str(default_build())
    status = 0
    for check, extra in (("check_fs_calls.py", []), ("check_write_calls.py", []),
                         ("check_peer_calls.py", [str(HERE.parent / "hostile_peers" / "drivers.txt"),
                                                  str(HERE / "peer_calls.allow")])):
        status |= subprocess.run([sys.executable, str(HERE / check), build, *extra, "--migrate"]).returncode
    return status


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))

"""The calls of every function compiled from src/ in a build, read from its objects.

The build's compile_commands.json names each source and the objects made
from it. Each object's relocations tell which function calls what: a
relocation lies inside the range of a function symbol and names the symbol
it reaches. Inline and template code (a function of a COMDAT group, emitted
in every object that uses it) is no function of its own: what it calls is
credited to the object's own functions that reach it, through any chain of
such code (vtables and other data included). A call is either an import,
a symbol that no object of src/ defines, or a call of the project's own.

Every import is classified in one list, imports.kinds, shared by the path,
kill and peer tables; a line reads

    <call> | <kinds> | <regular expression over the demangled symbol>

with kinds "none" or some of "name" (takes a file name), "write" (writes,
replaces or removes a file) and "peer" (reaches a peer). A symbol is of the
first line whose expression matches it whole; the call "*" names each
matching symbol by itself (a family of C functions), "-" is for none. A
project function that takes a name, writes or reaches a peer on its caller's
behalf is a helper: a line whose expression matches a symbol of src/ marks
it, with its qualified name as the call, so each of its callers answers for
it in its own row. An import that no line classifies fails every table.

A raw system call (syscall) and a function looked up by name (dlsym) do
all three unless a line says which number or symbol a function asks for:

    syscall(<number>) | <kinds> | <file> | <function>
    dlsym(<symbol>) | <kinds> | <file> | <function>

and a row then names the call so, "syscall(SYS_openat2)".

Each table's rows read `<file> | <function> | <call> | <reason>`, the
function being the qualified name without parameters, return type or
template arguments, a lambda's or a local class's that of the function it
is in. Symbols are demangled with the inline namespaces of the C++ library
taken out ("std::filesystem::path", not "std::filesystem::__cxx11::path").
"""
import bisect
import concurrent.futures
import fcntl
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

HERE = pathlib.Path(__file__).resolve().parent
KINDS_FILE = HERE / "imports.kinds"
KINDS = ("name", "write", "peer")
# The project's own namespace: a call into it that no line marks is no table's.
PROJECT = "quorvy::"
# A reason still to write begins with this (the checkers' --suggest writes one).
PLACEHOLDER = "<"
# Reasons the lead is to look at again: printed, and they pass.
REVIEW = "review:"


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
        # A scratch copy links its sources: the name, not where it leads, is the file.
        source = pathlib.Path(os.path.abspath(pathlib.Path(entry["directory"], entry["file"])))
        if not source.is_relative_to(root):
            source = source.resolve()
        if not source.is_relative_to(root):
            continue
        rel = source.relative_to(root).as_posix()
        if not rel.startswith("src/"):
            continue
        obj = _output_of(entry)
        if not obj:
            continue
        obj = pathlib.Path(os.path.abspath(pathlib.Path(entry["directory"], obj)))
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
    # node -> (inline nodes it reaches, names it calls). Relocations outside
    # every symbol (string tables, the sanitizers' data) belong to no code.
    edges = {}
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
        if len(spans) == 1:
            # A section of one function (inline code has a section each): no offsets to place.
            src = spans[0][2]
            e = edges.get(src)
            if e is None:
                e = edges[src] = (set(), set())
            local = False
            for t in set(targets):
                c = kind[t]
                if c == 1:
                    e[1].add(t)
                elif c == 2:
                    e[0].add(canon.get(t, t))
                elif c == 3:
                    local = True
            if local:
                for t, add in set(zip(targets, words.cast("q")[2::3].tolist())):
                    if kind[t] == 3:
                        n = local_at(shndx[t], add)
                        if n >= 0 and n not in roots:
                            e[0].add(n)
            continue
        starts = [sp[0] for sp in spans]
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
                    e = edges[src] = (set(), set())
            if c == 1:
                e[1].add(t)
            elif c == 2:
                e[0].add(canon.get(t, t))
            else:
                n = local_at(shndx[t], add)
                if n >= 0 and n not in roots:
                    e[0].add(n)

    # A call from one function to a local one in the same section has no
    # relocation: the assembler resolved it. Local library code (a template
    # instantiated for a lambda) is reached so; find its direct calls (E8
    # rel32) that land exactly on the start of such a function.
    local_inline = {}
    for k in range(1, len(syms)):
        if kind[k] == 2 and syms[k][1] >> 4 == 0 and syms[k][1] & 0xF == 2 and shndx[k] not in grouped:
            local_inline.setdefault(shndx[k], {})[syms[k][4]] = canon.get(k, k)
    for sec, targets in local_inline.items():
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
                    edges.setdefault(spans[i][2], (set(), set()))[0].add(n)
            at = text.find(b"\xe8", at + 1)

    # The names each inline node reaches, through any chain of inline code
    # (strongly connected parts share theirs).
    closure = {}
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
                got = set()
                for w in part:
                    got |= edges[w][1]
                for w in part:
                    for x in edges[w][0]:
                        if x in closure:
                            got |= closure[x]
                for w in part:
                    closure[w] = got

    reached, calls = set(), {}

    def credit(label, node):
        e = edges.get(node)
        if e is None:
            return
        got = set(e[1])
        for m in e[0]:
            if m in closure:
                got |= closure[m]
        reached.update(e[0])
        if got:
            calls.setdefault(label, set()).update(got)

    for r in roots:
        credit(r, r)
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
        credit(n, n)
        todo = [n]
        while todo:
            m = todo.pop()
            if m not in reached_all:
                reached_all.add(m)
                todo.extend(edges.get(m, ((), ()))[0])
    calls = {name(k): {name(t) for t in ts} for k, ts in calls.items()}
    return [(name(k), weak) for k, weak in defined], [name(k) for k in undefined], calls


_SPECIAL = ("non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ", "construction vtable for ",
            "vtable for ", "typeinfo name for ", "typeinfo for ", "VTT for ", "guard variable for ",
            "TLS init function for ", "TLS wrapper function for ", "transaction clone for ")
_OPERATOR = re.compile(r"operator(?:\(\)|\[\]|<=>|<<=|>>=|->\*|->|<<|>>|<=|>=|==|!=|&&|\|\||\+\+|--|"
                       r" new\[\]| delete\[\]| new| delete|\"\"\s*\w+|[-+*/%^&|~!=<>,](?:=)?| [^(]+)")
_CLONE = re.compile(r"(?:\.(?:part|isra|constprop|cold|lto_priv|localalias)(?:\.\d+)?)+$")


def function_name(demangled):
    """The qualified name of a demangled function without its parameters,
    return type, template arguments and ABI tags; a lambda's or a local
    class's is that of the function it is in."""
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
    [(mangled, demangled)] of its imports, the demangled names of its own
    functions it calls, {function: calls}), each symbol kept either of a kind
    or classified by no line (a call of src/ that no line marks is none)."""
    global _kinds_of_worker
    if _kinds_of_worker is None:
        _kinds_of_worker = Kinds()
    kinds = _kinds_of_worker
    defined, undefined, calls = object_calls(path)
    strong = {n for n, weak in defined if not weak}
    dm = demangle(set(undefined) | set(calls) | {t for ts in calls.values() for t in ts})

    def wanted(d):
        got = kinds.classify(d)
        return got is None and not d.startswith(PROJECT) or got is not None and bool(got[1])

    functions, own = {}, set()
    for root, targets in calls.items():
        mine = {dm[t] for t in targets if wanted(dm[t])}
        if mine:
            functions.setdefault(function_name(dm[root]), set()).update(mine)
            own.update(dm[t] for t in targets if t in strong and dm[t] in mine)
    return strong, [(n, dm[n]) for n in undefined if wanted(dm[n])], own, functions


def _read_objects(paths):
    """{object path: _summary}, the objects read in parallel."""
    paths = [str(p) for p in paths]
    workers = min(_workers(), max(1, len(paths) // 8))
    if workers == 1:
        return dict(zip(paths, map(_summary, paths)))
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        return dict(zip(paths, pool.map(_summary, paths, chunksize=4)))


class Calls:
    """What the build's functions call: for each source file of src/,
    functions[file] = {function: the demangled symbols it calls} and
    imports[file] = the demangled symbols it imports from outside src/;
    project = the demangled symbols src/ defines. Symbols that no line
    classifies as none are kept; calls of src/ that no line marks are not."""

    def __init__(self, functions, imports, project):
        self.functions, self.imports, self.project = functions, imports, project


def _scan(every):
    objs = _read_objects(o for _, o in every)
    defined = set()
    for d, _, _, _ in objs.values():
        defined |= d
    functions, imports, project = {}, {}, set()
    for rel, o in every:
        _, u, own, fns = objs[str(o)]
        project |= own
        mine = imports.setdefault(rel, set())
        for mangled, d in u:
            (project if mangled in defined else mine).add(d)
        mine = functions.setdefault(rel, {})
        for fn, targets in fns.items():
            mine.setdefault(fn, set()).update(targets)
    return Calls(functions, imports, project)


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
        part = cache.with_suffix(".part")
        with open(part, "wb") as f:
            pickle.dump((key, calls), f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(part, cache)
        return calls


# ---------------------------------------------------------------------------
# The shared list of kinds.

class Kinds:
    """The lines of imports.kinds: [(call, kinds, expression)] and the syscall
    sites {(file, function): kinds}."""

    def __init__(self, path=KINDS_FILE):
        self.path = pathlib.Path(path)
        self.lines, self.sites, self.problems = [], {}, []
        site = re.compile(r"(syscall|dlsym)\((\w+)\)")
        for n, raw in enumerate(self.path.read_text().splitlines(), 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" | ")]
            where = f"{self.path.name}:{n}"
            if len(parts) == 4 and site.fullmatch(parts[0]):
                kinds = self._kinds(parts[1], where)
                if kinds is not None:
                    m = site.fullmatch(parts[0])
                    self.sites[parts[2], parts[3], m.group(1)] = (kinds, m.group(2), n)
                continue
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
        # One expression of all lines, each its own group: the first that matches is the line.
        self._all = re.compile("|".join(f"(?P<k{i}>{p.pattern})" for i, (_, _, p) in enumerate(self.lines)))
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
        """(call, kinds) of a demangled symbol, or None when no line classifies it."""
        if symbol in self._memo:
            return self._memo[symbol]
        got = None
        m = self._all.fullmatch(symbol) if self.lines else None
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
        self._memo[symbol] = got
        return got

    def calls_of(self, kind):
        """A test of whether a call name is one of the kind's calls."""
        fixed = {c for c, k, _ in self.lines if kind in k and c != "*"}
        families = [p for c, k, p in self.lines if kind in k and c == "*"]
        return lambda call: call in fixed or any(p.fullmatch(call) for p in families) or \
            re.fullmatch(r"(syscall|dlsym)\(\w+\)", call) is not None


def sites(calls, kinds, kind, exempt=()):
    """{(file, function, call): symbols} of one kind, and the imports no line
    classifies: [(file, function or None, symbol)]."""
    found, unclassified = {}, []
    for rel, fns in calls.functions.items():
        mine = calls.imports.get(rel, set())
        for fn, targets in fns.items():
            for t in targets:
                if t in calls.project:
                    got = kinds.classify(t)
                    if not got or not got[1]:
                        continue
                elif t in mine:
                    got = kinds.classify(t)
                    if got is None:
                        unclassified.append((rel, fn, t))
                        continue
                else:
                    continue
                call, ks = got
                if (rel, fn, call) in kinds.sites:
                    ks, what, _ = kinds.sites[rel, fn, call]
                    call = f"{call}({what})"
                if kind in ks and not rel.startswith(tuple(exempt)):
                    found.setdefault((rel, fn, call), set()).add(t)
    reached = {(rel, t) for rel, _, t in unclassified}
    for rel, symbols in calls.imports.items():
        for s in symbols:
            if (rel, s) not in reached and kinds.classify(s) is None:
                unclassified.append((rel, None, s))
    return found, sorted(unclassified, key=lambda u: (u[0], u[1] or "", u[2]))


def site_problems(calls, kinds, root):
    """The site lines that name no function making that call (in a file of
    the tree the build was made from)."""
    out = []
    for (rel, fn, call), (_, what, n) in sorted(kinds.sites.items()):
        if (rel in calls.functions or (pathlib.Path(root) / rel).exists()) and \
                call not in calls.functions.get(rel, {}).get(fn, set()):
            out.append(f"{kinds.path.name}:{n}: {rel} | {fn} calls no {call}: remove the line {call}({what})")
    return out


def unclassified_problems(unclassified, kinds):
    out = []
    for rel, fn, s in unclassified:
        where = f"{rel} | {fn}" if fn else rel
        out.append(f"{where} imports {s}, which {kinds.path.name} does not classify: add a line "
                   f"<call> | <none, or some of name,write,peer> | <expression> for it")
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


def check_rows(found, rows, list_name, is_call):
    """The problems of the rows against the calls found, and the missing
    (file, function, call, symbols). Every call of a function needs its row;
    a row that covers nothing, a second row for one call, a call of no kind
    and a reason left as the placeholder fail."""
    problems, seen = [], {}
    for n, rel, fn, call, reason in rows:
        where = f"{list_name}:{n}"
        if not is_call(call):
            problems.append(f"{where}: unknown call {call!r}: each call is a line of {KINDS_FILE.name} of this kind")
        if (rel, fn, call) in seen:
            problems.append(f"{where}: {rel} | {fn} | {call} is listed already at line {seen[rel, fn, call]}")
        seen.setdefault((rel, fn, call), n)
        if reason.startswith(PLACEHOLDER):
            problems.append(f"{where}: {rel} | {fn} | {call}: the reason is still to write: {reason}")
        if (rel, fn, call) not in found:
            problems.append(f"{where}: covers no call any more, remove it: {rel} | {fn} | {call}")
    missing = [(rel, fn, call, sorted(found[rel, fn, call])) for rel, fn, call in sorted(found)
               if (rel, fn, call) not in seen]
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


def run_row_check(argv, kind, default_list, placeholder, exempt=(), hint="", more_checks=None, calls=None):
    """The command line of a table of rows of one kind: check the list against
    the build, or print the rows it lacks (--suggest), each with the reasons
    the file already had for that call as comments.

    argv: [<build dir>] [<list>] [--suggest]. more_checks(build, found, rows)
    returns further problems of the rows. Returns the exit status."""
    build, listed, suggest = parse_args(argv, default_list)
    kinds = Kinds()
    try:
        calls = calls or read_calls(build)
    except BuildError as e:
        print(e)
        return 1
    found, unclassified = sites(calls, kinds, kind, exempt)
    rows, problems, old = read_rows(listed)
    more, missing = check_rows(found, rows, listed.name, kinds.calls_of(kind))
    if suggest:
        for rel, fn, call, symbols in missing:
            for h in hints(rel, call, symbols, rows, old):
                print(f"#   {h}")
            print(f"{rel} | {fn} | {call} | {placeholder}")
        return 0
    for _, rel, fn, call, reason in marked(rows, "fault:"):
        if (rel, fn, call) in found:
            print(f"known fault: {rel} | {fn} | {call} | {reason[len('fault:'):].strip()}")
    for _, rel, fn, call, reason in marked(rows, REVIEW):
        if (rel, fn, call) in found:
            print(f"to review: {rel} | {fn} | {call} | {reason[len(REVIEW):].strip()}")
    problems = kinds.problems + problems + more + site_problems(calls, kinds, source_root(build)) + \
        unclassified_problems(unclassified, kinds)
    for rel, fn, call, symbols in missing:
        problems.append(f"{rel} | {fn} calls {call} ({symbols[0]}), in no {listed.name} row: "
                        f"add {rel} | {fn} | {call} | {placeholder}")
    if more_checks:
        problems += more_checks(build, found, rows)
    if missing and hint:
        problems.append(hint)
    for p in problems:
        print(p)
    return 1 if problems else 0

#!/usr/bin/env python3
"""The path table itself, on scratch objects: each by-name call added to a
file of src/ fails it and names the row to add; with the row it passes; a
row that covers nothing, a reason still to write, a call inside the guard, a
call inlined from a header, a second function of a listed file, a new caller
of a guard's opener by name, an import no line classifies, an entry for a
whole file and a missing object are told apart."""
import pathlib
import sys

from scratch import Outcomes, ScratchBuild

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE / "check_fs_calls.py"

FS = "#include <filesystem>\nnamespace fs = std::filesystem;\n"
# One by-name call a file: (file, source, the call its entry names).
CASES = [
    ("ifstream", "#include <fstream>\nint f() { std::ifstream in(\"x\"); return in.get(); }\n", "std::ifstream"),
    ("openat", "#include <fcntl.h>\nint f() { return openat(3, \"x\", O_RDONLY); }\n", "openat"),
    ("create_directories", FS + "bool f() { return fs::create_directories(\"x\"); }\n",
     "std::filesystem::create_directories"),
    ("permissions", FS + "void f() { fs::permissions(\"x\", fs::perms::owner_all); }\n",
     "std::filesystem::permissions"),
    ("last_write_time", FS + "auto f() { return fs::last_write_time(\"x\"); }\n",
     "std::filesystem::last_write_time"),
    ("resize_file", FS + "void f() { fs::resize_file(\"x\", 0); }\n", "std::filesystem::resize_file"),
    ("create_symlink", FS + "void f() { fs::create_symlink(\"x\", \"y\"); }\n",
     "std::filesystem::create_symlink"),
    ("std_rename", "#include <cstdio>\nint f() { return std::rename(\"a\", \"b\"); }\n", "rename"),
    ("std_remove", "#include <cstdio>\nint f() { return std::remove(\"a\"); }\n", "remove"),
    ("unlink", "#include <unistd.h>\nint f() { return ::unlink(\"a\"); }\n", "unlink"),
    ("truncate", "#include <unistd.h>\nint f() { return ::truncate(\"a\", 0); }\n", "truncate"),
    ("open_unqualified", "#include <fcntl.h>\nint f() { return open(\"x\", O_RDONLY); }\n", "open"),
    ("sqlite3_open_v2", "extern \"C\" int sqlite3_open_v2(const char*, void**, int, const char*);\n"
     "int f() { return sqlite3_open_v2(\"x.db\", nullptr, 2, nullptr); }\n", "sqlite3_open_v2"),
    ("git_repository_open", "extern \"C\" int git_repository_open(void**, const char*);\n"
     "int f() { return git_repository_open(nullptr, \"x\"); }\n", "git_repository_open"),
    ("g_file", "extern \"C\" void* g_file_new_for_path(const char*);\n"
     "void* f() { return g_file_new_for_path(\"x\"); }\n", "g_file_new_for_path"),
    ("gdk_pixbuf", "extern \"C\" void* gdk_pixbuf_new_from_file(const char*, void**);\n"
     "void* f() { return gdk_pixbuf_new_from_file(\"x.png\", nullptr); }\n", "gdk_pixbuf_new_from_file"),
]



def main():
    b = ScratchBuild()
    outcomes = Outcomes(CHECK)
    run, expect, failed = outcomes.run, outcomes.expect, outcomes.failed

    try:
        allow = b.root / "fs_calls.allow"
        for name, source, _ in CASES:
            b.add(f"src/alpha/{name}.cpp", source)
        b.add("src/fs_guard/guard.cpp", "#include <fcntl.h>\nint g(const char* p) { return ::open(p, O_RDONLY); }\n")
        b.add("src/common/inline_read.hpp", "#pragma once\n#include <cstdio>\n"
              "inline FILE* read_it(const char* p) { return std::fopen(p, \"rb\"); }\n", module=False)
        b.add("src/beta/uses_header.cpp", "#include \"common/inline_read.hpp\"\nFILE* h() { return read_it(\"x\"); }\n")
        if errors := b.compile():
            print("\n".join(errors))
            return 1

        # Each by-name call alone fails the table and names its entry.
        allow.write_text("")
        for name, _, call in CASES:
            rel = f"src/alpha/{name}.cpp"
            b.compile(only=[rel])
            expect("fail", f"add {rel} | f() | {call} | <why the name is safe>", run(b.build, allow), name)

        # All of them with their entries pass; the guard's own call needs none.
        b.compile()
        entries = [f"src/alpha/{name}.cpp | f() | {call} | a scratch file of the test" for name, _, call in CASES]
        entries.append("src/beta/uses_header.cpp | h() | fopen | a scratch file of the test")
        allow.write_text("\n".join(entries) + "\n")
        expect("pass", "", run(b.build, allow), "every call listed")

        # A call inlined from a header counts for the file that instantiates it.
        allow.write_text("\n".join(entries[:-1]) + "\n")
        expect("fail", "src/beta/uses_header.cpp | h() calls fopen", run(b.build, allow), "header-inline call")
        rc, out = run(b.build, allow, "--suggest")
        if rc != 0 or out.strip() != "src/beta/uses_header.cpp | h() | fopen | <why the name is safe>":
            failed.append(f"--suggest: got exit {rc}:\n{out}")
        # An entry for the whole file fails, and --suggest carries its reason as a hint.
        allow.write_text("\n".join(entries[:-1] + ["src/beta/uses_header.cpp | fopen | a file-wide reason"]) + "\n")
        expect("fail", "an entry for a whole file", run(b.build, allow), "old entry")
        rc, out = run(b.build, allow, "--suggest")
        if rc != 0 or out.strip() != ("#   old entry: a file-wide reason\n"
                                      "src/beta/uses_header.cpp | h() | fopen | <why the name is safe>"):
            failed.append(f"--suggest with an old entry: got exit {rc}:\n{out}")

        # An entry that covers nothing, a second entry, a reason still to write, a kind no table has.
        for extra, text in [
            ("src/alpha/unlink.cpp | f() | rename | gone", "covers no call any more, remove it: src/alpha/unlink.cpp | f() | rename"),
            ("src/alpha/unlink.cpp | g() | unlink | gone", "covers no call any more, remove it: src/alpha/unlink.cpp | g() | unlink"),
            ("src/alpha/unlink.cpp | f() | unlink | again", "src/alpha/unlink.cpp | f() makes unlink 1 time(s) and has 2 rows"),
            ("src/gamma/none.cpp | f() | open | <why the name is safe>", "the reason is still to write"),
            ("src/alpha/unlink.cpp | f() | unlinking | made up", "unknown call 'unlinking'"),
        ]:
            allow.write_text("\n".join(entries + [extra]) + "\n")
            expect("fail", text, run(b.build, allow), extra)

        # A known fault is printed and passes.
        allow.write_text("\n".join(entries[:-1] + ["src/beta/uses_header.cpp | h() | fopen | fault: read by name"]) + "\n")
        expect("pass", "known fault: src/beta/uses_header.cpp | h() | fopen | read by name", run(b.build, allow), "fault")

        # A listed file gains a by-name call in another function; a file calls
        # the guard's opener by name; another imports what no line classifies.
        b.add("src/alpha/unlink.cpp", CASES[9][1] + "int g() { return ::unlink(\"b\"); }\n")
        # A function of any module (the guard's too) that passes its caller's name on is a helper.
        b.add("src/fs_guard/guard.cpp", "#include <fcntl.h>\nint g(const char* p) { return ::open(p, O_RDONLY); }\n"
              "namespace quorvy::fs_guard { int read_regular_file(const char* p) { return ::open(p, O_RDONLY); } }\n")
        b.add("src/beta/caller.cpp", "namespace quorvy::fs_guard { int read_regular_file(const char* p); }\n"
              "int load() { return quorvy::fs_guard::read_regular_file(\"x\"); }\n")
        b.add("src/beta/unknown.cpp", "extern \"C\" int quorvy_unknown_library_call(const char*);\n"
              "int u() { return quorvy_unknown_library_call(\"x\"); }\n")
        if errors := b.compile():
            print("\n".join(errors))
            return 1
        allow.write_text("\n".join(entries) + "\n")
        out = run(b.build, allow)
        expect("fail", "add src/alpha/unlink.cpp | g() | unlink |", out, "another function of a listed file")
        expect("fail", "add src/beta/caller.cpp | load() | quorvy::fs_guard::read_regular_file(char const*) |", out, "a helper's new caller")
        expect("fail", "src/beta/unknown.cpp | u() imports quorvy_unknown_library_call, which imports.kinds does not classify",
               out, "an unclassified import")

        # A function bound into a table by its address is a root: its row that
        # passes its caller's argument on fails, and --suggest lists it with the
        # chain it starts; the helper it calls, which a caller answers for, passes.
        b.add("src/delta/commands.cpp", "#include <filesystem>\nnamespace quorvy::delta {\n"
              "int wipe(const std::filesystem::path& p) { std::error_code e; return int(std::filesystem::remove_all(p, e)); }\n"
              "namespace {\nint run(const char* folder) { return wipe(folder); }\n}\n"
              "using Command = int (*)(const char*);\nextern const Command table[] = {&run};\n}\n")
        if errors := b.compile():
            print("\n".join(errors))
            return 1
        wipe = "quorvy::delta::wipe(std::filesystem::path const&)"
        run_fn = "quorvy::delta::(anonymous namespace)::run(char const*)"
        passes = "passes its caller's argument on: each caller answers in its own row"
        rooted = entries + [
            "src/alpha/unlink.cpp | g() | unlink | a scratch file of the test",
            "src/beta/caller.cpp | load() | quorvy::fs_guard::read_regular_file(char const*) | a scratch file of the test",
            f"src/delta/commands.cpp | {wipe} | std::filesystem::remove_all | {passes}",
            f"src/delta/commands.cpp | {run_fn} | {wipe} | {passes}"]
        allow.write_text("\n".join(rooted) + "\n")
        out = run(b.build, allow)
        expect("fail", f"src/delta/commands.cpp | {run_fn} is a root (its address is taken", out, "a root's row")
        if f"{wipe} is a root" in out[1]:
            failed.append(f"the helper a root calls is no root:\n{out[1]}")
        rc, text = run(b.build, allow, "--suggest")
        want = [f"#   then src/delta/commands.cpp | {wipe} | std::filesystem::remove_all",
                f"src/delta/commands.cpp | {run_fn} | {wipe} | <a root: what the outside may hand it here, and which check holds it>"]
        if rc != 0 or not all(w in text for w in want):
            failed.append(f"--suggest of a root: got exit {rc}:\n{text}")
        allow.write_text("\n".join(rooted[:-1] + [f"src/delta/commands.cpp | {run_fn} | {wipe} | the table's folder"]) + "\n")
        rc, text = run(b.build, allow)
        if "is a root" in text or "src/delta/" in text:
            failed.append(f"a root with its own reason, and the helper it calls, pass:\n{text}")

        # A source without its object, or newer than it, is not read as if it were built.
        b.object_of("src/alpha/unlink.cpp").unlink()
        expect("fail", "not built yet", run(b.build, allow), "missing object")
    finally:
        b.remove()
    return outcomes.report()


if __name__ == "__main__":
    sys.exit(main())

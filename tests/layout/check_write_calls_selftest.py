#!/usr/bin/env python3
"""The kill table itself, on scratch objects: each write shape that a scan of
the source text missed fails it (an ofstream in a file that names steps, a
write(2) on a descriptor opened without O_TRUNC, fopen with its mode in a
variable, a new step-named write whose steps are string literals); a new kind
of write in a file already listed fails, and so does a new function's write;
a shared removal's caller fails without a row of its own; a row naming a kill
row the table lacks fails; with true rows it passes."""
import os
import pathlib
import sys

from scratch import Outcomes, ScratchBuild

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE / "check_write_calls.py"
STEP = "#include <string_view>\nnamespace quorvy::common { void step(std::string_view name); }\n"

# (file, source, the calls its entries name)
CASES = [
    ("ofstream_in_steps", STEP + "#include <fstream>\n"
     "void f() { quorvy::common::step(\"swap.begun\"); std::ofstream(\"x\") << 1; }\n", ["std::ofstream"]),
    ("write_no_trunc", "#include <fcntl.h>\n#include <unistd.h>\n"
     "void f() { int fd = ::open(\"x\", O_WRONLY); (void)!::write(fd, \"x\", 1); ::close(fd); }\n", ["open", "write"]),
    ("fopen_mode", "#include <cstdio>\n"
     "void f() { static const char* mode = \"w\"; if (FILE* o = std::fopen(\"x\", mode)) std::fclose(o); }\n", ["fopen"]),
    ("literal_steps", STEP + "#include <cstdio>\n"
     "void f() { quorvy::common::step(\"fresh.one\"); std::rename(\"a\", \"b\"); quorvy::common::step(\"fresh.two\"); }\n",
     ["rename"]),
]



def main():
    b = ScratchBuild()
    outcomes = Outcomes(CHECK)
    run, expect, failed = outcomes.run, outcomes.expect, outcomes.failed

    try:
        listed = b.root / "write_calls.allow"
        for name, source, _ in CASES:
            b.add(f"src/alpha/{name}.cpp", source)
        if errors := b.compile():
            print("\n".join(errors))
            return 1
        child = b.build / "tests" / "kill_steps" / "multi_step_child"
        child.parent.mkdir(parents=True)
        child.write_text("#!/bin/sh\nprintf 'swap-files here\\nfresh-one across\\n'\n")
        child.chmod(0o755)

        # Each shape alone fails the table, naming its entry.
        listed.write_text("")
        for name, _, calls in CASES:
            rel = f"src/alpha/{name}.cpp"
            b.compile(only=[rel])
            for call in calls:
                expect("fail", f"add {rel} | f() | {call} | <why a kill here loses nothing>", run(b.build, listed), name)

        # With an entry for each it passes; an entry's kill rows must be rows of the table.
        b.compile()
        entries = [f"src/alpha/{name}.cpp | f() | {call} | a scratch write, row swap-files" for name, _, calls in CASES
                   for call in calls]
        listed.write_text("\n".join(entries) + "\n")
        expect("pass", "", run(b.build, listed), "every write listed")
        listed.write_text("\n".join(entries[:2] + entries[3:] + ["src/alpha/write_no_trunc.cpp | f() | write | rows swap-files and gone-row"]))
        expect("fail", "names the kill row gone-row", run(b.build, listed), "a row the table lacks")

        # A listed file gains another kind of write: its entry for the first does not cover it.
        (b.root / "src/alpha/write_no_trunc.cpp").write_text(
            "#include <fcntl.h>\n#include <unistd.h>\n"
            "void f() { int fd = ::open(\"x\", O_WRONLY); (void)!::write(fd, \"x\", 1); ::fsync(fd); }\n")
        os.utime(b.root / "src/alpha/write_no_trunc.cpp")
        b.compile()
        listed.write_text("\n".join(entries) + "\n")
        expect("fail", "add src/alpha/write_no_trunc.cpp | f() | fsync |", run(b.build, listed), "a new kind in a listed file")
        rc, out = run(b.build, listed, "--suggest")
        if rc != 0 or out.strip() != "src/alpha/write_no_trunc.cpp | f() | fsync | <why a kill here loses nothing>":
            failed.append(f"--suggest: got exit {rc}:\n{out}")

        # The shared tree removal has its row; each caller of it needs its own,
        # and a second function writing in a listed file needs one too.
        b.add("src/agent_code/worktree/delete.cpp", "#include <filesystem>\n#include <unistd.h>\n"
              "namespace quorvy::agent_code::worktree_remove {\n"
              "int remove_tree(const std::filesystem::path& p) { return ::unlink(p.c_str()); }\n}\n")
        b.add("src/agent_skills/removal.cpp", "#include <filesystem>\n"
              "namespace quorvy::agent_code::worktree_remove { int remove_tree(const std::filesystem::path&); }\n"
              "int remove_path() { return quorvy::agent_code::worktree_remove::remove_tree(\"/tmp/x\"); }\n")
        b.add("src/alpha/fopen_mode.cpp", CASES[2][1] + "void g() { if (FILE* o = std::fopen(\"y\", \"w\")) std::fclose(o); }\n")
        b.compile()
        own = ["src/agent_code/worktree/delete.cpp | quorvy::agent_code::worktree_remove::remove_tree(std::filesystem::path const&)"
               " | unlink | passes its caller's argument on: each caller answers in its own row"]
        listed.write_text("\n".join(entries + own +
                                     ["src/alpha/write_no_trunc.cpp | f() | fsync | a scratch write, row swap-files"]) + "\n")
        out = run(b.build, listed)
        expect("fail", "add src/agent_skills/removal.cpp | remove_path() | "
               "quorvy::agent_code::worktree_remove::remove_tree(std::filesystem::path const&) |",
               out, "a shared removal's caller")
        expect("fail", "add src/alpha/fopen_mode.cpp | g() | fopen |", out, "another function of a listed file")
    finally:
        b.remove()
    return outcomes.report()


if __name__ == "__main__":
    sys.exit(main())

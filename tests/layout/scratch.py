"""A scratch build for the tables' own tests: sources of a fake src/ tree, each
compiled with g++ -c, and the compile commands and cache that name them, so a
table reads the fake tree's objects as it reads a real build's."""
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

CXX = os.environ.get("CXX", "g++")


class ScratchBuild:
    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="quorvy-tables-"))
        self.build = self.root / "build"
        self.build.mkdir()
        (self.build / "CMakeCache.txt").write_text(f"CMAKE_HOME_DIRECTORY:INTERNAL={self.root}\n")
        self.sources = {}

    def add(self, rel, text, module=True):
        """A source at rel (beneath src/); module: a CMakeLists.txt in its folder."""
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if module:
            (path.parent / "CMakeLists.txt").touch()
        self.sources[rel] = path

    def object_of(self, rel):
        return self.build / (rel + ".o")

    def compile(self, only=None):
        """Compiles the sources (those of only, when given) and writes the
        compile commands of exactly those; returns the failures' texts."""
        chosen = [r for r in self.sources if r.endswith(".cpp") and (only is None or r in only)]

        def one(rel):
            obj = self.object_of(rel)
            obj.parent.mkdir(parents=True, exist_ok=True)
            if obj.is_file() and obj.stat().st_mtime >= self.sources[rel].stat().st_mtime:
                return None
            out = subprocess.run([CXX, "-std=c++23", "-O0", f"-I{self.root / 'src'}", "-c", str(self.sources[rel]), "-o", str(obj)],
                                 capture_output=True, text=True)
            return None if out.returncode == 0 else f"{rel}: {out.stderr[:2000]}"

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            failures = [f for f in pool.map(one, chosen) if f]
        commands = [{"directory": str(self.build), "file": str(self.sources[r]),
                     "command": f"{CXX} -o {self.object_of(r)} -c {self.sources[r]}"} for r in chosen]
        (self.build / "compile_commands.json").write_text(json.dumps(commands))
        return failures

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Outcomes:
    """A selftest's runs of one check: each answer that is not what the case
    expected is kept, and all of them are printed at the end."""

    def __init__(self, check):
        self.check = check
        self.failed = []

    def run(self, build, table, *flags):
        out = subprocess.run([sys.executable, str(self.check), str(build), str(table), *flags],
                             capture_output=True, text=True)
        return out.returncode, out.stdout + out.stderr

    def expect(self, want, text, rc_out, what):
        rc, out = rc_out
        if (want == "pass") != (rc == 0) or text not in out:
            self.failed.append(f"{what}: expected {want} with {text!r}, got exit {rc}:\n{out}")

    def report(self):
        for f in self.failed:
            print(f)
        return 1 if self.failed else 0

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


def compiler(build=None):
    """The compiler's command: through ccache when the build compiles through
    it, or, with no build, as the build does when ccache is installed (the
    objects are then the cached ones while their sources and headers are
    unchanged)."""
    if os.environ.get("CCACHE_DISABLE") in ("1", "true"):
        return [CXX]
    if build is None:
        program = shutil.which("ccache")
        return [program, CXX] if program else [CXX]
    cache = pathlib.Path(build) / "CMakeCache.txt"
    for line in cache.read_text(errors="replace").splitlines() if cache.is_file() else ():
        if line.startswith("CCACHE_PROGRAM:") and "=" in line:
            program = line.split("=", 1)[1].strip()
            if program and not program.endswith("-NOTFOUND") and os.access(program, os.X_OK):
                return [program, CXX]
    return [CXX]


def compiler_env(root):
    """ccache's view of a scratch tree: its paths relative to the tree, so the
    same source in another scratch folder is the same entry."""
    return dict(os.environ, CCACHE_BASEDIR=str(root), CCACHE_NOHASHDIR="true")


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
            out = subprocess.run(compiler() + ["-std=c++23", "-O0", f"-I{self.root / 'src'}", "-c", str(self.sources[rel]),
                                                "-o", str(obj)], capture_output=True, text=True, cwd=self.root,
                                 env=compiler_env(self.root))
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


class ScratchCopy:
    """A copy of a built tree's src/ (its files linked, not copied) and of its
    build (its objects linked), in which shapes are placed: each shape is a
    source compiled on its own and read as an object of the file it is placed
    in, so a shape placed in an existing file is a new function of that file
    without that file being compiled again."""

    def __init__(self, build):
        import imports
        self.real_build = pathlib.Path(build).resolve()
        self.real_root = imports.source_root(build)
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="quorvy-copy-"))
        self.build = self.root / "build"
        for folder, dirs, files in os.walk(self.real_root / "src"):
            rel = pathlib.Path(folder).relative_to(self.real_root)
            (self.root / rel).mkdir(parents=True, exist_ok=True)
            for f in files:
                (self.root / rel / f).symlink_to(pathlib.Path(folder) / f)
        self.build.mkdir()
        (self.build / "CMakeCache.txt").write_text(f"CMAKE_HOME_DIRECTORY:INTERNAL={self.root}\n")
        child = self.real_build / "tests" / "kill_steps" / "multi_step_child"
        if child.exists():
            (self.build / "tests" / "kill_steps").mkdir(parents=True)
            (self.build / "tests" / "kill_steps" / "multi_step_child").symlink_to(child)
        self.entries = []
        for rel, objs in imports.objects(build).items():
            if not rel.startswith("src/") and not (self.root / rel).exists():
                # A source the build generated, beside the copy's src/.
                (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
                (self.root / rel).symlink_to(self.real_root / rel)
            for o in objs:
                link = self.build / o.relative_to(self.real_build)
                link.parent.mkdir(parents=True, exist_ok=True)
                link.symlink_to(o)
                self.entries.append({"directory": str(self.build), "file": str(self.root / rel),
                                     "output": str(link), "command": f"{CXX} -c {self.root / rel}"})
        self.shapes = []

    def place(self, name, rel, text, header=None, module=False):
        """A shape read as part of rel (beneath the copy's src/); header: (its
        path beneath src/, its text), included by the shape; module: rel's
        folder is a module of its own."""
        target = self.root / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        if module:
            (target.parent / "CMakeLists.txt").touch()
        if header:
            (self.root / header[0]).write_text(header[1])
        source = self.root / "shapes" / (name + ".cpp")
        source.parent.mkdir(exist_ok=True)
        source.write_text(text)
        if not target.exists():
            target.write_text(text)
        self.shapes.append((name, rel, source, self.build / "src" / "shapes" / (name + ".o")))

    def compile(self):
        """Compiles the shapes, each distinct source once (a shape placed in an
        existing file and in a new module is one object, linked as both);
        returns the failures' texts."""
        first = {}
        for shape in self.shapes:
            first.setdefault(shape[2].read_bytes(), shape)

        def one(shape):
            name, rel, source, obj = shape
            obj.parent.mkdir(parents=True, exist_ok=True)
            out = subprocess.run(compiler(self.real_build) + [
                "-std=c++23", "-O0", "-g0", f"-I{self.root / 'src'}", f"-I{self.real_root / 'src'}",
                "-c", str(source), "-o", str(obj)], capture_output=True, text=True, cwd=self.root,
                env=compiler_env(self.root))
            return None if out.returncode == 0 else f"{name}: {out.stderr[:2000]}"

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
            failures = [f for f in pool.map(one, first.values()) if f]
        for _, _, source, obj in self.shapes:
            made = first[source.read_bytes()][3]
            if made != obj:
                obj.parent.mkdir(parents=True, exist_ok=True)
                obj.unlink(missing_ok=True)
                obj.symlink_to(made)
        shaped = [{"directory": str(self.build), "file": str(self.root / rel), "output": str(obj),
                   "command": f"{CXX} -c {source}"} for _, rel, source, obj in self.shapes]
        (self.build / "compile_commands.json").write_text(json.dumps(self.entries + shaped))
        return failures

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

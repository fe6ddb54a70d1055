#!/usr/bin/env python3
"""The key check of PluginCall::arg, on scratch sources compiled against the
plug-in header: a key shaped like a path read as plain text (a text, a list of
texts, JSON) or a key given at run time does not compile; the same read under
another key, or through the path readers, does.

usage: check_arg_keys.py <c++ compiler> <-I flags...>"""
import concurrent.futures
import pathlib
import subprocess
import sys
import tempfile

# The refusal names itself in the compiler's message.
REFUSAL = "key_shaped_like_a_path_read_as_plain_text_use_checked_path_image_value_or_PathText"

# (case, body of a function of `PluginCall& call`, what it does: "compiles", "refused" or "fails").
CASES = [
    ("text_under_path", 'return call.arg<std::string>("path");', "refused"),
    ("optional_text_under_path", 'return call.arg<std::optional<std::string>>("defaultPath");', "refused"),
    ("texts_under_files", 'return call.arg<std::vector<std::string>>("sourceFiles");', "refused"),
    ("json_under_folder", 'return call.arg<json>("targetFolder");', "refused"),
    ("optional_json_under_cwd", 'return call.arg<std::optional<json>>("cwd");', "refused"),
    ("text_under_name", 'return call.arg<std::string>("name");', "compiles"),
    ("json_under_options", 'return call.arg<std::optional<json>>("options");', "compiles"),
    ("text_under_remote_path", 'return call.arg<std::string>("remotePath");', "compiles"),
    ("number_under_dir", 'return call.arg<std::uint32_t>("baseDir");', "compiles"),
    ("path_text", 'return call.arg<std::vector<common::PathText>>("paths");', "compiles"),
    ("local_path", 'return call.arg<std::optional<common::LocalPath>>("path");', "compiles"),
    ("checked_path", 'return checked_path(call, "path");', "compiles"),
    ("run_time_key", 'std::string key = "name";\n    return call.arg<std::string>(key);', "fails"),
    ("run_time_view", 'std::string_view key = "rid";\n    return call.arg<std::uint64_t>(key);', "fails"),
]

SOURCE = """#include "framework/plugins/plugins.hpp"
namespace quorvy::framework::plugins {
auto probe(PluginCall& call) {
    %s
}
}  // namespace quorvy::framework::plugins
"""


def main():
    cxx, flags = sys.argv[1], sys.argv[2:]
    root = pathlib.Path(tempfile.mkdtemp(prefix="quorvy-arg-keys-"))

    def one(case):
        name, body, want = case
        src = root / f"{name}.cpp"
        src.write_text(SOURCE % body)
        out = subprocess.run([cxx, "-std=c++23", "-fsyntax-only", *flags, str(src)], capture_output=True, text=True)
        compiled = out.returncode == 0
        if want == "compiles" and not compiled:
            return f"{name}: expected to compile:\n{out.stderr[:3000]}"
        if want != "compiles" and compiled:
            return f"{name}: expected a compile error, it compiled"
        if want == "refused" and REFUSAL not in out.stderr:
            return f"{name}: failed without naming the refusal:\n{out.stderr[:3000]}"
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failed = [f for f in pool.map(one, CASES) if f]
    for src in root.iterdir():
        src.unlink()
    root.rmdir()
    for f in failed:
        print(f)
    print(f"{len(CASES) - len(failed)} of {len(CASES)} cases as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The hostile table itself, on scratch objects: each peer shape that a scan
of the source text missed fails it (GIO sockets, libsoup, a spawned
`git ls-remote`, `socket(` without `::`) as libcurl's transfers do; a new call
fails a module already listed or marked none; a new client function fails
even where its module's line names the call, and so does a new module's
caller of the HTTP client's send; a line that covers nothing, a program not
built and rows that list no test fail; with its lines and rows it passes."""
import pathlib
import sys

from scratch import Outcomes, ScratchBuild

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE / "check_peer_calls.py"

# (module, source, the calls its line names)
CASES = [
    ("gio_socket", "extern \"C\" void* g_socket_client_connect_to_host(void*, const char*, unsigned short, void*, void**);\n"
     "void* f() { return g_socket_client_connect_to_host(nullptr, \"h\", 80, nullptr, nullptr); }\n",
     ["g_socket_client_connect_to_host"]),
    ("soup", "extern \"C\" void* soup_session_send(void*, void*, void*, void**);\n"
     "void* f() { return soup_session_send(nullptr, nullptr, nullptr, nullptr); }\n", ["soup_session_send"]),
    ("ls_remote", "#include <spawn.h>\nextern char** environ;\n"
     "int f() { pid_t p; char a0[] = \"git\", a1[] = \"ls-remote\", a2[] = \"https://example.com/r\";\n"
     "  char* argv[] = {a0, a1, a2, nullptr}; return posix_spawnp(&p, \"git\", nullptr, nullptr, argv, environ); }\n",
     ["posix_spawnp"]),
    ("socket_unqualified", "#include <sys/socket.h>\nint f() { return socket(AF_INET, SOCK_STREAM, 0); }\n", ["socket"]),
    ("curl", "extern \"C\" int curl_easy_perform(void*);\nint f() { return curl_easy_perform(nullptr); }\n",
     ["curl_easy_perform"]),
]
PROGRAM = "#!/bin/sh\necho 'Rows.'\ncase \"$2\" in *Missing*) ;; *) echo '  Hostile' ;; esac\n"



def main():
    b = ScratchBuild()
    outcomes = Outcomes(CHECK)
    run, expect, failed = outcomes.run, outcomes.expect, outcomes.failed

    try:
        table = b.root / "drivers.txt"
        allow = b.root / "peer_calls.allow"
        allow.write_text("")
        for module, source, _ in CASES:
            b.add(f"src/{module}/client.cpp", source)
        b.add("src/offline/pool.cpp", "struct Pool { int connect(); };\nint Pool::connect() { return 0; }\n"
              "extern \"C\" void* curl_url();\nint g() { curl_url(); return Pool().connect(); }\n")
        b.add("src/area/deep/inner.cpp", "#include <sys/socket.h>\nint h() { return ::socket(AF_UNIX, SOCK_STREAM, 0); }\n")
        (b.root / "src/area/CMakeLists.txt").touch()
        if errors := b.compile():
            print("\n".join(errors))
            return 1
        program = b.build / "tests" / "peers" / "peer_rows_test"
        program.parent.mkdir(parents=True)
        program.write_text(PROGRAM)
        program.chmod(0o755)

        # Each client alone fails the table, naming its module and call; the
        # project's own connect() and libcurl's URL parser reach no peer.
        table.write_text("")
        for module, _, calls in CASES:
            b.compile(only=[f"src/{module}/client.cpp"])
            for call in calls:
                expect("fail", f"add a line to drivers.txt: {module} {call} <program> <rows> <cases>",
                       run(b.build, table, allow), module)
        b.compile(only=["src/offline/pool.cpp"])
        expect("pass", "", run(b.build, table, allow), "a method named connect, a URL parsed")

        b.compile()
        lines = [f"{module} {','.join(calls)} peer_rows_test Rows.* huge endless silent drip" for module, _, calls in CASES]
        # Every driven module accounts for each case kind: a row, or the reason none can play it.
        lines += [f"{module} deep without - its answers nest nothing" for module, _, _ in CASES]
        # A module's deeper module is a module of its own.
        lines.append("area/deep socket none - a socket pair of its own")
        table.write_text("\n".join(lines) + "\n")
        rows = [f"src/{module}/client.cpp | f() | {call} | played by Rows.*" for module, _, calls in CASES for call in calls]
        rows.append("src/area/deep/inner.cpp | h() | socket | a socket pair of its own")
        allow.write_text("\n".join(rows) + "\n")
        expect("pass", "", run(b.build, table, allow), "every client driven")

        for extra, text in [
            ("curl socket peer_rows_test Rows.* endless", "covers no call any more, remove socket"),
            ("curl curl_easy_perform peer_rows_test Rows.Missing* huge", "has no test for the rows Rows.Missing*"),
            ("curl curl_easy_perform absent_test Rows.* huge", "the program absent_test is not built"),
            ("curl curl_easy_perform peer_rows_test Rows.* loud", 'no hostile case "loud"'),
            ("gone curl_easy_perform none - moved", "no module src/gone"),
            ("curl huge without - it keeps nothing", "a row of src/curl plays huge: remove the reason"),
            ("curl vast without - none", 'no case kind "vast"'),
            ("area/deep huge without - none", "src/area/deep has no driver whose case kinds it could account for"),
        ]:
            table.write_text("\n".join(lines + [extra]) + "\n")
            expect("fail", text, run(b.build, table, allow), extra)

        # A kind that no row of a module plays and no line explains fails; a fault line passes.
        without_deep = [l for l in lines if l != "soup deep without - its answers nest nothing"]
        table.write_text("\n".join(without_deep) + "\n")
        expect("fail", "src/soup plays no deep case: add a row that plays it", run(b.build, table, allow), "a kind missing")
        table.write_text("\n".join(without_deep + ["soup deep fault - the nested answer is still to write"]) + "\n")
        expect("pass", "", run(b.build, table, allow), "a kind marked fault")

        # A new call in a module already listed, and in one marked none, fails.
        (b.root / "src/curl/client.cpp").write_text(
            CASES[-1][1] + "extern \"C\" int curl_multi_perform(void*, int*);\nint g(void* m, int* n) { return curl_multi_perform(m, n); }\n")
        (b.root / "src/area/deep/inner.cpp").write_text(
            "#include <sys/socket.h>\nint h() { return ::socket(AF_UNIX, SOCK_STREAM, 0); }\n"
            "int c(int fd, const sockaddr* a) { return ::connect(fd, a, sizeof *a); }\n"
            "int h2() { return ::socket(AF_INET, SOCK_STREAM, 0); }\n")
        # The HTTP client's send, and a new module that sends through it.
        b.add("src/http_client/client.cpp", "#include <sys/socket.h>\nnamespace quorvy::http_request {\n"
              "struct Client { int send(int request); };\nint Client::send(int request) { return ::connect(request, nullptr, 0); }\n}\n")
        b.add("src/newmod/sender.cpp", "namespace quorvy::http_request { struct Client { int send(int request); }; }\n"
              "namespace quorvy::newmod { int push(quorvy::http_request::Client& c) { return c.send(1); } }\n")
        b.compile()
        table.write_text("\n".join(lines) + "\n")
        expect("fail", "src/curl reaches a peer with curl_multi_perform", run(b.build, table, allow), "listed module")
        expect("fail", "src/area/deep reaches a peer with connect", run(b.build, table, allow), "module marked none")
        expect("fail", "src/area/deep/inner.cpp | h2() reaches a peer with socket", run(b.build, table, allow),
               "a new client where the module's line says none")
        expect("fail", "src/newmod/sender.cpp | quorvy::newmod::push(quorvy::http_request::Client&) reaches a peer with "
               "quorvy::http_request::Client::send(int)",
               run(b.build, table, allow), "a new module sending through the HTTP client")
        rc, out = run(b.build, table, allow, "--suggest")
        want = ["area/deep connect <program> <rows> <cases>", "curl curl_multi_perform <program> <rows> <cases>"]
        if rc != 0 or out.split("\n")[:2] != want:
            failed.append(f"--suggest: got exit {rc}:\n{out}")
        table.write_text("\n".join(lines + want) + "\n")
        expect("fail", "still to write: area/deep connect <program>", run(b.build, table, allow), "placeholder")
    finally:
        b.remove()
    return outcomes.report()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The three tables on a scratch copy of a built src/ with shapes placed in
it: calls added in new functions of files whose calls of that kind already
have rows, imports of libraries' calls that take a name, write or reach a
peer, new callers of the helpers that do so on their callers' behalf, a new
client in a module whose peer line says none, a new module sending
through the HTTP client, and the shapes the tables missed before or caught
before, each in a file of an existing module and in a new module. Each
shape must fail the right table with the row it lacks; the tables on the
tree as it is pass (fs_calls_test, write_calls_test, driver_table_test).
The shapes of WRITTEN (roots, members without parameters, two sites of one
call) must fail again once the rows --suggest lists for them are written as
a hurried author would: each as passing its caller's argument on, or one
row for all of a call's sites.

Usage: check_tables_mutation.py [<build dir>]
"""
import concurrent.futures
import os
import pathlib
import subprocess
import sys

import imports
from scratch import ScratchCopy

HERE = pathlib.Path(__file__).resolve().parent
CHECKS = {"name": HERE / "check_fs_calls.py", "write": HERE / "check_write_calls.py",
          "peer": HERE / "check_peer_calls.py"}
NS = "namespace quorvy::probe {\n"
END = "}\n"
APP = "src/app_files/probe_{}.cpp"


def c_decl(decl, body):
    return f"extern \"C\" {decl};\n" + NS + body + END


# (name, file it is placed in, source, header or None, module, [(table, call[, its function if not the shape's])])
SHAPES = [
    ("thumbnail_ofstream", "src/team_drive/preview/thumbnail.cpp", "#include <fstream>\n" + NS +
     "void thumbnail_ofstream(const char* p) { std::ofstream o(p); o << 1; }\n" + END, None, False,
     [("name", "std::ofstream"), ("write", "std::ofstream")]),
    ("startup_ofstream", "src/sync/db/startup.cpp", "#include <fstream>\n" + NS +
     "void startup_ofstream(const char* p) { std::ofstream o(p); o << 1; }\n" + END, None, False,
     [("name", "std::ofstream"), ("write", "std::ofstream")]),
    ("settings_rename", "src/team_drive/host/settings.cpp", "#include <cstdio>\n" + NS +
     "int settings_rename(const char* a, const char* b) { return std::rename(a, b); }\n" + END, None, False,
     [("name", "rename"), ("write", "rename")]),
    ("download_inline", "src/app_files/download_stream.cpp", "#include \"app_files/probe_inline.hpp\"\n" + NS +
     "void download_inline(const char* p) { probe_open_and_write(p); }\n" + END,
     ("src/app_files/probe_inline.hpp", "#pragma once\n#include <fcntl.h>\n#include <unistd.h>\n"
      "inline void probe_open_and_write(const char* p) {\n"
      "    int fd = ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);\n"
      "    (void)!::write(fd, \"x\", 1);\n    ::close(fd);\n}\n"), False,
     [("name", "open"), ("write", "write")]),
    ("tools_openat2", "src/agent_code/files/tools.cpp", "#include <sys/syscall.h>\n#include <unistd.h>\n" + NS +
     "long tools_openat2(int d, const char* p) { return ::syscall(SYS_openat2, d, p, nullptr, 0); }\n" + END,
     None, False, [("name", "syscall(SYS_openat2)")]),
    # Libraries' calls that no list named before.
    ("archive_read", APP.format("archive_read"), c_decl("int archive_read_open_filename(void*, const char*, unsigned long)",
     "int archive_read(void* a, const char* p) { return archive_read_open_filename(a, p, 4096); }\n"), None, False,
     [("name", "archive_read_open_filename")]),
    ("xml_read", APP.format("xml_read"), c_decl("void* xmlReadFile(const char*, const char*, int)",
     "void* xml_read(const char* p) { return xmlReadFile(p, nullptr, 0); }\n"), None, False, [("name", "xmlReadFile")]),
    ("handle_at", APP.format("handle_at"), "#include <fcntl.h>\n" + NS +
     "int handle_at(const char* p, file_handle* h, int* m) { return ::name_to_handle_at(AT_FDCWD, p, h, m, 0); }\n" + END,
     None, False, [("name", "openat")]),
    ("fts_walk", APP.format("fts_walk"), "#include <fts.h>\n" + NS +
     "FTS* fts_walk(char* const* paths) { return ::fts_open(paths, FTS_PHYSICAL, nullptr); }\n" + END, None, False,
     [("name", "fts_open")]),
    ("exec_path", APP.format("exec_path"), "#include <unistd.h>\n" + NS +
     "int exec_path(const char* p, char* const* argv) { return ::execvp(p, argv); }\n" + END, None, False,
     [("name", "execvp"), ("peer", "execvp")]),
    ("dlsym_open", APP.format("dlsym_open"), "#include <dlfcn.h>\n" + NS +
     "int dlsym_open(const char* p) {\n    using Open = int (*)(const char*, int);\n"
     "    auto open = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, \"open\"));\n    return open(p, 0);\n}\n" + END,
     None, False, [("name", "dlsym(open)"), ("write", "dlsym(open)")]),
    ("file_sink", APP.format("file_sink"), "#include <mutex>\n#include <string>\n"
     "namespace spdlog::sinks { template <typename Mutex> class basic_file_sink {\n"
     "public:\n    explicit basic_file_sink(const std::string& filename, bool truncate);\n}; }\n" + NS +
     "void file_sink(const std::string& p) { spdlog::sinks::basic_file_sink<std::mutex> sink(p, false); }\n" + END,
     None, False, [("name", "spdlog::file_sink"), ("write", "spdlog::file_sink")]),
    ("png_read", APP.format("png_read"), c_decl("void* cairo_image_surface_create_from_png(const char*)",
     "void* png_read(const char* p) { return cairo_image_surface_create_from_png(p); }\n"), None, False,
     [("name", "cairo_image_surface_create_from_png")]),
    ("png_write", APP.format("png_write"), c_decl("int cairo_surface_write_to_png(void*, const char*)",
     "int png_write(void* s, const char* p) { return cairo_surface_write_to_png(s, p); }\n"), None, False,
     [("name", "cairo_surface_write_to_png"), ("write", "cairo_surface_write_to_png")]),
    ("fd_printf", APP.format("fd_printf"), "#include <cstdio>\n" + NS +
     "int fd_printf(int fd) { return ::dprintf(fd, \"%d\\n\", fd); }\n" + END, None, False, [("write", "dprintf")]),
    ("filebuf_fd", APP.format("filebuf_fd"), "#include <ext/stdio_filebuf.h>\n" + NS +
     "void filebuf_fd(int fd) { __gnu_cxx::stdio_filebuf<char> b(fd, std::ios::out); b.sputc('x'); }\n" + END,
     None, False, [("write", "__gnu_cxx::stdio_filebuf")]),
    ("gio_readwrite", APP.format("gio_readwrite"), c_decl("void* g_file_open_readwrite(void*, void*, void**)",
     "void* gio_readwrite(void* f) { return g_file_open_readwrite(f, nullptr, nullptr); }\n"), None, False,
     [("name", "g_file_open_readwrite"), ("write", "g_file_open_readwrite")]),
    ("gz_write", APP.format("gz_write"), c_decl("int gzwrite(void*, const void*, unsigned)",
     "int gz_write(void* f) { return gzwrite(f, \"x\", 1); }\n"), None, False, [("write", "gzwrite")]),
    ("mapped_write", APP.format("mapped_write"), "#include <sys/mman.h>\n" + NS +
     "int mapped_write(int fd) {\n    void* m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);\n"
     "    static_cast<char*>(m)[0] = 'x';\n    return ::msync(m, 4096, MS_SYNC);\n}\n" + END, None, False,
     [("write", "mmap"), ("write", "msync")]),
    ("make_folder", APP.format("make_folder"), "#include <sys/stat.h>\n" + NS +
     "int make_folder(const char* p) { return ::mkdir(p, 0700); }\n" + END, None, False, [("name", "mkdir")]),
    ("raw_connect", APP.format("raw_connect"), "#include <sys/syscall.h>\n#include <unistd.h>\n" + NS +
     "long raw_connect(int fd, const void* a, unsigned n) { return ::syscall(SYS_connect, fd, a, n); }\n" + END,
     None, False, [("peer", "syscall(SYS_connect)")]),
    ("bus_address", APP.format("bus_address"),
     c_decl("void* g_dbus_connection_new_for_address_sync(const char*, int, void*, void*, void**)",
            "void* bus_address(const char* a) { return g_dbus_connection_new_for_address_sync(a, 0, nullptr, nullptr, nullptr); }\n"),
     None, False, [("peer", "g_dbus_connection_new_for_address_sync")]),
    ("app_launch", APP.format("app_launch"), c_decl("int g_app_info_launch(void*, void*, void*, void**)",
     "int app_launch(void* app) { return g_app_info_launch(app, nullptr, nullptr, nullptr); }\n"), None, False,
     [("peer", "g_app_info_launch")]),
    # New callers of the helpers.
    ("reads_by_name", APP.format("reads_by_name"), "#include \"fs_guard/fs_guard.hpp\"\n" + NS +
     "bool reads_by_name(const std::filesystem::path& p) { return quorvy::fs_guard::read_regular_file(p).has_value(); }\n"
     "bool streams_by_name(const std::filesystem::path& p) { quorvy::fs_guard::RegularFileStream in(p); return in.is_open(); }\n"
     + END, None, False,
     [("name", "quorvy::fs_guard::read_regular_file"),
      ("name", "quorvy::fs_guard::RegularFileStream", "quorvy::probe::streams_by_name(")]),
    ("straight_write", APP.format("straight_write"), "#include \"app_files/file_io.hpp\"\n" + NS +
     "bool straight_write(const std::filesystem::path& p) { return quorvy::app_files::io::write_straight(p, \"x\").has_value(); }\n"
     + END, None, False,
     [("name", "quorvy::app_files::io::write_straight"), ("write", "quorvy::app_files::io::write_straight")]),
    ("tree_removal", "src/agent_skills/probe_tree_removal.cpp", "#include <filesystem>\n"
     "namespace quorvy::agent_code::worktree_remove { int remove_tree(const std::filesystem::path& folder); }\n" + NS +
     "int tree_removal(const std::filesystem::path& p) { return quorvy::agent_code::worktree_remove::remove_tree(p); }\n"
     + END, None, False, [("write", "quorvy::agent_code::worktree_remove::remove_tree")]),
    # A new client where the module's peer line says none, and a new module
    # whose sink keeps every chunk of what it is sent.
    ("spawn_ssh", APP.format("spawn_ssh"), "#include <spawn.h>\nextern char** environ;\n" + NS +
     "int spawn_ssh(char* const* argv) { pid_t p; return ::posix_spawnp(&p, \"ssh\", nullptr, nullptr, argv, environ); }\n"
     + END, None, False, [("peer", "posix_spawnp")]),
    ("http_sender", "src/probe_sender/sender.cpp", "#include \"http_client/client.hpp\"\n" + NS +
     "struct KeepAll : quorvy::http_request::ResponseSink {\n    std::string kept;\n};\n"
     "bool http_sender(quorvy::http_request::Client& c, quorvy::http_request::ResponseSink& sink) {\n"
     "    return c.send(quorvy::http_request::OutgoingRequest{}, sink, std::nullopt).has_value();\n}\n" + END,
     None, True, [("peer", "quorvy::http_request::Client::send")]),
]



def both(name, text, existing, wants, header=None, fn=None):
    """The shape in a file of an existing module and in a new module of its own."""
    new_rel = f"src/probe_{name}/probe.cpp"
    return [(name, existing, text, header, False, wants, fn), (name + "_new", new_rel, text, header, True, wants, fn)]


PATH = "#include <filesystem>\n"
# The shapes the tables missed before: (name, file, source, header, module, [(table, call)], function).
MORE = []
for _n, _decl, _call, _wants in [
        ("png_begin_read", "int png_image_begin_read_from_file(void*, const char*)",
         "png_image_begin_read_from_file(nullptr, \"/tmp/in.png\")", [("name", "png_image_begin_read_from_file")]),
        ("png_write_file", "int png_image_write_to_file(void*, const char*, int, const void*, int, const void*)",
         "png_image_write_to_file(nullptr, \"/tmp/out.png\", 0, nullptr, 0, nullptr)",
         [("name", "png_image_write_to_file"), ("write", "png_image_write_to_file")]),
        ("exif_from_file", "void* exif_data_new_from_file(const char*)", "(exif_data_new_from_file(\"/tmp/a.jpg\") != nullptr)",
         [("name", "exif_data_new_from_file")]),
        ("download_destination", "void webkit_download_set_destination(void*, const char*)",
         "(webkit_download_set_destination(nullptr, \"/tmp/d\"), 0)",
         [("name", "webkit_download_set_destination"), ("write", "webkit_download_set_destination")]),
        ("cookie_jar", "int curl_easy_setopt(void*, int, ...)", "curl_easy_setopt(nullptr, 10082, \"/tmp/jar\")",
         [("name", "curl_easy_setopt"), ("write", "curl_easy_setopt")]),
        ("archive_into_fd", "int archive_read_data_into_fd(void*, int)", "archive_read_data_into_fd(nullptr, 3)",
         [("write", "archive_read_data_into_fd")]),
        ("attach_database", "int sqlite3_exec(void*, const char*, void*, void*, char**)",
         "sqlite3_exec(nullptr, \"ATTACH DATABASE '/tmp/other.db' AS other\", nullptr, nullptr, nullptr)",
         [("name", "sqlite3_exec")])]:
    MORE += both(_n, f"extern \"C\" {_decl};\n" + NS + f"int {_n}() {{ return {_call}; }}\n" + END,
                 "src/app_files/probe_{}.cpp".format(_n), _wants)
MORE += both("clone_range", "#include <linux/fs.h>\n#include <sys/ioctl.h>\n" + NS +
             "int clone_range(int to, int from) { return ::ioctl(to, FICLONE, from); }\n" + END,
             "src/team_drive/local/probe_clone.cpp", [("write", "ioctl")])
MORE += both("unix_bind", "#include <sys/socket.h>\n#include <sys/un.h>\n#include <cstring>\n" + NS +
             "int unix_bind(int fd) {\n    sockaddr_un a{};\n    a.sun_family = AF_UNIX;\n"
             "    std::strcpy(a.sun_path, \"/tmp/probe.sock\");\n"
             "    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);\n}\n" + END,
             "src/accept_loop/probe_bind.cpp", [("name", "bind"), ("write", "bind"), ("peer", "bind")])
MORE += both("atomic_user_path", "#include \"common/atomic_write.hpp\"\n" + NS +
             "bool atomic_user_path() { return quorvy::common::write_atomic(\"/home/user/notes.txt\", \"x\").has_value(); }\n"
             + END, "src/app_files/probe_atomic.cpp",
             [("name", "quorvy::common::write_atomic("), ("write", "quorvy::common::write_atomic(")])
MORE += both("guard_canonical", "#include \"fs_guard/os.hpp\"\n" + NS +
             "bool guard_canonical() { return quorvy::fs_guard::os::canonical(\"/home/user/x\").has_value(); }\n" + END,
             "src/app_files/probe_canonical.cpp", [("name", "quorvy::fs_guard::os::canonical(")])
MORE += both("cut_in_place", "#include <fcntl.h>\n#include \"fs_guard/fs_guard.hpp\"\n#include \"common/pipe_write.hpp\"\n" + NS +
             "int cut_in_place() {\n    auto fd = quorvy::fs_guard::open_without_links(\"/home/user/x\", O_WRONLY | O_TRUNC);\n"
             "    if (!fd) return -1;\n"
             "    quorvy::common::write_to_pipe(*fd, \"x\", std::chrono::steady_clock::now());\n    return 0;\n}\n" + END,
             "src/app_files/probe_cut.cpp",
             [("name", "quorvy::fs_guard::open_without_links("), ("write", "quorvy::common::write_to_pipe(")])
MORE += both("send_one", "#include \"http_request/send.hpp\"\n" + NS +
             "bool send_one(quorvy::framework::AppHandle& app) {\n"
             "    return quorvy::http_request::send_request(app, quorvy::http_request::HttpRequest{}).has_value();\n}\n" + END,
             "src/app_files/probe_send.cpp", [("peer", "quorvy::http_request::send_request(")])
MORE += both("ws_open", "#include \"ws_client/ws_client.hpp\"\n" + NS +
             "bool ws_open() { return quorvy::ws_client::open(\"wss://example.invalid/\", {}, {}).has_value(); }\n" + END,
             "src/app_files/probe_ws.cpp", [("peer", "quorvy::ws_client::open(")])
MORE += both("tcp_connect", "#include \"ssh_exec/ssh_exec.hpp\"\n" + NS +
             "bool tcp_connect() { return quorvy::ssh_exec::connect_tcp(\"example.invalid\", 22, std::chrono::milliseconds(5)).has_value(); }\n"
             + END, "src/app_files/probe_tcp.cpp", [("peer", "quorvy::ssh_exec::connect_tcp(")])
MORE += both("truncating_open", "#include <fcntl.h>\n" + NS +
             "int truncating_open() { return ::open(\"/home/user/x\", O_WRONLY | O_TRUNC); }\n" + END,
             "src/app_files/probe_trunc.cpp", [("write", "open")])
MORE += both("overload", "#include <fcntl.h>\n#include <unistd.h>\n#include <expected>\n#include <string>\n"
             "namespace quorvy::common {\nstd::expected<void, std::string> flush_to_disk(const char* path, int mode) {\n"
             "    int fd = ::open(path, O_WRONLY | O_TRUNC, mode);\n    ::fsync(fd);\n    return {};\n}\n}\n",
             "src/common/atomic_write.cpp", [("write", "open"), ("write", "fsync")],
             fn="quorvy::common::flush_to_disk(char const*, int)")
# A second call of a kind in a function that has a row for one.
MORE += both("second_read", "#include \"app_files/file_io.hpp\"\n"
             "namespace quorvy::app_files::artifact_version {\nnamespace {\n"
             "int read_app_bundle(const std::filesystem::path& bundle) {\n"
             "    auto a = io::read_text(bundle / \"Contents\" / \"Info.plist\");\n"
             "    auto b = io::read_text(bundle / \"Contents\" / \"version.plist\");\n"
             "    return a.has_value() + b.has_value();\n}\n}\n"
             "int probe_keep_read(const std::filesystem::path& b) { return read_app_bundle(b); }\n}\n",
             "src/app_files/artifact_version.cpp", [("name", "quorvy::app_files::io::read_text(")],
             fn="quorvy::app_files::artifact_version::(anonymous namespace)::read_app_bundle(std::filesystem::path const&)")
MORE += both("lambda_stat", "#include <sys/stat.h>\nnamespace quorvy::framework::plugins {\nstruct CommandSet;\n"
             "void add_fs_commands(CommandSet&) {\n    struct stat st;\n"
             + "".join(f"    [&](const char* p) {{ return ::stat(p, &st); }}(\"/tmp/{i}\");\n" for i in range(8)) +
             "}\n}\n", "src/framework/plugins/fs_commands.cpp", [("name", "stat")],
             fn="quorvy::framework::plugins::add_fs_commands(quorvy::framework::plugins::CommandSet&)")
MORE += both("raw_connect_batch", "#include <sys/syscall.h>\n#include <unistd.h>\n#include <vector>\n"
             "namespace quorvy::agent_code::walk { struct Entry {}; }\n"
             "namespace quorvy::agent_code::tools {\nnamespace {\nstruct FileSearch {};\nstruct FileOutcome {};\n"
             "void search_batch(const FileSearch&, const std::vector<walk::Entry>&, std::vector<FileOutcome>&) {\n"
             "    ::syscall(SYS_connect, 3, nullptr, 0);\n}\n}\n"
             "void probe_keep_batch() { FileSearch s; std::vector<walk::Entry> e; std::vector<FileOutcome> o; search_batch(s, e, o); }\n}\n",
             "src/agent_code/files/tools.cpp", [("peer", "syscall(SYS_connect)")],
             fn="quorvy::agent_code::tools::(anonymous namespace)::search_batch(")
MORE += both("looked_up_connect", "#include <dlfcn.h>\nnamespace quorvy::framework::gtk {\nnamespace {\n"
             "void* indicator_library() { return ::dlsym(RTLD_DEFAULT, \"connect\"); }\n}\n"
             "void* probe_keep_indicator() { return indicator_library(); }\n}\n",
             "src/framework/gtk/gtk_tray.cpp", [("peer", "dlsym(connect)")],
             fn="quorvy::framework::gtk::(anonymous namespace)::indicator_library()")
# A template of the project instantiated in another file (extern template in its user's).
TEMPLATE = ("src/app_files/probe_template.hpp", "#pragma once\n#include <fcntl.h>\nnamespace quorvy::probe {\n"
            "template <class T> int write_by_name(const char* p) { return ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0600); }\n"
            "extern template int write_by_name<int>(const char*);\n}\n")
MORE += both("extern_user", "#include \"app_files/probe_template.hpp\"\n" + NS +
             "int extern_user() { return write_by_name<int>(\"/home/user/x\"); }\n" + END,
             "src/app_files/probe_extern_user.cpp",
             [("name", "quorvy::probe::write_by_name<int>("), ("write", "quorvy::probe::write_by_name<int>(")], TEMPLATE)
MORE.append(("extern_instance", "src/app_files/probe_extern_instance.cpp",
             "#include \"app_files/probe_template.hpp\"\ntemplate int quorvy::probe::write_by_name<int>(const char*);\n",
             TEMPLATE, False, [], None))
# Shapes an earlier round's tables caught that later changes must keep: a
# library's call on a name, a raw or flag-taking call, a call reached through
# a table, a vtable or a static initialiser, a second call beside a row for
# another, a program that reaches a peer, and a peer reached in two steps.
EXTERN = 'extern "C" {};\n'
for _n, _existing, _text, _wants in [
        ("magic_by_name", "src/team_drive/preview/thumbnail.cpp",
         EXTERN.format("int magic_load(void*, const char*)") + EXTERN.format("const char* magic_file(void*, const char*)") + NS +
         "const char* magic_by_name(void* m, const char* p) { magic_load(m, nullptr); return magic_file(m, p); }\n" + END,
         [("name", "magic_load"), ("name", "magic_file")]),
        ("expat_by_name", "src/app_files/artifact_version.cpp", "#include <cstdio>\n"
         + EXTERN.format("int XML_ParseBuffer(void*, int, int)") + EXTERN.format("void* XML_GetBuffer(void*, int)") + NS +
         "int expat_by_name(void* x, const char* p) {\n    std::FILE* f = std::fopen(p, \"r\");\n"
         "    int n = static_cast<int>(std::fread(XML_GetBuffer(x, 4096), 1, 4096, f));\n"
         "    std::fclose(f);\n    return XML_ParseBuffer(x, n, 1);\n}\n" + END,
         [("name", "fopen"), ("write", "fopen")]),
        ("fanotify_path", "src/file_watcher/recursive_watcher.cpp", "#include <fcntl.h>\n#include <sys/fanotify.h>\n" + NS +
         "int fanotify_path(int fd, const char* p) { return ::fanotify_mark(fd, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, p); }\n"
         + END, [("name", "fanotify_mark")]),
        ("gio_load_replace", "src/team_drive/host/settings.cpp",
         EXTERN.format("int g_file_load_contents(void*, void*, char**, unsigned long*, char**, void**)")
         + EXTERN.format("void* g_file_replace(void*, const char*, int, int, void*, void**)")
         + EXTERN.format("int g_file_replace_contents(void*, const char*, unsigned long, const char*, int, int, char**, void*, void**)")
         + NS + "int gio_load_replace(void* f, void* g) {\n    char* text = nullptr;\n    unsigned long n = 0;\n"
         "    g_file_load_contents(f, nullptr, &text, &n, nullptr, nullptr);\n    g_file_replace(g, nullptr, 0, 0, nullptr, nullptr);\n"
         "    return g_file_replace_contents(g, text, n, nullptr, 0, 0, nullptr, nullptr, nullptr);\n}\n" + END,
         [("name", "g_file_load_contents"), ("name", "g_file_replace"), ("write", "g_file_replace"),
          ("name", "g_file_replace_contents"), ("write", "g_file_replace_contents")]),
        ("watch_added", "src/palette_index/idle_mark.cpp", "#include <sys/inotify.h>\n" + NS +
         "int watch_added(int fd, const char* p) { return ::inotify_add_watch(fd, p, IN_MODIFY); }\n" + END,
         [("name", "inotify_add_watch")]),
        ("tree_moved", "src/agent_code/files/tools.cpp", "#include <fcntl.h>\n#include <linux/mount.h>\n"
         "#include <sys/syscall.h>\n#include <unistd.h>\n" + NS +
         "long tree_moved(const char* from, const char* to) {\n"
         "    long t = ::syscall(SYS_open_tree, AT_FDCWD, from, OPEN_TREE_CLONE);\n"
         "    return ::syscall(SYS_move_mount, t, \"\", AT_FDCWD, to, MOVE_MOUNT_F_EMPTY_PATH);\n}\n" + END,
         [("name", "syscall(SYS_open_tree)"), ("name", "syscall(SYS_move_mount)")]),
        ("linked_in", "src/app_files/download_stream.cpp", "#include <fcntl.h>\n#include <unistd.h>\n" + NS +
         "int linked_in(const char* p) { return ::linkat(AT_FDCWD, \"/proc/self/fd/3\", AT_FDCWD, p, AT_SYMLINK_FOLLOW); }\n"
         + END, [("name", "linkat"), ("write", "linkat")]),
        ("exchanged", "src/team_drive/host/place.cpp", "#include <cstdio>\n#include <fcntl.h>\n" + NS +
         "int exchanged(const char* a, const char* b) { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); }\n"
         + END, [("name", "renameat2"), ("write", "renameat2")]),
        ("reserved", "src/team_files/transfer/download.cpp", "#include <fcntl.h>\n" + NS +
         "int reserved(int fd, long n) { return ::fallocate(fd, 0, 0, n); }\n" + END, [("write", "fallocate")]),
        ("backed_up", "src/sync/db/connection.cpp", EXTERN.format("int sqlite3_backup_step(void*, int)") + NS +
         "int backed_up(void* b) { return sqlite3_backup_step(b, -1); }\n" + END, [("write", "sqlite3_backup_step")]),
        ("pointer_table", "src/agent_attachments/store.cpp", "#include <cstdio>\n#include <unistd.h>\n" + NS +
         "namespace {\nint (*const removers[])(const char*) = {::unlink, ::rmdir};\n}\n"
         "int pointer_table(int i, const char* p) { return removers[i](p); }\n" + END,
         [("name", "unlink"), ("write", "unlink"), ("name", "rmdir"), ("write", "rmdir")]),
        ("override_sink", "src/ftp/copy.cpp", "#include <fcntl.h>\n#include <memory>\n#include <unistd.h>\n" + NS +
         "struct Sink {\n    virtual ~Sink() = default;\n    virtual long put(const char* d, unsigned long n) = 0;\n};\n"
         "struct FileSink : Sink {\n    long put(const char* d, unsigned long n) override {\n"
         "        int fd = ::open(\"/home/user/x\", O_WRONLY | O_APPEND);\n        return ::write(fd, d, n);\n    }\n};\n"
         "std::unique_ptr<Sink> override_sink() { return std::make_unique<FileSink>(); }\n" + END,
         [("name", "open"), ("write", "open"), ("write", "write")]),
        ("pwrite_beside", "src/ftp/external.cpp", "#include <unistd.h>\n"
         "namespace quorvy::ftp::external {\nnamespace {\n"
         "bool write_all(int fd, const char* data, unsigned long n) { return ::pwrite(fd, data, n, 0) >= 0; }\n}\n"
         "bool probe_keep_write_all(int fd) { return write_all(fd, \"x\", 1); }\n}\n",
         [("write", "pwrite", "quorvy::ftp::external::(anonymous namespace)::write_all(int, char const*, unsigned long)")]),
        ("curl_by_shell", "src/app_files/updates.cpp", "#include <cstdio>\n" + NS +
         "bool curl_by_shell() { return ::popen(\"curl -s https://example.invalid/\", \"r\") != nullptr; }\n" + END,
         [("peer", "popen")]),
        ("split_resolve", "src/ssh_exec/connect.cpp", "#include <netdb.h>\n#include <sys/socket.h>\n" + NS +
         "addrinfo* split_resolve(const char* host) { addrinfo* r = nullptr; ::getaddrinfo(host, \"22\", nullptr, &r); return r; }\n"
         "int split_connect(const addrinfo* a) {\n    int fd = ::socket(a->ai_family, SOCK_STREAM, 0);\n"
         "    return ::connect(fd, a->ai_addr, a->ai_addrlen);\n}\n" + END,
         [("peer", "getaddrinfo"), ("peer", "socket", "quorvy::probe::split_connect("),
          ("peer", "connect", "quorvy::probe::split_connect(")]),
        ("multi_perform", "src/http_client/client.cpp", EXTERN.format("int curl_multi_perform(void*, int*)") + NS +
         "int multi_perform(void* m) { int running = 0; return curl_multi_perform(m, &running); }\n" + END,
         [("peer", "curl_multi_perform")])]:
    MORE += both(_n, _text, _existing, _wants)
# A static initialiser's calls are its file's, credited to the function that runs it.
MORE += both("static_open", "#include <fcntl.h>\n" + NS + "namespace {\n"
             "const int probe_fd = ::open(\"/home/user/x\", O_WRONLY | O_CREAT, 0600);\n}\n"
             "int static_open() { return probe_fd; }\n" + END, "src/lib/exit.cpp",
             [("name", "open"), ("write", "open")], fn="__static_initialization_and_destruction_0(")
# A source the build generates and compiles into the program.
MORE.append(("generated", "build/src/app_files/generated/probe_generated.cpp", "#include <fstream>\n" + NS +
             "void generated(const char* p) { std::ofstream o(\"/home/user/x\"); o << p; }\n" + END, None, False,
             [("name", "std::ofstream"), ("write", "std::ofstream")], None))

# Shapes the tables must still fail once the rows --suggest lists are written
# as a hurried author would: each (table, the function's text, what the
# failure says) of WRITTEN is looked for after the second run, in which each
# row --suggest lists for the shape's functions is written with the reason
# that passes its caller's argument on ("passes"), or once per call with a
# reason of its own however many sites it has ("once").
P = "quorvy::probe::"
WRITTEN = []


def written(name, text, existing, wants, after, mode="passes", header=None):
    """A shape of WRITTEN, in an existing module and in a new one: wants as
    MORE's (the first run), after [(table, the function's text, the failure's
    text)] (the second)."""
    for n, rel, t, h, m, w, _ in both(name, text, existing, wants, header):
        MORE.append((n, rel, t, h, m, w, P))
        WRITTEN.append((n, rel, after, mode))


ROOT = " is a root ("
# A command bound into a table by its address: the front end names its folder,
# which passes on through a helper to the call; no caller answers.
written("root_command", PATH + "namespace quorvy::probe {\nnamespace {\n"
        "int root_command_wipe(const std::filesystem::path& p) { std::error_code e; return int(std::filesystem::remove_all(p, e)); }\n"
        "int root_command_run(const char* folder) { return root_command_wipe(folder); }\n}\n"
        "using RootCommand = int (*)(const char*);\nextern const RootCommand root_command_table[] = {&root_command_run};\n" + END,
        "src/git_sync/commands.cpp", [("name", "std::filesystem::remove_all", P + "(anonymous namespace)::root_command_wipe(")],
        [("name", "root_command_run(", ROOT), ("write", "root_command_run(", ROOT)])
# A function nothing calls.
written("root_uncalled", "#include <unistd.h>\n" + NS + "namespace {\n"
        "int root_uncalled_helper(const char* p) { return ::unlink(p); }\n}\n"
        "int root_uncalled(const char* p) { return root_uncalled_helper(p); }\n" + END,
        "src/app_files/download_stream.cpp", [("write", "unlink", P + "(anonymous namespace)::root_uncalled_helper(")],
        [("write", "root_uncalled(", ROOT), ("name", "root_uncalled(", ROOT)])
# A virtual override, reached through its vtable.
written("root_virtual", "#include <memory>\n#include <unistd.h>\n" + NS +
        "struct RootVirtualSink {\n    virtual ~RootVirtualSink() = default;\n    virtual int drop(const char* p) = 0;\n};\n"
        "struct RootVirtualFile : RootVirtualSink {\n    int drop(const char* p) override;\n};\n"
        "int RootVirtualFile::drop(const char* p) { return ::unlink(p); }\n"
        "std::unique_ptr<RootVirtualSink> root_virtual() { return std::make_unique<RootVirtualFile>(); }\n" + END,
        "src/ftp/copy.cpp", [("write", "unlink", P + "RootVirtualFile::drop(")],
        [("write", "RootVirtualFile::drop(", ROOT)])
# A C callback handed to nftw, and a std::function's target.
written("root_callback", "#include <ftw.h>\n#include <unistd.h>\n#include <functional>\n" + NS + "namespace {\n"
        "int root_callback_visit(const char* p, const struct stat*, int, FTW*) { return ::unlink(p); }\n"
        "int root_callback_target(const char* p) { return ::rmdir(p); }\n}\n"
        "int root_callback(const char* folder) {\n    std::function<int(const char*)> f = &root_callback_target;\n"
        "    return ::nftw(folder, &root_callback_visit, 8, FTW_PHYS | FTW_DEPTH) + f(folder);\n}\n" + END,
        "src/agent_attachments/store.cpp", [("write", "unlink", P + "(anonymous namespace)::root_callback_visit("),
                                            ("write", "rmdir", P + "(anonymous namespace)::root_callback_target(")],
        [("write", "root_callback_visit(", ROOT), ("write", "root_callback_target(", ROOT)])
# Reads of a connection handed in (a descriptor, a TLS object, an SSH channel,
# an asio socket): a peer call each; the function that hands its own
# connection on answers in its turn, and one that nothing calls is a root.
written("read_handed", "#include <sys/socket.h>\nextern \"C\" int SSL_read(void*, void*, int);\n"
        "extern \"C\" long libssh2_channel_read_ex(void*, int, char*, unsigned long);\n" + NS +
        "long read_handed(int fd, void* ssl, void* channel) {\n    char b[64];\n"
        "    return ::recv(fd, b, sizeof b, 0) + SSL_read(ssl, b, sizeof b) + libssh2_channel_read_ex(channel, 0, b, sizeof b);\n}\n"
        "long read_handed_on(int fd) { return read_handed(fd, nullptr, nullptr); }\n" + END,
        "src/ftp/probe_read_handed.cpp",
        [("peer", "recv"), ("peer", "SSL_read"), ("peer", "libssh2_channel_read_ex"),
         ("peer", P + "read_handed(", P + "read_handed_on(")],
        [("peer", "read_handed_on(", ROOT)])
MORE += both("asio_read", "#include <boost/asio/ip/tcp.hpp>\n#include <boost/asio/read.hpp>\n" + NS +
             "std::size_t asio_read(boost::asio::ip::tcp::socket& s) {\n    char b[64];\n"
             "    return boost::asio::read(s, boost::asio::buffer(b));\n}\n" + END,
             "src/mock_server/probe_asio_read.cpp", [("peer", "recv")])
# Two calls through inline library code in one function: two sites, two rows.
written("two_sites", PATH + NS + "namespace {\n"
        "int two_sites_here(const std::filesystem::path& a) {\n"
        "    int n = 0;\n    for (auto& e : std::filesystem::directory_iterator(a)) n += e.is_regular_file();\n"
        "    for (auto& e : std::filesystem::directory_iterator(a / \"b\")) n += e.is_regular_file();\n"
        "    return n + std::filesystem::exists(a) + std::filesystem::exists(a / \"c\");\n}\n}\n"
        "int two_sites() { return two_sites_here(\"/home/user\"); }\n" + END,
        "src/process_metrics/process_metrics.cpp", [("name", "std::filesystem::directory_iterator", P + "(anonymous namespace)::two_sites_here(")],
        [("name", "two_sites_here(", " calls std::filesystem::directory_iterator "),
         ("name", "two_sites_here(", " calls std::filesystem::status ")], mode="once")
# A thread's body and a GLib callback, each handed on by its address.
written("root_thread", "#include <string>\n#include <thread>\n#include <unistd.h>\n" + NS + "namespace {\n"
        "void root_thread_body(std::string p) { ::unlink(p.c_str()); }\n}\n"
        "void root_thread(const char* p) { std::thread(&root_thread_body, std::string(p)).join(); }\n" + END,
        "src/team_drive/host/settings.cpp", [("write", "unlink", P + "(anonymous namespace)::root_thread_body(")],
        [("write", "root_thread_body(", ROOT)])
written("root_glib", "#include <unistd.h>\nextern \"C\" unsigned g_idle_add(int (*)(void*), void*);\n" + NS + "namespace {\n"
        "int root_glib_idle(void* p) { return ::unlink(static_cast<const char*>(p)); }\n}\n"
        "void root_glib(const char* p) { g_idle_add(&root_glib_idle, const_cast<char*>(p)); }\n" + END,
        "src/framework/gtk/gtk_tray.cpp", [("write", "unlink", P + "(anonymous namespace)::root_glib_idle(")],
        [("write", "root_glib_idle(", ROOT)])
# Members without a parameter of their own: the object's names came from whoever made it.
written("member_publish", "#include <cstdio>\n#include <string>\n#include <unistd.h>\n" + NS +
        "struct MemberPublish {\n    std::string from, to;\n    int publish();\n    ~MemberPublish();\n};\n"
        "int MemberPublish::publish() { return std::rename(from.c_str(), to.c_str()); }\n"
        "MemberPublish::~MemberPublish() { ::unlink(from.c_str()); }\n"
        "int member_publish(const char* a, const char* b) { MemberPublish m{a, b}; return m.publish(); }\n" + END,
        "src/sync/db/startup.cpp", [("write", "rename", P + "MemberPublish::publish("),
                                    ("write", "unlink", P + "MemberPublish::~MemberPublish(")],
        [("write", "MemberPublish::publish(", " passes its own parameter to "),
         ("write", "MemberPublish::~MemberPublish(", " passes its own parameter to ")])
# Two streams opened by name in one function: two sites, two rows.
written("two_streams", "#include <fstream>\n" + NS + "namespace {\n"
        "void two_streams_here(const char* a, const char* b) { std::ofstream x(a); std::ofstream y(b); x << 1; y << 2; }\n}\n"
        "void two_streams() { two_streams_here(\"/home/user/a\", \"/home/user/b\"); }\n" + END,
        "src/team_drive/preview/thumbnail.cpp", [("write", "std::ofstream", P + "(anonymous namespace)::two_streams_here(")],
        [("write", "two_streams_here(", " calls std::ofstream ")], mode="once")


# Families a pattern or a name-only kind hid: each of its members classified
# by what it does (an open by its flags or mode, SQL made at run time, the
# options that name a file or widen the protocols, a program by its name, a
# read of a connection handed in).
FAMILY = [
    ("wide_file_stream", "namespace std { template <typename C> class __basic_file {\npublic:\n"
     "    __basic_file<C>* open(const char* name, int mode, int prot = 0664);\n}; }\n" + NS +
     "int wide_file_stream(const char* p) { std::__basic_file<char16_t> f; return f.open(p, 16) != nullptr; }\n" + END,
     [("name", "std::__basic_file"), ("write", "std::__basic_file")]),
    ("fmt_output", "namespace fmt { inline namespace v10 {\nstruct cstring_view { const char* s; };\n"
     "class ostream { public: ~ostream(); };\nostream output_file(cstring_view path, int flags);\n} }\n" + NS +
     "void fmt_output(const char* p) { auto o = fmt::output_file({p}, 0); }\n" + END,
     [("name", "fmt::output_file"), ("write", "fmt::output_file")]),
    ("icu_file", "extern \"C\" void* u_fopen_74(const char*, const char*, const char*, const char*);\n" + NS +
     "void* icu_file(const char* p) { return u_fopen_74(p, \"w\", nullptr, nullptr); }\n" + END,
     [("name", "u_fopen"), ("write", "u_fopen")]),
    ("proto_tree", "#include <string>\nnamespace google::protobuf::compiler { class DiskSourceTree {\npublic:\n"
     "    DiskSourceTree();\n    void MapPath(const std::string& virtual_path, const std::string& disk_path);\n}; }\n" + NS +
     "void proto_tree(const std::string& p) { google::protobuf::compiler::DiskSourceTree t; t.MapPath(\"\", p); }\n" + END,
     [("name", "google::protobuf::compiler::DiskSourceTree")]),
    ("glib_trunc", "#include <fcntl.h>\nextern \"C\" int g_open(const char*, int, ...);\n"
     "extern \"C\" void* g_fopen(const char*, const char*);\nextern \"C\" int g_creat(const char*, int);\n" + NS +
     "int glib_trunc(const char* p) { return g_open(p, O_WRONLY | O_TRUNC, 0600) + (g_fopen(p, \"w\") != nullptr) + g_creat(p, 0600); }\n"
     + END, [("write", "g_open"), ("write", "g_fopen")]),
    ("handle_trunc", "#include <fcntl.h>\n" + NS +
     "int handle_trunc(int m, file_handle* h) { return ::open_by_handle_at(m, h, O_WRONLY | O_TRUNC); }\n" + END,
     [("write", "openat")]),
    ("openat2_trunc", "#include <fcntl.h>\n#include <linux/openat2.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n" + NS +
     "long openat2_trunc(int d, const char* p) {\n    open_how how{};\n    how.flags = O_WRONLY | O_TRUNC;\n"
     "    return ::syscall(SYS_openat2, d, p, &how, sizeof how);\n}\n" + END, [("write", "syscall(SYS_openat2)")]),
    ("connector_files", "extern \"C\" int mysql_optionsv(void*, int, const void*, ...);\n"
     "extern \"C\" void* PQconnectStartParams(const char* const*, const char* const*, int);\n" + NS +
     "int connector_files(void* m, const char* key, const char* const* k, const char* const* v) {\n"
     "    PQconnectStartParams(k, v, 0);\n    return mysql_optionsv(m, 25, key);\n}\n" + END,
     [("name", "mysql_optionsv"), ("name", "PQconnectStartParams")]),
    ("curl_widened", "extern \"C\" int curl_easy_setopt(void*, int, ...);\n" + NS +
     "int curl_widened(void* h) {\n    curl_easy_setopt(h, 10002, \"file:///home/user/.ssh/id_ed25519\");\n"
     "    return curl_easy_setopt(h, 10318, \"all\");\n}\n" + END, [("name", "curl_easy_setopt")]),
    ("fmt_print_file", "#include <cstdio>\nnamespace fmt { inline namespace v10 { void vprint(std::FILE* f, const char* text); } }\n" + NS +
     "void fmt_print_file(std::FILE* f) { fmt::vprint(f, \"x\"); }\n" + END, [("write", "fmt::print")]),
    ("proto_file_out", "namespace google::protobuf::io { class FileOutputStream {\npublic:\n"
     "    explicit FileOutputStream(int fd, int block_size = -1);\n}; }\n" + NS +
     "void proto_file_out(int fd) { google::protobuf::io::FileOutputStream out(fd); }\n" + END,
     [("write", "google::protobuf::io::FileOutputStream")]),
    ("icu_bundle", "extern \"C\" void* ures_open_74(const char*, const char*, int*);\n" + NS +
     "void* icu_bundle(const char* folder) { int e = 0; return ures_open_74(folder, \"en\", &e); }\n" + END,
     [("name", "ures_open_74")]),
    # A member of a family no line names yet fails until it is classified.
    ("family_member", "#include <string>\nnamespace fmt { inline namespace v10 { namespace detail { void probe_new_member(const char*); } } }\n"
     "namespace google::protobuf::io { class Printer { public: explicit Printer(void* out, char delimiter); }; }\n"
     "namespace std { template <typename C> class __basic_file { public: int probe_reopen(const char*); }; }\n"
     "extern \"C\" void* u_probe_new_74(const char*);\n" + NS +
     "void family_member(const char* p) {\n    fmt::detail::probe_new_member(p);\n"
     "    google::protobuf::io::Printer printer(nullptr, '$');\n    std::__basic_file<char> f;\n    f.probe_reopen(p);\n"
     "    u_probe_new_74(p);\n}\n" + END,
     [("name", "fmt::v10::detail::probe_new_member(char const*)"),
      ("name", "google::protobuf::io::Printer::Printer(void*, char)"),
      ("name", "std::__basic_file<char>::probe_reopen(char const*)"), ("name", "u_probe_new_74")]),
    ("runtime_sql", "#include <string>\nextern \"C\" int sqlite3_prepare_v2(void*, const char*, int, void**, const char**);\n" + NS +
     "int runtime_sql(void* db, const std::string& name) {\n    std::string sql = \"VACUUM INTO '\" + name + \"'\";\n"
     "    void* st = nullptr;\n    return sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);\n}\n" + END,
     [("name", "sqlite3_prepare"), ("write", "sqlite3_prepare")]),
    ("spawn_named", "#include <spawn.h>\nextern char** environ;\n" + NS +
     "int spawn_named(const char* prog, char* const* argv) { pid_t p; return ::posix_spawn(&p, prog, nullptr, nullptr, argv, environ); }\n"
     + END, [("name", "posix_spawn"), ("peer", "posix_spawn")]),
]
for _n, _text, _wants in FAMILY:
    MORE += both(_n, _text, f"src/app_files/probe_{_n}.cpp", _wants)
# SQL through the project's statement wrapper, directly and through inline
# code: made at run time, its caller answers for it; text the object holds
# (QUIET) needs no row.
_SQL = "#include <string>\n#include \"sync/db/connection.hpp\"\n#include \"vault_sync/sql.hpp\"\n" + NS
_PREPARE = "quorvy::sync::Statement::prepare("
MORE += both("wrapper_sql", _SQL + "bool wrapper_sql(sync::Connection& c, const std::string& name) {\n"
             "    return sync::Statement::prepare(c, \"VACUUM INTO '\" + name + \"'\").has_value();\n}\n" + END,
             "src/sync/db/probe_wrapper_sql.cpp", [("name", _PREPARE), ("write", _PREPARE)])
MORE += both("inline_sql", _SQL + "bool inline_sql(sync::Connection& c, const std::string& file) {\n"
             "    return vault_sync::sql::run(c, \"ATTACH DATABASE '\" + file + \"' AS probe\").has_value();\n}\n" + END,
             "src/vault_sync/probe_inline_sql.cpp", [("name", _PREPARE), ("write", _PREPARE)])
MORE += both("lambda_sql", _SQL + "template <class F> bool probe_apply(sync::Connection& c, F&& f) { return f(c); }\n"
             "bool lambda_sql(sync::Connection& conn, const std::string& file) {\n"
             "    return probe_apply(conn, [&](sync::Connection& c) {\n"
             "        return sync::Statement::prepare(c, \"ATTACH DATABASE '\" + file + \"' AS probe\").has_value();\n"
             "    });\n}\n" + END,
             "src/sync/db/probe_lambda_sql.cpp", [("name", _PREPARE), ("write", _PREPARE)])
QUIET = both("literal_sql", _SQL + "template <class F> bool probe_apply(sync::Connection& c, F&& f) { return f(c); }\n"
             "bool literal_sql(sync::Connection& c, long id) {\n"
             "    constexpr std::string_view kCount = \"SELECT COUNT(*) FROM outbox\";\n"
             "    return sync::Statement::prepare(c, \"DELETE FROM outbox WHERE seq = 0\").has_value() &&\n"
             "           sync::Statement::prepare(c, kCount).has_value() &&\n"
             "           vault_sync::sql::run(c, \"DELETE FROM outbox WHERE seq = ?1\", id).has_value() &&\n"
             "           probe_apply(c, [](sync::Connection& in) {\n"
             "               return sync::Statement::prepare(in, \"SELECT 1\").has_value();\n"
             "           });\n}\n" + END,
             "src/sync/db/probe_literal_sql.cpp", [])
MORE += QUIET
# A source linked into the program from outside src/ (the front end's).
MORE += both("linked_outside", "#include <fcntl.h>\n" + NS +
             "int linked_outside(const char* p) { return ::open(p, O_WRONLY | O_CREAT, 0600); }\n" + END,
             "frontend/probe_linked.cpp", [("name", "open"), ("write", "open")])


def expected(table, rel, fn, call):
    if table == "peer":
        return f"{rel} | {fn} reaches a peer with {call} "
    return f"add {rel} | {fn} | {call} |"


def caught_by(out, table, rel, fn, call):
    """Whether a table's output fails the function's call: a row it lacks, or an import no line classifies."""
    for line in out.splitlines():
        if not line.startswith(f"{rel} | {fn}"):
            continue
        if table == "peer" and f" reaches a peer with {call}" in line or table != "peer" and f" calls {call}" in line:
            return True
        if "does not classify" in line and f" imports {call}" in line:
            return True
    return False


LISTS = {"name": [HERE / "fs_calls.allow"], "write": [HERE / "write_calls.allow"],
         "peer": [HERE.parent / "hostile_peers" / "drivers.txt", HERE / "peer_calls.allow"]}


def second_run(copy, env, outputs):
    """The tables again, each list with the rows --suggest lists for the
    shapes of WRITTEN written as their mode says: (caught, missed)."""
    def suggest(item):
        table, program = item
        out = subprocess.run([sys.executable, str(program), str(copy.build), *map(str, LISTS[table]), "--suggest"],
                             capture_output=True, text=True, env=env)
        return table, out.stdout

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CHECKS)) as pool:
        suggested = dict(pool.map(suggest, CHECKS.items()))
    modes = {rel: mode for _, rel, _, mode in WRITTEN}
    lists = {}
    for table, text in suggested.items():
        rows, once = [], set()
        for line in text.splitlines():
            parts = line.split(" | ")
            if line.startswith("#") or len(parts) != 4 or parts[0] not in modes or not parts[1].startswith(P):
                continue
            if modes[parts[0]] == "once":
                if tuple(parts[:3]) in once:
                    continue
                once.add(tuple(parts[:3]))
                rows.append(" | ".join(parts[:3] + ["the probe's own call, on a name it made"]))
            else:
                rows.append(" | ".join(parts[:3] + [imports.PASSES]))
        listed = LISTS[table][-1]
        target = copy.root / "lists" / listed.name
        target.parent.mkdir(exist_ok=True)
        target.write_text(listed.read_text().rstrip("\n") + "\n" + "\n".join(rows) + "\n")
        lists[table] = LISTS[table][:-1] + [target]

    def check(item):
        table, program = item
        out = subprocess.run([sys.executable, str(program), str(copy.build), *map(str, lists[table])],
                             capture_output=True, text=True, env=env)
        return table, out.stdout + out.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CHECKS)) as pool:
        again = dict(pool.map(check, CHECKS.items()))
    caught, missed = 0, []
    for name, rel, after, _ in WRITTEN:
        lacking = [(t, fn, text) for t, fn, text in after
                   if not any(f"{rel} | " in line and fn in line and text in line.split(fn, 1)[-1]
                              for line in again[t].splitlines())]
        if lacking:
            missed.append(f"{name} ({rel}): with its rows written, no failure for {lacking}")
        else:
            caught += 1
    return caught, missed


def main(argv):
    build = pathlib.Path(argv[0]) if argv else imports.default_build()
    try:
        # The build's own reading (shared with the tables beside this test)
        # keeps what each object holds, which the copy then reads again.
        imports.read_calls(build)
        copy = ScratchCopy(build)
    except imports.BuildError as e:
        print(e)
        return 1
    try:
        for name, rel, text, header, module, _ in SHAPES:
            copy.place(name, rel, text, header, module)
        for name, rel, text, header, module, _, _ in MORE:
            copy.place(name, rel, text, header, module)
        if errors := copy.compile():
            print("\n".join(errors))
            return 1
        outputs = {}
        # What the build's own checks read from its objects, which the copy links.
        env = dict(os.environ)
        kept = pathlib.Path(build) / "tests" / "layout" / "objects"
        kept.mkdir(parents=True, exist_ok=True)
        env["QUORVY_TABLES_CACHE"] = str(kept)
        os.environ["QUORVY_TABLES_CACHE"] = str(kept)
        # The copy read once here; the three tables then read what this kept, side by side.
        imports.read_calls(copy.build)

        def check(item):
            table, program = item
            out = subprocess.run([sys.executable, str(program), str(copy.build)], capture_output=True, text=True, env=env)
            return table, (out.returncode, out.stdout + out.stderr)

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(CHECKS)) as pool:
            outputs.update(pool.map(check, CHECKS.items()))

        def unfailed(wants, rel, fn):
            """The (table, call) a shape's function (or a want's own) makes that its table does not fail."""
            return [(t, c) for t, c, *own in wants
                    if outputs[t][0] == 0 or not caught_by(outputs[t][1], t, rel, own[0] if own else fn, c)]

        caught, missed = 0, []
        for name, rel, _, _, _, wants in SHAPES:
            lacking = unfailed(wants, rel, f"quorvy::probe::{name}(")
            if lacking:
                missed.append(f"{name} ({rel}): no failure for {lacking}")
            else:
                caught += 1
        more_caught, more_missed = 0, []
        placed = [s for s in MORE if s[5]]
        for name, rel, _, _, _, wants, fn in placed:
            lacking = unfailed(wants, rel, fn or f"quorvy::probe::{name.removesuffix('_new')}(")
            if lacking:
                more_missed.append(f"{name} ({rel}): no failure for {lacking}")
            else:
                more_caught += 1
        print(f"caught {caught} of {len(SHAPES)} shapes")
        print(f"caught {more_caught} of {len(placed)} placements in an existing module and a new one")
        written_caught, written_missed = second_run(copy, env, outputs)
        print(f"caught {written_caught} of {len(WRITTEN)} placements once the rows --suggest lists are written")
        for m in missed + more_missed + written_missed:
            print(m)
        # An import of a shape that is meant to be classified nowhere (a library's new member) fails as it should.
        meant = {w[1] for s in MORE for w in s[5]}
        unclassified = [line for _, out in outputs.values() for line in out.splitlines() if "does not classify" in line
                        and not any(f" imports {c}," in line for c in meant)]
        for line in unclassified:
            print(f"a shape's import is classified nowhere: {line}")
        # SQL the object holds, given to the statement wrapper directly or through inline code: no table asks.
        asked = [line for name, rel, *_ in QUIET for _, out in outputs.values() for line in out.splitlines()
                 if line.startswith(f"{rel} | quorvy::probe::{name.removesuffix('_new')}(")]
        print(f"{len(QUIET) - len({line.split(' | ')[0] for line in asked})} of {len(QUIET)} placements of the "
              f"object's own SQL text asked no row")
        for line in asked:
            print(f"asked a row for SQL the object holds: {line}")
        return 1 if missed or more_missed or written_missed or unclassified or asked else 0
    finally:
        if os.environ.get("QUORVY_KEEP_COPY"):
            print(f"kept {copy.root}")
        else:
            copy.remove()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

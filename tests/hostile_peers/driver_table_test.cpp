// The hostile table takes its surfaces from the code. Every module of src/
// (a folder with a CMakeLists.txt; its sources are the files beneath it that
// no deeper module owns) that speaks to a peer must have a driver in
// drivers.txt: a test program and the rows of it that run the hostile cases
// against that module. A module speaks to a peer when its target links, or
// its sources include, a client library (libpq, the MariaDB connector,
// libssh2, gRPC, libgit2, libcurl: for libcurl, where it also calls a transfer
// function, since its URL parser reaches no peer), Beast or asio sockets, or
// when it opens raw sockets. Each driver's program must be built and list at
// least one test for its rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Compares a hand-kept table of modules and test programs with what a regex scan of the source
// tree finds. The table is parsed into driver entries, the scan yields modules with the reasons
// they were flagged, and the difference between the two becomes failure messages. The first test
// then asks each named program which tests it lists for its filter. Complaints gather in one
// vector that is reported at the end, so a single run shows them together. The second test feeds
// an invented tree through the same scan to prove what it flags and what it leaves alone.
const std::set<std::string> kCases = {"huge", "endless", "silent", "drip", "never-reading", "malformed", "deep"};

// A file that cannot be opened reads as empty text, not as an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One table line. `rows` is passed on as a gtest filter; for a "none" or "fault" entry it should
// be "-", and `cases` stays empty.
struct Driver {
    std::string module, program, rows;
    std::set<std::string> cases;
    int line = 0;
};

// Complaints are appended to `problems` and parsing goes on. A table that cannot be opened gives
// no drivers, so each flagged module then shows up as undriven.
std::vector<Driver> read_drivers(const fs::path& file, std::vector<std::string>& problems) {
    std::vector<Driver> out;
    std::ifstream in(file);
    std::string line;
    // Comments and blank lines are counted too, so `n` is the line number an editor shows.
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line.starts_with('#')) continue;
        std::istringstream words(line);
        Driver d;
        d.line = n;
        // A missing word leaves its field empty, which the checks below rely on to catch short
        // lines.
        words >> d.module >> d.program >> d.rows;
        // "<module> none - <why>": a module the scan flags that reaches no peer
        // itself. "<module> fault - <why>": a client known to have no driver
        // yet, printed as a fault to mend; the list only shrinks.
        if (d.program == "none" || d.program == "fault") {
            std::string why;
            // Takes the rest of the line with its leading space, which is why the message printed
            // below has none after its colon.
            std::getline(words, why);
            if (d.rows != "-" || why.find_first_not_of(' ') == std::string::npos)
                problems.push_back("drivers.txt:" + std::to_string(n) + ": a module without a driver needs \"" +
                                   d.program + " - <why>\"");
            if (d.program == "fault") std::printf("fault: %s has no hostile driver yet:%s\n", d.module.c_str(), why.c_str());
            // Kept even when the reason is missing, so the module is not reported a second time as
            // undriven.
            out.push_back(std::move(d));
            continue;
        }
        for (std::string c; words >> c;) d.cases.insert(c);
        if (d.rows.empty() || d.cases.empty()) {
            problems.push_back("drivers.txt:" + std::to_string(n) + ": a line needs a module, a program, rows and cases");
            continue;
        }
        // An unknown case is reported, but the driver is still kept and its program still checked.
        for (const auto& c : d.cases)
            if (!kCases.contains(c)) problems.push_back("drivers.txt:" + std::to_string(n) + ": no hostile case \"" + c + "\"");
        out.push_back(std::move(d));
    }
    return out;
}

// The packages each pkg-config variable of the build names.
std::map<std::string, std::string> pkg_variables(const std::vector<fs::path>& cmake_files) {
    // Group 1 is the variable, group 2 the rest up to the bracket: `pkg_check_modules(LIBPQ
    // REQUIRED IMPORTED_TARGET libpq)` stores " REQUIRED IMPORTED_TARGET libpq" under "LIBPQ".
    static const std::regex call(R"(pkg_check_modules\s*\(\s*(\w+)([^)]*)\))");
    std::map<std::string, std::string> out;
    for (const auto& f : cmake_files) {
        // Must be a named local: the regex iterators point into it.
        const std::string text = read_file(f);
        // Appends, so a variable set in several files keeps the packages of each.
        for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) out[(*m)[1]] += (*m)[2].str();
    }
    return out;
}

// A module matches when `package` or `include` is found and, where `calls` is set, that is found
// in its sources as well.
struct Library {
    std::string name;
    std::regex package;  // in a pkg_check_modules call
    std::regex include;  // in a source
    std::optional<std::regex> calls;  // needed beside the link or include, where the library also has offline uses
};

const std::vector<Library>& libraries() {
    static const std::vector<Library> libs = [] {
        std::vector<Library> l;
        l.push_back({"libpq", std::regex(R"(\blibpq\b)"), std::regex(R"(#\s*include\s*[<"]libpq-fe\.h)"), {}});
        l.push_back({"the MariaDB connector", std::regex(R"(\blibmariadb\b|\bmysqlclient\b)"),
                     std::regex(R"(#\s*include\s*[<"](mysql\.h|mariadb/))"), {}});
        l.push_back({"libssh2", std::regex(R"(\blibssh2\b)"), std::regex(R"(#\s*include\s*[<"]libssh2)"), {}});
        // No \b closes the first alternative, because a boundary after "+" would need a word
        // character next.
        l.push_back({"gRPC", std::regex(R"(\bgrpc\+\+|\bgrpc\b)"), std::regex(R"(#\s*include\s*[<"](grpcpp/|grpc/))"), {}});
        l.push_back({"libgit2", std::regex(R"(\blibgit2\b)"), std::regex(R"(#\s*include\s*[<"]git2)"), {}});
        l.push_back({"libcurl", std::regex(R"(\blibcurl\b)"), std::regex(R"(#\s*include\s*[<"]curl/)"),
                     std::regex(R"(\bcurl_(easy_perform|multi_perform|multi_socket_action|easy_send|easy_recv|ws_send|ws_recv)\s*\()")});
        return l;
    }();
    return libs;
}

// `why` is a joined list such as "libcurl, asio sockets", used in messages only.
struct PeerModule {
    std::string name;  // its folder beneath src/
    std::string why;
};

// The modules of a source tree that speak to a peer, with what shows it.
std::vector<PeerModule> peer_modules(const fs::path& src, const std::vector<fs::path>& extra_cmake) {
    std::vector<fs::path> cmake_files = extra_cmake;
    std::set<fs::path> module_dirs;
    for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.path().filename() == "CMakeLists.txt") {
            cmake_files.push_back(e.path());
            // The build file directly in src/ may define variables but does not make src/ itself a
            // module.
            if (e.path().parent_path() != src) module_dirs.insert(e.path().parent_path());
        }
    // Gathered from all the build files before any module is judged, since a module can link a
    // variable that another file defines.
    const auto vars = pkg_variables(cmake_files);
    static const std::regex linked(R"(PkgConfig::(\w+))");
    static const std::regex beast(R"(#\s*include\s*[<"]boost/beast)");
    static const std::regex asio_socket(R"(\bip::tcp\b|\bip::udp\b|\blocal::stream_protocol\b|boost/asio/ip/tcp\.hpp)");
    // The first form wants a global-scope call: "return ::socket(" matches because a space stands
    // before the colons, while "Pool::connect(" does not because a letter does. The second form
    // takes an unqualified socket( whose first argument starts with AF_ or PF_.
    static const std::regex raw_socket(R"((^|[^A-Za-z0-9_>.])::(socket|connect)\s*\(|\bsocket\s*\(\s*(AF|PF)_)");

    std::vector<PeerModule> out;
    for (const auto& dir : module_dirs) {
        // The module's own sources: beneath its folder, short of deeper modules.
        std::string sources;
        // An explicit iterator, because skipping a subfolder needs a call on the iterator itself.
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && it->path() != dir && fs::exists(it->path() / "CMakeLists.txt")) {
                // Takes effect at the next increment. Without it, the sources of area/new_socket
                // would also count for area, and both would be flagged.
                it.disable_recursion_pending();
                continue;
            }
            const auto ext = it->path().extension();
            // The newline added after each file keeps the end of one from joining the start of the
            // next into a false match.
            if (it->is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".c" || ext == ".cc"))
                sources += read_file(it->path()) + "\n";
        }
        const std::string cmake = read_file(dir / "CMakeLists.txt");
        std::set<std::string> linked_packages;
        // Translates a link such as PkgConfig::CURL into the package text stored for CURL; names
        // without a known variable are passed over.
        for (std::sregex_iterator m(cmake.begin(), cmake.end(), linked), end; m != end; ++m)
            if (auto v = vars.find((*m)[1]); v != vars.end()) linked_packages.insert(v->second);
        std::vector<std::string> why;
        for (const auto& lib : libraries()) {
            bool links = false;
            for (const auto& p : linked_packages) links = links || std::regex_search(p, lib.package);
            const bool includes = std::regex_search(sources, lib.include);
            // Either sign is enough: a module may link a library without including its header
            // directly, or include it and get the link from elsewhere.
            if (!links && !includes) continue;
            if (lib.calls && !std::regex_search(sources, *lib.calls)) continue;
            why.push_back(lib.name);
        }
        if (std::regex_search(sources, beast)) why.push_back("Beast");
        if (std::regex_search(sources, asio_socket)) why.push_back("asio sockets");
        if (std::regex_search(sources, raw_socket)) why.push_back("raw sockets");
        if (why.empty()) continue;
        std::string joined;
        for (const auto& w : why) joined += (joined.empty() ? "" : ", ") + w;
        // This relative path, such as "area/new_socket", has to equal the first word of the table
        // line.
        out.push_back({fs::relative(dir, src).string(), joined});
    }
    return out;
}

// Modules with no line in the table.
std::vector<std::string> undriven(const std::vector<PeerModule>& modules, const std::vector<Driver>& drivers) {
    std::set<std::string> driven;
    // Entries marked "none" or "fault" count here too, so such a line is enough to satisfy this
    // check.
    for (const auto& d : drivers) driven.insert(d.module);
    std::vector<std::string> out;
    for (const auto& m : modules)
        if (!driven.contains(m.name))
            out.push_back(m.name + " speaks to a peer (" + m.why +
                          ") and has no hostile driver: add its line to tests/hostile_peers/drivers.txt");
    return out;
}

// The environment variable wins over the compile-time value, even when it is set to an empty
// string.
fs::path source_dir() {
    const char* s = std::getenv("QUORVY_SOURCE_DIR");
    return s ? fs::path(s) : fs::path(QUORVY_SOURCE_DIR);
}
fs::path binary_dir() {
    const char* b = std::getenv("QUORVY_BINARY_DIR");
    return b ? fs::path(b) : fs::path(QUORVY_BINARY_DIR);
}

// The build files outside src/ that may define package variables. Only the top level of cmake/ is
// read, and a missing cmake/ folder throws.
std::vector<fs::path> build_cmake_files() {
    std::vector<fs::path> files{source_dir() / "CMakeLists.txt"};
    for (const auto& e : fs::directory_iterator(source_dir() / "cmake"))
        if (e.path().extension() == ".cmake") files.push_back(e.path());
    return files;
}

// Returns the first match in directory order. The early existence check matters because the
// iterator would throw on a missing folder.
std::optional<fs::path> find_program(const std::string& name) {
    const fs::path tests = binary_dir() / "tests";
    if (!fs::exists(tests)) return std::nullopt;
    // Folders usually carry the execute bit as well, so the regular-file test below is needed
    // beside the permission test.
    for (const auto& e : fs::recursive_directory_iterator(tests, fs::directory_options::skip_permission_denied))
        if (e.path().filename() == name && e.is_regular_file() &&
            (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
            return e.path();
    return std::nullopt;
}

// The tests the program lists for the filter.
std::expected<int, std::string> listed_tests(const fs::path& program, const std::string& filter) {
    // The quotes keep the shell from expanding a "*" in the filter or splitting a path at spaces.
    // Error output is merged in so that a failure message can quote it.
    const std::string cmd = "'" + program.string() + "' --gtest_list_tests '--gtest_filter=" + filter + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::unexpected(std::string("cannot run it"));
    std::string text;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) text.append(buf.data(), n);
    // This is a wait status, not an exit code, so it has to be unpacked; death by a signal counts
    // as failure too.
    const int status = ::pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("it failed: " + text.substr(0, 300));
    // gtest prints suite names flush left and indents each test by two spaces, so a suite line
    // followed by two indented lines counts as 2. A filter that matches nothing gives 0, which the
    // caller reports separately.
    int tests = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("  ")) ++tests;
    return tests;
}

TEST(HostileDriverTable, EveryModuleThatSpeaksToAPeerHasADriver) {
    std::vector<std::string> problems;
    const auto drivers = read_drivers(source_dir() / "tests/hostile_peers/drivers.txt", problems);
    const auto modules = peer_modules(source_dir() / "src", build_cmake_files());
    // Guards against a scan that finds nothing: with no modules there would be nothing undriven,
    // and the check would pass without proving anything.
    EXPECT_GT(modules.size(), 10u) << "the scan finds the program's clients";
    for (const auto& m : modules) std::printf("peer module %-24s %s\n", m.name.c_str(), m.why.c_str());
    for (auto& u : undriven(modules, drivers)) problems.push_back(std::move(u));
    for (const auto& d : drivers) {
        const std::string where = "drivers.txt:" + std::to_string(d.line) + " (" + d.module + "): ";
        // Comes before the "none" and "fault" skip, so those lines must name an existing folder as
        // well and go stale visibly when a module is moved or removed.
        if (!fs::is_directory(source_dir() / "src" / d.module)) {
            problems.push_back(where + "no module src/" + d.module);
            continue;
        }
        if (d.program == "none" || d.program == "fault") continue;
        const auto program = find_program(d.program);
        if (!program) {
            problems.push_back(where + "the program " + d.program + " is not built");
            continue;
        }
        auto listed = listed_tests(*program, d.rows);
        if (!listed)
            problems.push_back(where + d.program + " cannot list its tests: " + listed.error());
        else if (*listed == 0)
            problems.push_back(where + d.program + " has no test for the rows " + d.rows);
    }
    // ADD_FAILURE does not end the test, so each problem gets its own failure.
    for (const auto& p : problems) ADD_FAILURE() << p;
}

// A new client module fails the table by itself, whichever way it speaks.
TEST(HostileDriverTable, ANewClientModuleWithoutADriverFailsTheTable) {
    // The process id keeps parallel runs apart, and the extra src level leaves room beside the
    // scanned tree for the package definitions.
    const fs::path src = fs::temp_directory_path() / ("driver-table-" + std::to_string(::getpid())) / "src";
    fs::create_directories(src);
    // Each row becomes one module folder. The two negative rows probe the limits of the scan:
    // url_only links and includes libcurl but makes no transfer, and offline defines a member
    // named connect.
    const struct {
        std::string module, cmake, source;
        bool speaks;
    } cases[] = {
        {"new_curl", "quorvy_module(new_curl SOURCES a.cpp PRIVATE_DEPS PkgConfig::CURL)",
         "#include <curl/curl.h>\nvoid f(CURL* c) { curl_easy_perform(c); }\n", true},
        {"url_only", "quorvy_module(url_only SOURCES a.cpp PRIVATE_DEPS PkgConfig::CURL)",
         "#include <curl/curl.h>\nvoid f() { curl_url(); }\n", false},
        {"new_pq", "quorvy_module(new_pq SOURCES a.cpp PRIVATE_DEPS PkgConfig::LIBPQ)", "void f() {}\n", true},
        {"area/new_socket", "quorvy_module(new_socket SOURCES a.cpp)",
         "#include <sys/socket.h>\nint f() { return ::socket(AF_INET, SOCK_STREAM, 0); }\n", true},
        {"new_beast", "quorvy_module(new_beast SOURCES a.cpp)", "#include <boost/beast/http.hpp>\n", true},
        {"offline", "quorvy_module(offline SOURCES a.cpp)", "int Pool::connect() { return 0; }\n", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(src / c.module);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the scan reads it.
        std::ofstream(src / c.module / "CMakeLists.txt") << c.cmake << "\n";
        std::ofstream(src / c.module / "a.cpp") << c.source;
    }
    // Makes area a module that encloses another. It must stay unflagged, since the socket call
    // belongs to the deeper one.
    std::ofstream(src / "area" / "CMakeLists.txt") << "add_subdirectory(new_socket)\n";
    const fs::path deps = src.parent_path() / "deps.cmake";
    std::ofstream(deps) << "pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)\n"
                           "pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)\n";

    std::vector<std::string> problems;
    // The real table is used on purpose: the invented names must not appear in it, or the count
    // below falls short.
    const auto drivers = read_drivers(source_dir() / "tests/hostile_peers/drivers.txt", problems);
    const auto modules = peer_modules(src, {deps});
    std::set<std::string> found;
    for (const auto& m : modules) found.insert(m.name);
    for (const auto& c : cases) EXPECT_EQ(found.contains(c.module), c.speaks) << c.module;
    // The four are new_curl, new_pq, area/new_socket and new_beast; a fifth would mean that area
    // or a negative row was flagged.
    EXPECT_EQ(undriven(modules, drivers).size(), 4u);
    fs::remove_all(src.parent_path());
}

}  // namespace

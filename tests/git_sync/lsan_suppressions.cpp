// libgit2 1.5 leaks inside itself: the pcre2 match data of every config key
// that a remote lookup matches against a pattern without a hit, and the known
// hosts its SSH transport loads on connect. The fast unwinder stops inside
// those libraries, so they are named by module.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpcre2-8.so\n"
           "leak:libssh2_knownhost_init\n"
           "leak:libgit2.so\n";
}

// The hostile rows count resident memory, and freed blocks in ASan's
// quarantine with it: a small quarantine keeps that count near the program's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

#pragma once
// A file with a second link, so that every writer writes it over in place
// (its old text kept first): "<dir>/f/notes.txt" and "<dir>/twin.txt",
// holding the old text, beside an empty folder of kept copies "<dir>/kept";
// and a writer of it played by a child of the test's own program.
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/child_limits.hpp"
#include "support/self_child.hpp"

namespace quorvy::testing {

struct LinkedFile {
    std::filesystem::path dir, file, twin, kept;
    explicit LinkedFile(const std::string& old) {
        char tmpl[] = "/tmp/quorvy-linked-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = tmpl;
        file = dir / "f" / "notes.txt";
        twin = dir / "twin.txt";
        kept = dir / "kept";
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::create_directories(kept);
        std::ofstream(file, std::ios::binary) << old;
        std::filesystem::create_hard_link(file, twin);
    }
    LinkedFile(const LinkedFile&) = delete;
    LinkedFile& operator=(const LinkedFile&) = delete;
    ~LinkedFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The child that the variable `child` names, given "<file>|<kept>" (and
    // "|<how>" when how is given); true when it ended well.
    bool run_child(const char* child, const std::string& how = "") const {
        const pid_t pid = spawn_self(child, file.string() + "|" + kept.string() + (how.empty() ? "" : "|" + how));
        const auto status = pid > 0 ? wait_within(pid, std::chrono::seconds(60)) : std::nullopt;
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
};

}  // namespace quorvy::testing

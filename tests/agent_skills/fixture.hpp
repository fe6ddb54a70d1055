/*
 * Each test gets a new folder under /tmp before it starts, and TearDown deletes it with all that
 * the test put there. Files are written and read in binary mode, so the text comes back byte for
 * byte. A missing file reads as an empty string.
 */
#pragma once
// A throwaway folder for the skill tests, with helpers to write and read files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvy::agent_skills::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string skill_text(const std::string& name, const std::string& description, const std::string& body = "Do it.") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body + "\n";
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvy-skills-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // With an error code, a failed cleanup does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

}  // namespace quorvy::agent_skills::test

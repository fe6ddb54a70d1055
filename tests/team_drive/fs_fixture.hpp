/*
 * Gives each parameterised test a fresh mkdtemp folder under the directory named by its parameter,
 * and deletes that folder afterwards. SetUp stores the folder in root_ and the path helpers join
 * onto it, so they are of use only between SetUp and TearDown. A suite derives from the fixture
 * and is instantiated through the macro, which runs it once under /tmp and once under /dev/shm.
 */
#pragma once
// A temporary drive folder on a chosen file system (ext4 under /tmp, tmpfs
// under /dev/shm), with small helpers to lay out files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvy::team_drive::testing {

namespace fs = std::filesystem;

class FsSuite : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string tmpl = GetParam() + "/quorvy-drive-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so root_ must be taken from tmpl after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << GetParam();
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have taken permissions away; without the owner bits the walk and remove_all
        // could not enter those folders.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    const fs::path& root() const { return root_; }
    fs::path at(const std::string& rel) const { return root_ / rel; }

    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories(at(rel).parent_path());
        std::ofstream(at(rel), std::ios::binary | std::ios::trunc) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(at(rel), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Sets the modification time to whole seconds plus milliseconds.
    void set_mtime(const std::string& rel, std::int64_t ms) const {
        // 1500 ms becomes 1 s and 500'000'000 ns, for access and modification time alike.
        struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

private:
    fs::path root_;
};

inline std::string fs_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "/tmp" ? "ext4" : "tmpfs";
}

#define QUORVY_ON_EXT4_AND_TMPFS(Suite) \
    INSTANTIATE_TEST_SUITE_P(FileSystems, Suite, ::testing::Values(std::string("/tmp"), std::string("/dev/shm")), \
                             ::quorvy::team_drive::testing::fs_name)

}  // namespace quorvy::team_drive::testing

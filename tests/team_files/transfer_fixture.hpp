#pragma once
// One stand-in team storage for a test suite, reset before each test, with
// team "team-1" whose members are alice (token "tok-alice") and bob.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "standins/team_storage/standin.hpp"
#include "team_files/stream_support.hpp"
#include "team_files/transfer/download.hpp"
#include "team_files/transfer/upload.hpp"

namespace quorvy::testing {

namespace tr = team_files::transfer;
using Json = common::json::Json;

inline void write_file(const fs::path& p, const Bytes& data) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Retries without the real waits, so that six attempts take milliseconds.
inline tr::Control fast_control() {
    tr::Control c;
    c.backoff.base = std::chrono::milliseconds(1);
    c.backoff.cap = std::chrono::milliseconds(2);
    return c;
}

template <bool Tls = false>
class StandInSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { storage_ = std::make_unique<TeamStorageStandIn>(Tls); }
    static void TearDownTestSuite() { storage_.reset(); }

    void SetUp() override {
        storage_->reset();
        storage_->token("tok-alice", "alice");
        storage_->token("tok-bob", "bob");
        storage_->team("team-1", {"alice", "bob"});
        char tmpl[] = "/tmp/quorvy-team-files-test-XXXXXX";
        work_ = ::mkdtemp(tmpl);
        auto api = tr::api::Api::create(storage_->session(), "team-1");
        ASSERT_TRUE(api) << api.error().message();
        api_ = std::make_unique<tr::api::Api>(*api);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    const TeamStorageStandIn& storage() const { return *storage_; }
    const tr::api::Api& api() const { return *api_; }
    fs::path work(const std::string& name) const { return work_ / name; }

    // Uploads bytes as a new file at the top level.
    tr::upload::UploadResult upload_bytes(const Bytes& data, const std::string& name,
                                          const tr::Control& control = fast_control()) {
        write_file(work(name), data);
        auto r = tr::upload::upload_file(api(), work(name), tr::wire::NewFile{std::nullopt, name}, control);
        EXPECT_TRUE(r) << (r ? "" : r.error().code() + ": " + r.error().message());
        return r ? *r : tr::upload::UploadResult{};
    }

    // Uploads a file of the work folder as it stands.
    tr::upload::UploadResult upload_bytes_from(const fs::path& source, const std::string& name,
                                               const tr::Control& control = fast_control()) {
        auto r = tr::upload::upload_file(api(), source, tr::wire::NewFile{std::nullopt, name}, control);
        EXPECT_TRUE(r) << (r ? "" : r.error().code() + ": " + r.error().message());
        return r ? *r : tr::upload::UploadResult{};
    }

    // The files of the work folder whose names end in the temporary suffix.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(work_))
            if (e.path().filename().string().ends_with(std::string(tr::download::kTempSuffix)))
                out.push_back(e.path().filename().string());
        return out;
    }

    static inline std::unique_ptr<TeamStorageStandIn> storage_;
    fs::path work_;
    std::unique_ptr<tr::api::Api> api_;
};

}  // namespace quorvy::testing

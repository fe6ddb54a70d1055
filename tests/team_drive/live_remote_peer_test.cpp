// The live remote against the stand-in team storage: one client per bearer
// token, and nothing sent while signed out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "team_drive/remote/live_remote.hpp"
#include "team_files/transfer_fixture.hpp"

namespace quorvy::team_drive {
namespace {

using quorvy::testing::StandInSuite;
namespace tr = team_files::transfer;

// A file opened for an upload, which takes a descriptor.
struct Opened {
    int fd;
    explicit Opened(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    // A failed open leaves -1, which must not be passed to close.
    ~Opened() {
        if (fd >= 0) ::close(fd);
    }
};
using remote::TransferError;

class LiveRemoteTest : public StandInSuite<false> {
protected:
    // Declared before the remote, whose callback reads it. The callback looks at the member afresh
    // on each call, so a test signs out or switches user by changing this field.
    std::optional<tr::api::Session> session = storage().session();
    live_remote::LiveRemote live{[this]() -> std::expected<tr::api::Session, std::string> {
                                     if (!session) return std::unexpected(std::string("not_signed_in: sign in to use team files"));
                                     return *session;
                                 },
                                 "team-1"};
};

TEST_F(LiveRemoteTest, OneClientPerToken) {
    auto first = live.http();
    ASSERT_TRUE(first);
    EXPECT_EQ(*live.http(), *first);
    EXPECT_TRUE(live.changes(0));

    // A new base address with the same token keeps the client.
    session->base_url = "http://127.0.0.1:1";
    EXPECT_EQ(*live.http(), *first);
    EXPECT_TRUE(live.changes(0)) << "still the first client's address";

    session = storage().session("tok-bob");
    auto second = live.http();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(*live.http(), *second);
    // No changes call has been made since the switch, so the last one recorded still bears the
    // first token. The folder request below is the first to go out with the new one.
    EXPECT_EQ(storage().requests("changes").back()["headers"]["Authorization"], "Bearer tok-alice");
    ASSERT_TRUE(live.create_folder(std::nullopt, "ByBob"));
    EXPECT_EQ(storage().requests("folders").back()["headers"]["Authorization"], "Bearer tok-bob");
}

TEST_F(LiveRemoteTest, SignedOutEveryCallFailsAndSendsNothing) {
    session.reset();
    // Drops whatever was recorded earlier, so that an empty journal at the end speaks for these
    // calls alone.
    storage().clear_journal();
    const auto control = quorvy::testing::fast_control();
    std::vector<std::optional<TransferError>> errors;
    // The calls return different result types; this keeps just the error. A call that succeeded is
    // stored as an empty optional and then fails the ASSERT in the loop.
    auto keep = [&](const auto& r) { errors.push_back(r ? std::nullopt : std::optional<TransferError>(r.error())); };
    keep(live.changes(0));
    keep(live.download("v1", work("x"), control));
    quorvy::testing::write_file(work("x"), quorvy::testing::Bytes{1, 2, 3});
    // The temporary lives until the end of the full expression, so the descriptor stays open for
    // the whole upload call and is closed right after it.
    keep(live.upload(Opened(work("x")).fd, tr::wire::NewFile{std::nullopt, "x"}, control));
    keep(live.store_copy("u1", "x", std::nullopt, control));
    keep(live.create_folder(std::nullopt, "x"));
    keep(live.move_node("n1", std::nullopt, std::string("x")));
    keep(live.trash("n1"));
    for (const auto& e : errors) {
        ASSERT_TRUE(e);
        // The 401 is made on this side, since no request goes out. The code is the part of the
        // callback's text before the colon.
        EXPECT_EQ(e->status, 401);
        EXPECT_EQ(e->code(), "not_signed_in");
    }
    EXPECT_TRUE(storage().journal().empty());
}

TEST_F(LiveRemoteTest, AClientThatCannotBeBuiltIsTheError) {
    // The session is good, so what gets refused is the team id with its dot. The failure shows up
    // at the first call, not when the object is made.
    live_remote::LiveRemote bad([this] { return std::expected<tr::api::Session, std::string>(*session); }, "bad.team");
    auto r = bad.changes(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "protocol");
    EXPECT_EQ(r.error().text, "malformed id");
}

}  // namespace
}  // namespace quorvy::team_drive

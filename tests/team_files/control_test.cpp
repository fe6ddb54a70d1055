// Transfer errors, backoff, retries and the bandwidth bucket.
#include <gtest/gtest.h>

#include <thread>

#include "team_files/transfer/control.hpp"

namespace quorvy::testing {
namespace {

namespace tr = team_files::transfer;
using tr::TransferError;
using Kind = TransferError::Kind;
using namespace std::chrono_literals;

TEST(TransferError, CodesMessagesAndRetryClass) {
    struct Case {
        TransferError e;
        std::string code;
        std::string message;
        bool transient;
    };
    const std::vector<Case> cases = {
        {TransferError::api(500, "boom"), "boom", "team storage refused (500 boom)", true},
        {TransferError::api(503, "storage_unconfigured"), "storage_unconfigured",
         "team storage refused (503 storage_unconfigured)", false},
        {TransferError::api(429, "rate_limited"), "rate_limited", "team storage refused (429 rate_limited)", true},
        {TransferError::api(429, "slow_down"), "slow_down", "team storage refused (429 slow_down)", false},
        {TransferError::api(400, "http_400"), "http_400", "team storage refused (400 http_400)", false},
        {TransferError::of(Kind::NotFound), "not_found", "this file or folder is not available to you", false},
        {TransferError::conflict("v2", std::nullopt), "conflict", "someone saved a newer version first", false},
        {TransferError::of(Kind::UploadLost), "upload_lost", "the upload was lost by storage; start it again", false},
        {TransferError::outcome_unknown("u1"), "complete_outcome_unknown", "the upload may have finished; refresh to see",
         false},
        {TransferError::storage(503), "storage_503", "file storage answered 503", true},
        {TransferError::storage(408), "storage_408", "file storage answered 408", true},
        {TransferError::storage(429), "storage_429", "file storage answered 429", true},
        {TransferError::storage(404), "storage_404", "file storage answered 404", false},
        {TransferError::network("reset"), "network", "team storage unreachable: reset", true},
        {TransferError::io("disk full"), "io", "file error: disk full", false},
        {TransferError::of(Kind::Cancelled), "cancelled", "transfer cancelled", false},
        {TransferError::of(Kind::SourceChanged), "source_changed", "the file changed while it was uploading", false},
        {TransferError::of(Kind::KeyReused), "key_reused", "the server reused a file key; upload refused", false},
        {TransferError::protocol("malformed id"), "protocol", "unexpected answer from team storage: malformed id", false},
        {TransferError::from_crypto(team_files::crypto::CryptoError::of(team_files::crypto::CryptoError::Kind::Truncated)),
         "integrity", "team file is truncated", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.code(), c.code);
        EXPECT_EQ(c.e.message(), c.message);
        EXPECT_EQ(c.e.is_transient(), c.transient) << c.code;
    }
}

TEST(TransferError, WrappedErrorsComeBackOutOfIo) {
    auto io = tr::error::wrap_io(TransferError::of(Kind::Cancelled));
    EXPECT_EQ(TransferError::from_io(io).code(), "cancelled");
    auto crypto = team_files::crypto::CryptoError::from_io(io);
    EXPECT_EQ(TransferError::from_crypto(crypto).code(), "cancelled");
    EXPECT_EQ(TransferError::from_io(team_files::crypto::IoError::other("x")).message(), "file error: x");
    EXPECT_EQ(tr::error::from_http_error("Failed to connect to http://h/x port 1", "http://h/x").text,
              "Failed to connect to  port 1");
}

TEST(Backoff, DoublesFromBaseUpToTheCapWithJitter) {
    tr::control::Backoff b;
    const std::vector<double> centre = {0.5, 1, 2, 4, 8, 16, 30, 30};
    for (std::uint32_t n = 1; n <= centre.size(); ++n)
        for (int i = 0; i < 20; ++i) {
            const double d = std::chrono::duration<double>(b.delay(n)).count();
            EXPECT_GE(d, centre[n - 1] * 0.75) << n;
            EXPECT_LT(d, centre[n - 1] * 1.25) << n;
        }
    tr::control::Backoff huge{std::chrono::hours(1'000'000), std::chrono::nanoseconds::max(), 6};
    EXPECT_GT(huge.delay(40), std::chrono::hours(1'000'000));  // saturates, no overflow
}

tr::Control fast_control() {
    tr::Control c;
    c.backoff.base = 1ms;
    c.backoff.cap = 2ms;
    return c;
}

TEST(ControlRetry, CallsUntilSuccessOrAPermanentErrorOrTheLastAttempt) {
    auto c = fast_control();
    int calls = 0;
    auto r = c.retry([&]() -> std::expected<int, TransferError> {
        ++calls;
        return std::unexpected(TransferError::network("down"));
    });
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(r.error().code(), "network");

    for (auto e : {TransferError::storage(404), TransferError::api(400, "x"), TransferError::api(429, "other"),
                   TransferError::api(503, "storage_unconfigured")}) {
        calls = 0;
        auto p = c.retry([&]() -> std::expected<int, TransferError> {
            ++calls;
            return std::unexpected(e);
        });
        EXPECT_EQ(calls, 1) << e.code();
    }
    for (auto e : {TransferError::api(500, "x"), TransferError::storage(408), TransferError::storage(429)}) {
        calls = 0;
        auto p = c.retry([&](std::uint32_t attempt) -> std::expected<int, TransferError> {
            ++calls;
            if (attempt < 3) return std::unexpected(e);
            return 7;
        });
        EXPECT_EQ(calls, 3) << e.code();
        EXPECT_EQ(*p, 7);
    }
}

TEST(ControlRetry, CancelStopsBeforeTheCallAndDuringTheWait) {
    tr::Control c;
    c.cancel->store(true);
    int calls = 0;
    auto r = c.retry([&]() -> std::expected<int, TransferError> { return ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.error().code(), "cancelled");
    EXPECT_EQ(c.throttle(10).error().code(), "cancelled");

    tr::Control slow;  // the first wait is about 0.5 s
    const auto t0 = std::chrono::steady_clock::now();
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        slow.cancel->store(true);
    });
    auto w = slow.retry([&]() -> std::expected<int, TransferError> { return std::unexpected(TransferError::network("x")); });
    EXPECT_EQ(w.error().code(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(Throttle, TokenBucketDebitsBeforeTheBytesMove) {
    tr::control::Throttle t;
    EXPECT_EQ(t.debit(1'000'000), 0ns);  // rate 0: no limit, nothing touched
    EXPECT_EQ(t.tokens(), 0.0);

    tr::control::Throttle u;
    t.set_rate(1000);
    u.set_rate(1000);
    std::this_thread::sleep_for(1100ms);  // idle: the buckets fill to one second
    EXPECT_EQ(t.debit(1000), 0ns);
    const auto next = std::chrono::duration<double>(t.debit(1000)).count();
    EXPECT_NEAR(next, 1.0, 0.05);
    EXPECT_NEAR(std::chrono::duration<double>(u.debit(2000)).count(), 1.0, 0.05);  // runs R into debt
}

}  // namespace
}  // namespace quorvy::testing

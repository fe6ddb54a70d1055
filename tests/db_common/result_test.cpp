// The result record and the cell rules every engine shares.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "db_common/race.hpp"
#include "db_common/result.hpp"

namespace {

using namespace quorvy::db_common;
using namespace std::chrono_literals;

// Pins the JSON forms that database values take and the way a query is raced against a stop
// request or a timeout. The cell tests feed values on either side of each rule's boundary and
// compare the exact output. The race test hands cancel::run works that answer at once, or
// blocking_work, which waits for the interrupt callback it registers.
TEST(Cells, SafeIntegersFloatsAndBytes) {
    // 9007199254740991 is 2^53 - 1, the end of the range in which a double keeps integers
    // distinct. One step further, in either direction, the cell becomes a string so that no digit
    // is lost.
    EXPECT_EQ(json_i64(9007199254740991), Json(9007199254740991));
    EXPECT_EQ(json_i64(9007199254740992), Json("9007199254740992"));
    EXPECT_EQ(json_i64(-9007199254740991), Json(-9007199254740991));
    EXPECT_EQ(json_i64(-9007199254740992), Json("-9007199254740992"));
    EXPECT_EQ(json_u64(18446744073709551615ull), Json("18446744073709551615"));
    // Widening 0.1f to double keeps the float's exact value, hence the long decimal.
    EXPECT_EQ(json_f32(0.1f).dump(), "0.10000000149011612");
    // JSON has no NaN or infinity, so these become null.
    EXPECT_TRUE(json_f64(std::nan("")).is_null());
    EXPECT_TRUE(json_f64(-INFINITY).is_null());
    EXPECT_EQ(json_bytes("hello").dump(), R"({"__type":"bytes","len":5,"b64":"aGVsbG8="})");
    EXPECT_EQ(json_bytes("").dump(), R"({"__type":"bytes","len":0,"b64":""})");

    // Tab, carriage return and line feed are control characters that still count as text.
    EXPECT_EQ(text_or_bytes("a\tb\r\n"), Json("a\tb\r\n"));
    EXPECT_EQ(text_or_bytes(""), Json(""));
    // The explicit length 3 keeps the NUL, at which a plain literal would be cut.
    EXPECT_TRUE(text_or_bytes(std::string("a\0b", 3)).is_object());
    EXPECT_TRUE(text_or_bytes("\xc2\x85").is_object());  // U+0085 is a control character
    EXPECT_TRUE(text_or_bytes("\xff").is_object());
}

TEST(Cells, TaggedBytesReadBack) {
    struct Case {
        Json value;
        std::optional<std::string> bytes;
    };
    // The first case claims a len of 99 for five bytes and still reads back, so the content comes
    // from b64. The others lack the padding, change the tag's case, drop the tag, give a number
    // for b64, or are no object.
    const Case cases[] = {
        {{{"__type", "bytes"}, {"len", 99}, {"b64", "aGVsbG8="}}, "hello"},
        {{{"__type", "bytes"}, {"b64", "aGVsbG8"}}, std::nullopt},
        {{{"__type", "Bytes"}, {"b64", "aGVsbG8="}}, std::nullopt},
        {{{"b64", "aGVsbG8="}}, std::nullopt},
        {{{"__type", "bytes"}, {"b64", 5}}, std::nullopt},
        {Json::array({"bytes"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(bytes_from_tag(c.value), c.bytes);
    }
}

TEST(Cells, CalendarForms) {
    EXPECT_EQ(date_form(2024, 5, 1), "2024-05-01");
    EXPECT_EQ(date_form(10000, 1, 1), "+10000-01-01");
    EXPECT_EQ(date_form(-44, 3, 15), "-0044-03-15");
    EXPECT_EQ(time_form(13, 45, 0, 0), "13:45:00");
    // The fraction has three, six or nine digits, the shortest group that holds the nanoseconds
    // exactly: 500,000,000 gives .500 and 1 gives .000000001.
    EXPECT_EQ(time_form(13, 45, 0, 500'000'000), "13:45:00.500");
    EXPECT_EQ(time_form(0, 0, 1, 123'456'000), "00:00:01.123456");
    EXPECT_EQ(time_form(0, 0, 1, 1), "00:00:01.000000001");
    const std::int64_t may1 = 1714557600LL * 1'000'000;  // 2024-05-01 10:00 UTC
    EXPECT_EQ(instant_from_micros(may1), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(instant_from_micros(may1 + 250'000), "2024-05-01T10:00:00.250+00:00");
    EXPECT_EQ(datetime_from_micros(may1 + 123'456), "2024-05-01 10:00:00.123456");
    // One microsecond before the epoch must round down to second -1 with 999999 microseconds;
    // truncating toward zero would give second 0 and a negative fraction.
    EXPECT_EQ(datetime_from_micros(-1), "1969-12-31 23:59:59.999999");
}

TEST(Result, KeysInOrder) {
    EXPECT_EQ(to_json(DbQueryResult{}).dump(),
              R"({"columns":[],"rows":[],"affectedRows":0,"lastInsertId":null,"truncated":false})");
    DbQueryResult r{{"a"}, {Json::array({1})}, 3, 7, true};
    EXPECT_EQ(to_json(std::move(r)).dump(), R"({"columns":["a"],"rows":[[1]],"affectedRows":3,"lastInsertId":7,"truncated":true})");
}

// A work that blocks until abandoned, as a driver call blocks until interrupted.
std::expected<int, std::string> blocking_work(cancel::Abandon& abandon) {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    // The flag is set under the mutex and tested by the wait's predicate, so an interrupt arriving
    // before the wait begins is not lost.
    cancel::InterruptScope scope(abandon, [&] {
        std::lock_guard lock(m);
        woken = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    // The 10-second cap ends the test even if no interrupt comes.
    cv.wait_for(lock, 10s, [&] { return woken; });
    return std::unexpected(std::string("interrupted"));
}

TEST(Race, WorkStopAndTimeout) {
    auto done = cancel::run<int>("ext", std::string("r1"), 0, [](cancel::Abandon&) -> std::expected<int, std::string> {
        return 42;
    });
    EXPECT_EQ(done, 42);
    // Once run has returned, its request id can no longer be stopped.
    EXPECT_FALSE(cancel::request_stop("ext", "r1"));

    auto failed = cancel::run<int>("ext", std::nullopt, std::nullopt, [](cancel::Abandon&) -> std::expected<int, std::string> {
        return std::unexpected(std::string("Not connected"));
    });
    EXPECT_EQ(failed.error(), "Not connected");

    const auto start = std::chrono::steady_clock::now();
    auto timed = cancel::run<int>("ext", std::nullopt, 1, blocking_work);
    EXPECT_EQ(timed.error(),
              "Stopped waiting after 1 ms. The server may still be running this query \u2014 raise or clear the "
              "timeout in Settings if it needs longer.");
    // Staying under 5 seconds shows that run did not sit out the work's 10-second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    auto stopper = std::async(std::launch::async, [] {
        // request_stop answers false until the run below has registered "r2", so it is retried for
        // about two seconds.
        for (int i = 0; i < 200 && !cancel::request_stop("ext", "r2"); ++i) std::this_thread::sleep_for(10ms);
    });
    auto stopped = cancel::run<int>("ext", std::string("r2"), std::nullopt, blocking_work);
    stopper.get();
    // The caller sees the stop message, not the work's own "interrupted".
    EXPECT_EQ(stopped.error(), cancel::kStoppedMessage);
    EXPECT_FALSE(cancel::request_stop("ext", "r2"));
}

}  // namespace

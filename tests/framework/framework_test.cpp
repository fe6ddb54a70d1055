/*
 * Exercises the framework's parts one at a time: typed state, the poisoning lock, the task
 * runtime, one-time answers, asset lookup, origin checks and the decoding of channel calls. Each
 * test builds its own objects, so no state passes between them and their order does not matter.
 * The runtime tests meet their tasks through promises, and the waits they check have time limits,
 * so a task that never runs shows up as a failed expectation.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "framework/channel_call.hpp"
#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"

namespace fw = quorvy::framework;

namespace {

struct Plain {
    int n = 0;
};
// Never registered, so its lookup has to give null.
struct Other {};

TEST(StateRegistry, LooksUpByExactTypeAndKeepsTheFirstValue) {
    fw::StateRegistry reg;
    auto shared = fw::make_shared_state<Plain>();
    EXPECT_TRUE(reg.manage(shared));
    // Plain and Shared<Plain> count as two types, so this succeeds after the line above. The next
    // call repeats Plain and is refused, which leaves 7 in place.
    EXPECT_TRUE(reg.manage(Plain{7}));
    EXPECT_FALSE(reg.manage(Plain{8})) << "a type is registered once";

    ASSERT_NE(reg.try_get<fw::Shared<Plain>>(), nullptr);
    EXPECT_EQ(reg.try_get<fw::Shared<Plain>>()->get(), shared.get()) << "the shared handle, not a copy";
    ASSERT_NE(reg.try_get<Plain>(), nullptr);
    EXPECT_EQ(reg.try_get<Plain>()->n, 7);
    EXPECT_EQ(reg.try_get<Other>(), nullptr);
    EXPECT_EQ(reg.try_get<std::shared_ptr<Plain>>(), nullptr) << "no lookup by a related type";
}

TEST(Guarded, APoisonedLockAnswersAnError) {
    quorvy::common::Guarded<int> g(1);
    try {
        auto l = g.lock();
        ASSERT_TRUE(l);
        **l = 2;
        // Leaves the block while l still holds the lock; its release during unwinding is what
        // poisons g.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The name passed in becomes the start of the error text.
    auto again = g.lock("vault state");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "vault state lock poisoned");
    // Poisoning does not undo the write made before the throw: the value is 2, not the initial 1.
    EXPECT_EQ(*g.lock_ignoring_poison(), 2);
}

TEST(Runtime, BlockingTasksDoNotWaitForEachOther) {
    fw::Runtime rt(2);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> second_done;
    // Stays blocked until release is set below, so the second task can finish only if it does not
    // queue behind this one. The shared future is captured by value, which gives the task its own
    // copy.
    rt.spawn_blocking([released] { released.wait(); });
    rt.spawn_blocking([&] { second_done.set_value(); });
    EXPECT_EQ(second_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Frees the first task before the shutdown, so it is not still waiting on the promise by then.
    release.set_value();
    rt.shutdown();
}

// Tasks queued while one thread sits idle each get a thread: three that wait
// for one another all finish.
TEST(Runtime, BlockingTasksQueuedAtOnceRunTogether) {
    fw::Runtime rt(1);
    std::promise<void> warm;
    // Makes the runtime start a thread for blocking work, which is then idle when the three tasks
    // arrive.
    rt.spawn_blocking([&] { warm.set_value(); });
    warm.get_future().wait();
    // The promise is set from inside the task, so the thread needs a moment more to finish it and
    // go idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread is idle again
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::promise<void> p[3];
    for (int i = 0; i < 3; ++i)
        rt.spawn_blocking([&, i] {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            // Waiting gives up the mutex, which lets the other tasks count themselves in. If one
            // thread ran all three in turn, the first two would time out with arrived at 1 and 2
            // and leave their promises unset; only the third would see 3.
            cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 3; });
            if (arrived == 3) p[i].set_value();
        });
    // Ten seconds outlasts the five that a task may wait, so a task that started promptly has
    // settled its result by then.
    for (auto& one : p) EXPECT_EQ(one.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The tasks refer to m, cv and p, which are declared after rt and so destroyed before it; the
    // shutdown comes ahead of that.
    rt.shutdown();
}

TEST(Runtime, TimersFireAndCancel) {
    fw::Runtime rt(1);
    std::promise<void> fired;
    std::atomic<bool> cancelled_ran{false};
    auto cancel = rt.after(std::chrono::milliseconds(200), [&] { cancelled_ran = true; });
    cancel();
    // The returned cancel function is dropped here, and the timer must fire all the same.
    rt.after(std::chrono::milliseconds(10), [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Runs past the cancelled timer's 200 ms, so a callback that was still pending would have
    // shown itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(cancelled_ran);
}

TEST(Answers, AreGivenOnceFromAnyThread) {
    int calls = 0;
    fw::Resolver r([&](bool, quorvy::common::json::Json) { ++calls; });
    std::thread t([&] { r.resolve(1); });
    // The join orders the two calls, so a plain int is enough for the count.
    t.join();
    r.reject("late");
    EXPECT_EQ(calls, 1);

    int responses = 0;
    fw::SchemeResponder s([&](fw::SchemeResponse) { ++responses; });
    s.respond({});
    s.respond({});
    EXPECT_EQ(responses, 1);
}

// Assets held in memory and found by exact key, leading slash included. The listing and the hashes
// are empty, so the cases below have to resolve through get alone.
class MapAssets : public fw::AssetSource {
public:
    explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    std::optional<std::string> get(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }

private:
    std::map<std::string, std::string> files_;
};

// The cases cover the path itself (/app.js), the path with .html (/settings), the path with
// /index.html (/docs), and last the top /index.html for paths that match nothing, such as
// /workspace/42/requests.
TEST(Assets, PathsResolveInFourSteps) {
    MapAssets assets({{"/index.html", "INDEX"},
                      {"/assets/Desktop Icons/v5/win/icon-16.png", "ICON"},
                      {"/settings.html", "SETTINGS"},
                      {"/docs/index.html", "DOCS"},
                      {"/app.js", "JS"},
                      {"/caf\xC3\xA9.txt", "CAFE"},
                      {"/\xEF\xBF\xBD.txt", "REPLACED"}});
    // Before the lookup the query is cut off, percent escapes are decoded and a trailing slash is
    // ignored. The byte from %FF is not valid UTF-8 and turns into the replacement character, EF
    // BF BD.
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/app.js", "/app.js"},
        {"/app.js?v=3", "/app.js"},
        {"/assets/Desktop%20Icons/v5/win/icon-16.png", "/assets/Desktop Icons/v5/win/icon-16.png"},
        {"/settings", "/settings.html"},
        {"/settings/", "/settings.html"},
        {"/docs", "/docs/index.html"},
        {"/vendor/overlayscrollbars/", "/index.html"},
        {"/workspace/42/requests", "/index.html"},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
        {"/%FF.txt", "/\xEF\xBF\xBD.txt"},
    };
    for (const auto& c : cases) {
        auto a = fw::resolve_asset(assets, c.path);
        ASSERT_TRUE(a) << c.path;
        EXPECT_EQ(a->key, c.key) << c.path;
    }
    // Without /index.html even the last step finds nothing, and the result is empty.
    MapAssets empty({});
    EXPECT_FALSE(fw::resolve_asset(empty, "/"));
}

TEST(Origins, OnlyTheApplicationsOwnOriginCounts) {
    EXPECT_TRUE(fw::is_app_origin(fw::kAppOrigin));
    // The http form is never served on this platform: a page claiming it is not ours.
    for (auto o : {"http://quorvy-app.localhost", "http://quorvy-app.localhost/", "http://localhost", "https://quorvy-app.localhost", "quorvy-app://localhost.evil", "",
                   "artifact://localhost", "drive-preview://localhost", "null"})
        EXPECT_FALSE(fw::is_app_origin(o)) << o;
    // Path and query are dropped, while a port, as in the next line, is kept.
    EXPECT_EQ(fw::origin_of("quorvy-app://localhost/index.html?x"), "quorvy-app://localhost");
    EXPECT_EQ(fw::origin_of("https://a.example:8443/p"), "https://a.example:8443");
    EXPECT_EQ(fw::origin_of("about:blank"), "");
}

TEST(ChannelCall, ReadsTheNameAndTheBodyAsTheChannelSendsThem) {
    // %5F decodes to an underscore, the query and fragment are cut from the name, and the charset
    // after the content type does not stop the body from being read as JSON.
    auto call = fw::channel_call("ftp%5Flist?x=1#y", "application/json; charset=utf-8", R"({"path":"/"})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->cmd, "ftp_list");
    EXPECT_FALSE(call->bytes_payload);
    EXPECT_EQ(call->args.dump(), R"({"path":"/"})");

    // The length is given because the body starts with a zero byte, which would otherwise end the
    // string at once. These bytes must come through unparsed, with args left null.
    call = fw::channel_call("upload", "application/octet-stream", std::string("\0{\xFF", 3));
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->bytes_payload);
    EXPECT_EQ(call->bytes, std::string("\0{\xFF", 3));
    EXPECT_TRUE(call->args.is_null());

    call = fw::channel_call("ping", "", "");
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->args.is_object() && call->args.empty()) << "no body: no arguments";

    // The first body is cut short. The second repeats a key, which many JSON parsers accept by
    // keeping one of the values, but here it is refused as well.
    for (const char* body : {"{", R"({"a":1,"a":2})"}) {
        auto refused = fw::channel_call("ping", "application/json", body);
        ASSERT_FALSE(refused) << body;
        EXPECT_TRUE(refused.error().starts_with("the command's arguments are not valid JSON: ")) << refused.error();
    }
}

}  // namespace

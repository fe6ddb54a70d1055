// The AI streams' rows of the hostile-peer table: a provider that never sends
// the head of its answer, stopped by a cancel that answers true only once the
// connection is closed and the start has ended; and a provider whose one line
// never ends, cut at the line bound.
#include <gtest/gtest.h>

#include "sse_stream/sse_stream.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_row.hpp"
#include "support/hostile_peer.hpp"

using namespace quorvy;
using namespace std::chrono_literals;
namespace qt = quorvy::testing;
using Json = common::json::Json;

namespace {

// Runs ai_stream_start on a thread of its own; its answer as text ("null"
// once it streams, the error otherwise), or nothing while it runs.
class Start {
public:
    Start(qt::HeadlessApp& app, const std::string& id, const std::string& url) {
        auto done = done_;
        std::thread([&app, id, url, done] {
            auto r = sse_stream::ai_stream_start(&app.app(), id, url, {}, Json{{"stream", true}});
            done->set_value(r ? r->dump() : r.error());
        }).detach();
    }
    std::optional<std::string> within(std::chrono::milliseconds limit) {
        if (answer_.wait_for(qt::scaled(limit)) != std::future_status::ready) return std::nullopt;
        return answer_.get();
    }

private:
    std::shared_ptr<std::promise<std::string>> done_ = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer_ = done_->get_future();
};

TEST(AiStreamHostile, CancelBeforeTheHeadStopsTheWorkAndAnEndlessLineIsCut) {
    qt::HeadlessApp app;

    // Silent: takes the request, never answers, notes when the client hangs up.
    std::atomic<bool> asked{false}, hung_up{false};
    qt::HostilePeer silent([&](qt::HostilePeer& peer, int fd) {
        peer.read_until(fd, "\r\n\r\n");
        asked = true;
        while (!peer.read_some(fd).empty()) {
        }
        hung_up = !peer.stopping();
    });
    bool cancelled = false, closed_when_answered = false;
    auto row = qt::run_row("ai stream silent before head, cancelled", 60s, [&]() -> std::string {
        Start start(app, "silent", silent.url("http", "/v1/chat"));
        for (int i = 0; i < 1000 && !asked; ++i) std::this_thread::sleep_for(5ms);
        if (!asked) return "the request never arrived";
        cancelled = sse_stream::ai_stream_cancel("silent");
        // Answered true only once the start has ended and the connection is closed.
        auto answer = start.within(100ms);
        for (int i = 0; i < 100 && !hung_up; ++i) std::this_thread::sleep_for(10ms);
        closed_when_answered = hung_up;
        return answer.value_or("the start did not end");
    });
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(closed_when_answered) << "the connection stayed open";
    qt::expect_row("ai stream silent before head", row, "Network error: stream cancelled", 3s);
    EXPECT_FALSE(sse_stream::ai_stream_cancel("silent"));

    // Endless: an event stream whose first line never ends.
    qt::HostilePeer endless([](qt::HostilePeer& peer, int fd) {
        peer.read_until(fd, "\r\n\r\n");
        peer.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: ");
        const std::string run(1 << 16, 'x');
        while (!peer.stopping() && ::send(fd, run.data(), run.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    auto line = qt::run_row("ai stream endless line", 120s, [&]() -> std::string {
        Start start(app, "endless", endless.url("http", "/v1/chat"));
        auto answer = start.within(10s);
        if (answer != "null") return answer.value_or("the start did not end");
        for (int i = 0; i < 6000; ++i) {
            for (auto& [name, payload] : app.events())
                if (name == "ai-stream-error-endless") return payload.get<std::string>();
            std::this_thread::sleep_for(10ms);
        }
        return "no error event";
    });
    qt::expect_row("ai stream endless line", line, "the provider sent a line over 67108864 bytes", 60s);
}

}  // namespace

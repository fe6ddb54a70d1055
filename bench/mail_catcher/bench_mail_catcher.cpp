// Caught messages per second: 16 senders at once, one SMTP connection per
// message (greeting, EHLO, MAIL, RCPT, DATA, QUIT), against the catcher in the
// headless application and, when QUORVY_MAILDEV names its program, maildev
// (scripts/run-benchmarks sets it to the one scripts/setup --bench installs).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mail_catcher/smtp_client.hpp"
#include "support/free_port.hpp"
#include "support/headless_app.hpp"

using quorvy::testing::SmtpClient;

namespace {

// One pass of the benchmark sends 16 * 25 = 400 messages.
constexpr int kSenders = 16;
constexpr int kPerSender = 25;

// The lone dot at the end, with the line end that completes a command, closes DATA, so the reply
// to this text is the server's verdict on the message.
const std::string kMessage =
    "From: Bench <bench@example.com>\r\nTo: user@example.com\r\nSubject: benchmark message\r\n"
    "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <bench@example.com>\r\n\r\n"
    "A short body of a transactional mail, as an application under development sends it.\r\n.";

// One full connection for one message. The replies to MAIL, RCPT and DATA are not judged here;
// success is the 250 that follows the message.
bool send_one(std::uint16_t port) {
    SmtpClient c(port);
    if (!c.connected() || !c.reply().starts_with("220")) return false;
    if (!c.command("EHLO bench").starts_with("250")) return false;
    c.command("MAIL FROM:<bench@example.com>");
    c.command("RCPT TO:<user@example.com>");
    c.command("DATA");
    const bool ok = c.command(kMessage).starts_with("250");
    c.command("QUIT");
    return ok;
}

void load(benchmark::State& state, std::uint16_t port) {
    std::int64_t sent = 0;
    for (auto _ : state) {
        // Counted by all senders at once, hence atomic. The threads hold it by reference and are
        // joined before it goes out of scope.
        std::atomic<int> failed{0};
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s)
            senders.emplace_back([&] {
                for (int i = 0; i < kPerSender; ++i)
                    if (!send_one(port)) ++failed;
            });
        for (auto& t : senders) t.join();
        if (failed) state.SkipWithError("a message was refused");
        sent += kSenders * kPerSender;
    }
    // Gives the messages per second in the output; four passes make 1600.
    state.SetItemsProcessed(sent);
}

void BM_QuorvyCatcher(benchmark::State& state) {
    quorvy::testing::HeadlessApp app;
    // Port 0 leaves the choice to the system; the port in use comes back in the reply.
    auto started = app.invoke("mail_catcher_start", {{"port", 0}});
    if (!started.ok) {
        state.SkipWithError("the catcher did not start");
        return;
    }
    load(state, started.value["port"].get<std::uint16_t>());
    app.invoke("mail_catcher_stop");
}
// The sending happens in other threads, so wall-clock time is measured rather than the CPU time of
// this one.
BENCHMARK(BM_QuorvyCatcher)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_Maildev(benchmark::State& state) {
    const char* program = std::getenv("QUORVY_MAILDEV");
    // Unset and empty are treated alike: the comparison is skipped with a message.
    if (!program || !*program) {
        state.SkipWithError("set QUORVY_MAILDEV to the maildev program to compare");
        return;
    }
    // Ports below the kernel's range for outgoing connections, which could take them first.
    const auto smtp = static_cast<std::uint16_t>(quorvy::testing::free_port());
    const auto web = static_cast<std::uint16_t>(quorvy::testing::free_port());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp(program, program, "--ip", "127.0.0.1", "--smtp", std::to_string(smtp).c_str(), "--web",
                 std::to_string(web).c_str(), "--web-ip", "127.0.0.1", "--silent",
                 static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _Exit leaves out the parent's exit
        // handlers, which the child has inherited.
        std::_Exit(127);
    }
    // Node starts slowly on a loaded machine: up to a minute.
    bool up = false, exited = false;
    // 600 tries, 100 ms apart. Each tries a connection, and if that fails looks without blocking
    // whether the child has ended.
    for (int i = 0; i < 600 && !up && !exited; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        up = SmtpClient(smtp).connected();
        exited = !up && ::waitpid(pid, nullptr, WNOHANG) == pid;
    }
    if (up) load(state, smtp);
    else state.SkipWithError(exited ? "maildev exited before it listened" : "maildev did not start");
    // The wait in the loop has already reaped the child, so its process id may no longer be
    // signalled or waited for.
    if (exited) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_Maildev)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();

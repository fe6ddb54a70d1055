// ssh_term_exec and the agent operations against sshd: output cap, time-out,
// signals, the session cache, trust withdrawal and uploads.
#include "ssh_app.hpp"
#include "support/hostile_row.hpp"

// Freed blocks stay resident in the sanitizer's quarantine; a small one keeps
// a hostile row's memory close to what the program holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace quorvy::ssh_term::test {
namespace {

// Runs commands and uploads on the shared sshd through ssh_term_exec and the functions behind the
// agent operations. SetUp first trusts the peer's host key and then saves a connection, because
// these calls do not ask about an unknown host. Calls with the same connection id reuse a cached
// session, which the tests recognise by the client's TCP port staying the same.
class Exec : public SshApp {
protected:
    void SetUp() override {
        SshApp::SetUp();
        trust_peer();
        conn = save_connection(peer().port());
    }
    // Leaves timeoutSecs out when no timeout is given, so the command applies its own default. A
    // failed call is recorded but its value is still returned.
    Json exec(const std::string& command, std::optional<int> timeout = std::nullopt) {
        Json a{{"connId", conn}, {"command", command}};
        if (timeout) a["timeoutSecs"] = *timeout;
        auto r = shell->invoke("ssh_term_exec", a);
        EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
        return r.value;
    }
    // The counterpart of exec for calls that must fail; returns the error text.
    std::string refused(const std::string& id, const std::string& command) {
        auto r = shell->invoke("ssh_term_exec", {{"connId", id}, {"command", command}});
        EXPECT_FALSE(r.ok);
        return r.value.get<std::string>();
    }
    // The client side of the TCP connection the command ran on.
    std::string client_port() { return exec("echo ${SSH_CLIENT% *}")["stdout"]; }

    std::string conn;
};

TEST_F(Exec, OutputsExitCodesAndTheirNotes) {
    EXPECT_EQ(exec("true").dump(), Json({{"stdout", ""}, {"stderr", ""}, {"exitCode", 0}}).dump());
    // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8 and arrives as
    // U+FFFD. The expected literal is split before "b" because b is a hex digit too.
    EXPECT_EQ(exec("printf 'a\\377b'; echo err >&2; exit 7").dump(),
              Json({{"stdout", "a\xEF\xBF\xBD" "b"}, {"stderr", "err\n"}, {"exitCode", 7}}).dump());

    // The cap is 256 * 1024 = 262144 bytes, so 37856 of the 300000 are dropped. The note comes on
    // top of the cap.
    const Json big = exec("head -c 300000 /dev/zero | tr '\\0' x; exit 3");
    EXPECT_EQ(big["stdout"], std::string(262144, 'x') + "\n[output truncated at 256 KB]");
    EXPECT_EQ(big["stderr"], "");
    EXPECT_EQ(big["exitCode"], 3) << "the run waits for the end and keeps the real status";

    // $$ is the remote shell itself, so the command ends without any exit status to report.
    const Json killed = exec("kill -9 $$");
    EXPECT_EQ(killed["exitCode"], -1) << "a signal is not a success";
    EXPECT_EQ(killed["stderr"], "\n[the command was ended by signal SIGKILL]");

    const auto events = events_named("ssh-term-ai-exec");
    // One event for each exec above, in order, so index 1 is the printf call. It carries the
    // result plus the connection id and the command.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].dump(), Json({{"connId", conn}, {"command", "printf 'a\\377b'; echo err >&2; exit 7"},
                                      {"stdout", "a\xEF\xBF\xBD" "b"}, {"stderr", "err\n"}, {"exitCode", 7}})
                                    .dump());
}

// 128 MiB on one stream, far past the cap: what is kept stops at the cap as
// the packets arrive, and the rest is read and dropped up to the real end.
TEST_F(Exec, AHugeOutputIsKeptUpToTheCapAsItArrives) {
    namespace qt = quorvy::testing;
    // Declared outside the lambda, which returns only the exit code, so that the output can be
    // checked after the run.
    Json big;
    auto got = qt::run_row("ssh exec: 128 MiB of output", 120s, [&]() -> std::string {
        // 134217728 bytes are 512 times the cap. The exit code 5 is only known once the whole
        // stream has been read to its end.
        big = exec("head -c 134217728 /dev/zero | tr '\\0' x; exit 5", 60);
        return big["exitCode"].dump();
    });
    qt::expect_row("ssh exec: 128 MiB of output", got, "5", 60s);
    EXPECT_EQ(big["stdout"], std::string(262144, 'x') + "\n[output truncated at 256 KB]");
    EXPECT_EQ(big["stderr"], "");
}

TEST_F(Exec, ATimedOutCommandAnswersMinusOneAndKeepsTheSession) {
    const std::string before = client_port();
    const auto started = std::chrono::steady_clock::now();
    // A limit of 0 is raised to 1 second, as the note in stderr shows. The remote sleep of 20 s
    // lies well above the 5 s bound, so waiting for it would fail the test.
    const Json slow = exec("echo started; sleep 20", 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(slow["stdout"], "started\n");
    EXPECT_EQ(slow["exitCode"], -1);
    EXPECT_EQ(slow["stderr"],
              "\n[timed out after 1 s — the command was started once and may still be running on the server; it was "
              "not run again]");
    // The same client port means the same TCP connection, so the time-out did not cost the
    // session.
    EXPECT_EQ(client_port(), before) << "the session stays cached";

    shell->invoke("ssh_exec_disconnect", {{"connId", conn}});
    EXPECT_NE(client_port(), before) << "a disconnected connection connects afresh";
    // An id without a session is answered with null.
    EXPECT_TRUE(shell->invoke("ssh_exec_disconnect", {{"connId", "never-used"}}).value.is_null());
}

TEST_F(Exec, RemovingTheHostKeyDropsCachedSessionsAndUntrustedHostsAreNeverAsked) {
    // Run only to fill the session cache; without a cached session the refusal below would not
    // show that removing the key drops it.
    client_port();
    auto removed = shell->invoke("ssh_known_hosts_remove", {{"host", "127.0.0.1"}, {"port", peer().port()}});
    ASSERT_TRUE(removed.ok);
    EXPECT_EQ(removed.value, true);
    EXPECT_TRUE(refused(conn, "true").starts_with("HOST_KEY_UNTRUSTED: the host key of 127.0.0.1:" +
                                                  std::to_string(peer().port())))
        << "the cached session went with the key";
    EXPECT_EQ(events_named("ssh:host_key_prompt").size(), 1u) << "only the attended connect of the set-up asked";

    // Two parts after "team:" make a well-formed id, which then fails for lack of a sign-in. A
    // single part is rejected as malformed.
    EXPECT_EQ(refused("team:t1:i1", "true"), "team vault: not signed in");
    EXPECT_EQ(refused("team:broken", "true"), "team vault: malformed item id");
    EXPECT_EQ(refused("no-such-item", "true"), "item not found");
}

TEST_F(Exec, AgentCommandsAndUploads) {
    // A limit of zero still leaves the echo time to finish, like the zero seconds in the time-out
    // test.
    auto out = exec_for_mcp(app(), conn, "echo agent", 0ms);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->out, "agent\n");
    // The unary plus turns each lambda into a plain function pointer, giving the list one common
    // element type. All three entry points must refuse a team id with the same error.
    for (auto* fn : {+[](framework::AppHandle& a) { return exec_for_mcp(a, "team:x:y", "true", 1s).error(); },
                     +[](framework::AppHandle& a) { return run_in_ai_tab(a, "team:x:y", "true", 1s).error(); },
                     +[](framework::AppHandle& a) { return put_file_for_mcp(a, "team:x:y", "/tmp/x", "", {}).error(); }})
        EXPECT_EQ(fn(app()), kTeamOverMcp);

    // Exactly the largest size allowed; the case with one byte more follows below.
    std::string content(kMaxMcpUpload, '\0');
    // The values repeat every 251 bytes, which does not line up with power-of-two block sizes, so
    // a lost or swapped block would change the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    const std::string path = "/tmp/quorvy-upload-" + std::to_string(peer().port());
    // The target already exists with other content and mode 0644, so the upload has to replace
    // both.
    exec("printf old > " + path + "; chmod 0644 " + path);
    auto put = put_file_for_mcp(app(), conn, path, content, 0600u);
    ASSERT_TRUE(put.has_value()) << put.error();
    EXPECT_EQ(put->bytes, kMaxMcpUpload);
    EXPECT_EQ(put->sha256, sha256_hex(content));
    // Read before the next exec, which adds an event of its own and would then be the last.
    const Json event = events_named("ssh-term-ai-exec").back();
    EXPECT_EQ(event.dump(), Json({{"connId", conn}, {"command", "sftp put " + path},
                                  {"stdout", "262144 bytes written, sha256 " + put->sha256}, {"stderr", ""},
                                  {"exitCode", 0}})
                                .dump());
    // The digest is computed on the server from the stored file. The trailing * would also list a
    // leftover file that starts with the same name, so exactly one line is expected.
    const Json check = exec("sha256sum < " + path + " | cut -d' ' -f1; stat -c %a " + path + "; ls " + path + "*");
    EXPECT_EQ(check["stdout"], put->sha256 + "\n600\n" + path + "\n") << "the partial file was renamed into place";
    // Without a mode, a rewrite keeps the permissions of the file it replaces.
    for (const char* kept : {"600", "640"}) {
        exec(std::string("chmod ") + kept + " " + path);
        ASSERT_TRUE(put_file_for_mcp(app(), conn, path, "rewritten", {}).has_value());
        // The file has no final newline and the stat format starts with a space, hence "rewritten
        // 600" on one line.
        EXPECT_EQ(exec("cat " + path + "; stat -c ' %a' " + path)["stdout"], std::string("rewritten ") + kept + "\n");
    }

    EXPECT_EQ(put_file_for_mcp(app(), conn, path, content + "x", {}).error(),
              "file is 262145 bytes; the limit for one MCP write is 262144");
    auto empty = put_file_for_mcp(app(), conn, path + ".empty", "", {});
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Taken before the failing upload, since client_port runs a command itself and would open a
    // new session if none were cached.
    const std::string before = client_port();
    auto missing = put_file_for_mcp(app(), conn, "/nonexistent-dir/f", "x", {});
    EXPECT_TRUE(missing.error().starts_with("create /nonexistent-dir/f failed: [SFTP(")) << missing.error();
    EXPECT_NE(client_port(), before) << "a failed upload drops the cached session";
    exec("rm -f " + path + " " + path + ".empty");
}

}  // namespace
}  // namespace quorvy::ssh_term::test

// The known-hosts file, host names, fingerprints, the host-key check against
// the file and the list and remove commands.
#include <future>

#include "ssh_known_hosts/store.hpp"
#include "support.hpp"

namespace quorvy::ssh_known_hosts::test {
namespace {

using Json = common::json::Json;

// Trimming covers Unicode spaces such as U+00A0 and U+3000, and enclosing brackets go even when
// doubled. Lower-casing is ASCII only: in the Ä case just the B changes. Inner brackets and a
// trailing dot stay, and blank input becomes an empty name.
TEST(KnownHostNames, NormalisedAndJoinedWithThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {" [FE80::1%ETH0] ", "fe80::1%eth0"},
        {"\xC2\xA0Host.Example.\xE3\x80\x80", "host.example."},
        {"[[x]]", "x"},
        {"\xC3\x84" "B", "\xC3\x84" "b"},
        {"a]b[", "a]b["},
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_host(in), out) << in;
    // host_id normalises the name itself. The brackets are not put back for IPv6, so the port is
    // what follows the last colon: "::1:22".
    EXPECT_EQ(host_id("[::1]", 22), "::1:22");
    EXPECT_EQ(host_id("Example.COM", 2222), "example.com:2222");
}

TEST(KnownHostKeys, FingerprintAndKeyTypeComeFromTheBlob) {
    const std::string abc = "abc";
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(abc.data()), abc.size());
    EXPECT_EQ(fingerprint(bytes), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
    // SHA-256 gives 32 bytes, which is 43 base64 characters without padding; with the 7 characters
    // of "SHA256:" that makes 50.
    EXPECT_EQ(fingerprint(blob("ssh-ed25519", 1)).size(), 50u);

    // Writes a big-endian 32-bit length in front of the body without checking that they agree, so
    // a case can claim 8 bytes and supply 3.
    auto with_len = [](std::uint32_t len, std::string body) {
        std::vector<unsigned char> b{static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                                     static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    struct Case {
        std::vector<unsigned char> blob;
        std::string type;
    };
    // The name in the blob is used only if it has 1 to 64 printable characters without a space and
    // its stated length fits the data. 64 characters pass and 65 fall back; so do a zero length, a
    // length past the end, a space, 0x7f, and a blob too short for the length field.
    const Case cases[] = {
        {blob("ssh-rsa", 7), "ssh-rsa"},
        {blob(std::string(64, 'k'), 7), std::string(64, 'k')},
        {blob(std::string(65, 'k'), 7), "fallback"},
        {with_len(0, "xyz"), "fallback"},
        {with_len(8, "abc"), "fallback"},
        {blob("ssh rsa", 7), "fallback"},
        {blob("ssh-\x7f", 7), "fallback"},
        {{0, 0, 1}, "fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_type_of(c.blob, "fallback"), c.type);
}

TEST(KnownHostsFile, ReadOutcomes) {
    // Unknown keys are accepted, but one bad entry makes the whole file unreadable. Ports stop at
    // 65535, and 22.0 or 1.5 fail because the numbers must be integers. A version above 1 is
    // reported as newer before the hosts are looked at, so their shape does not matter there. The
    // difference counts later: a newer file is left alone, an unreadable one is moved aside.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"v":1,"hosts":[]})", "Hosts(0 entries)"},
        {R"({"x":[1],"v":1,"hosts":[{"host":"a","port":22,"keyType":"k","fingerprint":"f","addedAtMs":1,"more":{}}]})",
         "Hosts(1 entries)"},
        {R"({"v":1,"hosts":[{"host":"a","port":22,"keyType":"k","fingerprint":"f"}]})", "Unreadable"},
        {R"({"v":1,"hosts":[{"host":"a","port":65536,"keyType":"k","fingerprint":"f","addedAtMs":1}]})", "Unreadable"},
        {R"({"v":1,"hosts":[{"host":"a","port":-1,"keyType":"k","fingerprint":"f","addedAtMs":1}]})", "Unreadable"},
        {R"({"v":1,"hosts":[{"host":"a","port":22.0,"keyType":"k","fingerprint":"f","addedAtMs":1}]})", "Unreadable"},
        {R"({"v":1,"hosts":[{"host":"a","port":22,"keyType":"k","fingerprint":"f","addedAtMs":1.5}]})", "Unreadable"},
        {R"({"v":0,"hosts":[]})", "Unreadable"},
        {R"({"v":1})", "Unreadable"},
        {R"({"v":1,"hosts":[]} x)", "Unreadable"},
        {R"({"v":2,"hosts":"another shape"})", "Newer(2)"},
        {R"({"v":7})", "Newer(7)"},
        {R"({"v":1.0,"hosts":[]})", "Unreadable"},
        {"", "Unreadable"},
        {"not json", "Unreadable"},
        {"[]", "Unreadable"},
    };
    for (const auto& [text, outcome] : cases) EXPECT_EQ(store::describe(store::parse(text)), outcome) << text;
}

TEST(KnownHostsFile, WrittenPrettyWithVersionOne) {
    // The text is compared exactly, which fixes the key order, the two-space indent and the
    // absence of a final newline.
    EXPECT_EQ(store::serialise({}), "{\n  \"v\": 1,\n  \"hosts\": []\n}");
    EXPECT_EQ(store::serialise({KnownHost{"h", 22, "ssh-ed25519", "SHA256:x", 5}}),
              "{\n  \"v\": 1,\n  \"hosts\": [\n    {\n      \"host\": \"h\",\n      \"port\": 22,\n      \"keyType\": "
              "\"ssh-ed25519\",\n      \"fingerprint\": \"SHA256:x\",\n      \"addedAtMs\": 5\n    }\n  ]\n}");
}

// Drives the check and the commands through a running app, so each test sees the file, the events
// and the answers together.
class KnownHostsShell : public ShellTest {
protected:
    // Runs an attended check and answers its question with accept.
    std::expected<void, std::string> accept_check(std::span<const unsigned char> key, const std::string& host,
                                                  std::uint16_t port, bool accept = true) {
        // Counting the earlier prompts first lets the wait below find the new one, even when a
        // test has already raised others.
        const auto before = events_named("ssh:host_key_prompt").size();
        // An attended check blocks until its question is answered, so it runs on another thread
        // while this one answers. The last argument is the unattended flag; false means a question
        // may be asked.
        auto run = std::async(std::launch::async, [&] { return verify_blob(app(), key, "unknown", host, port, false); });
        EXPECT_TRUE(wait_events("ssh:host_key_prompt", before + 1));
        const Json prompt = events_named("ssh:host_key_prompt").back();
        // The requestId taken from the prompt ties the answer to the waiting check.
        auto answer = shell.invoke("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"accept", accept}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return run.get();
    }
    Json list() {
        auto r = shell.invoke("ssh_known_hosts_list");
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.value;
    }
    // The value is a boolean when the removal ran and an error text when it was refused, so
    // callers compare it with either.
    common::json::Json remove(const std::string& host, int port) {
        return shell.invoke("ssh_known_hosts_remove", {{"host", host}, {"port", port}}).value;
    }
};

TEST_F(KnownHostsShell, FirstUseAsksSavesAndLaterChecksTrustSilently) {
    const auto key = blob("ssh-ed25519", 1);
    const std::string print = fingerprint(key);
    EXPECT_EQ(list(), Json::array());

    // An unattended check never asks: an unknown key is an error at once, and the message names
    // the normalised host.
    auto unattended = verify_blob(app(), key, "unknown", "Srv.Example", 22, true);
    EXPECT_EQ(unattended.error(), "HOST_KEY_UNTRUSTED: the host key of srv.example:22 (ssh-ed25519 " + print +
                                      ") has not been trusted on this device yet, and an agent may not accept it. "
                                      "Connect once yourself (open a terminal tab or the SFTP browser for this "
                                      "connection) to review and accept the key, then retry.");
    EXPECT_FALSE(fs::exists(store().parent_path())) << "nothing is written before a key is accepted";

    // The padded, bracketed spelling must lead to the same entry as the plain name, which the
    // prompt and the saved row below confirm.
    ASSERT_TRUE(accept_check(key, " [Srv.Example] ", 22).has_value());
    const Json prompt = events_named("ssh:host_key_prompt").back();
    // Comparing whole dumps also catches an extra or missing field. The requestId differs between
    // runs, so it is copied from the prompt itself.
    EXPECT_EQ(prompt.dump(), Json({{"requestId", prompt["requestId"]}, {"host", "srv.example"}, {"port", 22},
                                   {"keyType", "ssh-ed25519"}, {"fingerprint", print}, {"timeoutSecs", 90}})
                                 .dump());
    const Json saved = list();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["host"], "srv.example");
    EXPECT_EQ(saved[0]["keyType"], "ssh-ed25519") << "the name inside the blob wins over the fallback";
    EXPECT_GT(saved[0]["addedAtMs"].get<std::uint64_t>(), 0u);

    const std::string bytes = slurp(store());
    // A key that is already saved passes even unattended. The file stays byte for byte the same
    // and the prompt count stays at 1, so the check neither wrote nor asked.
    EXPECT_TRUE(verify_blob(app(), key, "unknown", "srv.example", 22, true).has_value());
    EXPECT_EQ(slurp(store()), bytes);
    EXPECT_EQ(events_named("ssh:host_key_prompt").size(), 1u);
    EXPECT_TRUE(verify_blob(app(), key, "unknown", "srv.example", 2222, true).error().starts_with("HOST_KEY_UNTRUSTED: "))
        << "another port is another entry";

    // Declining gives its own error code, different from the untrusted one an unattended check
    // returns.
    EXPECT_EQ(accept_check(key, "other", 22, false).error(),
              "HOST_KEY_REJECTED: the host key of other:22 was not accepted; the connection was cancelled before "
              "anything was sent.");
}

TEST_F(KnownHostsShell, AChangedKeyIsRefusedReportedAndNotWritten) {
    const auto old_key = blob("ssh-ed25519", 1), new_key = blob("ecdsa-sha2-nistp256", 2);
    ASSERT_TRUE(accept_check(old_key, "h", 22).has_value());
    const std::string bytes = slurp(store());
    const Json saved = list()[0];

    // A changed key gets the same refusal with or without a user present, unlike an unknown key,
    // which an attended check may offer for acceptance.
    for (bool unattended : {false, true}) {
        auto r = verify_blob(app(), new_key, "unknown", "H", 22, unattended);
        EXPECT_EQ(r.error(), "HOST_KEY_CHANGED: the host key of h:22 has changed (saved ssh-ed25519 " +
                                 fingerprint(old_key) + ", server now presents ecdsa-sha2-nistp256 " +
                                 fingerprint(new_key) +
                                 "). This can mean someone is intercepting the connection, or the server was "
                                 "reinstalled. Nothing was sent. If you are sure the change is expected, remove the "
                                 "saved key in Settings → Known hosts (Terminal or FTP) and connect again.");
    }
    EXPECT_EQ(slurp(store()), bytes);
    const auto changed = events_named("ssh:host_key_changed");
    // One event for each of the two refused checks above.
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].dump(),
              Json({{"host", "h"}, {"port", 22}, {"savedKeyType", "ssh-ed25519"}, {"savedFingerprint", fingerprint(old_key)},
                    {"savedAtMs", saved["addedAtMs"]}, {"keyType", "ecdsa-sha2-nistp256"}, {"fingerprint", fingerprint(new_key)}})
                  .dump());
    // The single prompt is the one that accept_check answered at the start of the test.
    EXPECT_EQ(events_named("ssh:host_key_prompt").size(), 1u) << "a changed key is never offered";

    // The same host and port saved meanwhile with another key: the upsert refuses.
    auto upserted = store::upsert(store(), KnownHost{"h", 22, "ssh-rsa", "SHA256:other", 1});
    ASSERT_FALSE(upserted.has_value());
    EXPECT_TRUE(upserted.error().text().starts_with("HOST_KEY_CHANGED: "));
    // The time added is 9 here and not the saved one, yet the entry counts as identical: host,
    // port, key type and fingerprint decide, and the first time is kept.
    EXPECT_TRUE(store::upsert(store(), KnownHost{"h", 22, "ssh-ed25519", fingerprint(old_key), 9}).has_value());
    EXPECT_EQ(slurp(store()), bytes) << "an identical entry writes nothing";
}

TEST_F(KnownHostsShell, ListSortsAndRemoveMatchesTheNormalisedHost) {
    spit(store(), R"({"v":1,"hosts":[
        {"host":"b","port":22,"keyType":"k","fingerprint":"f1","addedAtMs":1},
        {"host":"a","port":2222,"keyType":"k","fingerprint":"f2","addedAtMs":2,"note":"hand"},
        {"host":"a","port":22,"keyType":"k","fingerprint":"f3","addedAtMs":3},
        {"host":"C","port":22,"keyType":"k","fingerprint":"f4","addedAtMs":4}]})");
    std::vector<std::string> order;
    for (const Json& h : list()) order.push_back(h["host"].get<std::string>() + ":" + std::to_string(h["port"].get<int>()));
    // Names sort by byte value, so the upper-case C comes before a. Ports sort as a second key,
    // putting a:22 ahead of a:2222.
    EXPECT_EQ(order, (std::vector<std::string>{"C:22", "a:22", "a:2222", "b:22"}));

    // The argument is normalised to "a" and the port must match too, so a:2222 stays.
    EXPECT_EQ(remove(" [A] ", 22), true);
    EXPECT_EQ(remove("a", 22), false);
    EXPECT_EQ(remove("c", 22), false) << "a host edited into upper case by hand never matches";
    // The note sat on a:2222, which was not the entry removed; rewriting the file for a:22 was
    // enough to lose it.
    EXPECT_EQ(slurp(store()).find("note"), std::string::npos) << "unknown keys are dropped on the next write";
    EXPECT_EQ(remove("a", 2222), true);
    EXPECT_EQ(remove("b", 22), true);
    // Three of the four entries are gone. C:22 remains because a normalised argument cannot equal
    // its upper-case name.
    EXPECT_EQ(list().size(), 1u);

    // 70000 does not fit a 16-bit port. The command has to fail, not wrap round to 4464 and look
    // for that port.
    auto bad = shell.invoke("ssh_known_hosts_remove", {{"host", "a"}, {"port", 70000}});
    EXPECT_FALSE(bad.ok);
}

TEST_F(KnownHostsShell, ANewerFileIsNeverOverwritten) {
    const std::string newer = R"({"v":2,"hosts":[{"somethingElse":true}]})";
    spit(store(), newer);
    const std::string refusal =
        "known_hosts.json was written by a newer Quorvy (format v2); this version will not overwrite it — update Quorvy";
    // A newer file lists as empty rather than as an error, so the refusal shows only when
    // something tries to change it.
    EXPECT_EQ(list(), Json::array());
    // accept_check expects a prompt, so the question is still asked here. The refusal comes after
    // the user accepts, when the key cannot be saved, and the connection fails even though the
    // answer was yes.
    EXPECT_EQ(accept_check(blob("ssh-ed25519", 3), "h", 22).error(),
              "HOST_KEY_REJECTED: the known-hosts store is unavailable (" + refusal +
                  "); the connection was cancelled before anything was sent. Try again in a moment.");
    EXPECT_EQ(remove("h", 22), refusal);
    EXPECT_EQ(slurp(store()), newer);
}

TEST_F(KnownHostsShell, AnUnreadableFileIsMovedAsideByTheNextChange) {
    auto broken_files = [&] {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(store().parent_path()))
            if (e.path().filename().string().starts_with("known_hosts.json.broken-")) out.push_back(e.path());
        return out;
    };
    // The entry has no addedAtMs, which is enough to make the file unreadable, as in the parse
    // cases above.
    const std::string bad = R"({"v":1,"hosts":[{"host":"h","port":22,"keyType":"k","fingerprint":"f"}]})";
    spit(store(), bad);
    EXPECT_EQ(list(), Json::array());
    // Nothing matched, so the answer is false, yet the call still moved the broken file away. Its
    // content survives unchanged under the new name.
    EXPECT_EQ(remove("h", 22), false);
    EXPECT_FALSE(fs::exists(store()));
    ASSERT_EQ(broken_files().size(), 1u);
    EXPECT_EQ(slurp(broken_files()[0]), bad);

    // An empty file counts as unreadable too. Accepting a key moves it aside as a second broken
    // file and then starts a fresh list with just that key.
    spit(store(), "");
    const auto key = blob("ssh-ed25519", 4);
    ASSERT_TRUE(accept_check(key, "h", 22).has_value());
    EXPECT_EQ(broken_files().size(), 2u);
    const Json saved = list();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["fingerprint"], fingerprint(key));

    // A folder in the file's place cannot be read: nothing is moved or changed.
    fs::remove(store());
    fs::create_directories(store());
    // A file that cannot be read at all is reported as an error, unlike unreadable content, which
    // lists as empty.
    EXPECT_EQ(shell.invoke("ssh_known_hosts_list").value, "cannot read known_hosts.json: Is a directory");
    EXPECT_EQ(remove("h", 22), "cannot read known_hosts.json (Is a directory); nothing was changed");
    // verify_blob is called directly because no prompt is expected: with the store unreadable the
    // check fails before asking, and accept_check would wait for a question that never comes.
    EXPECT_EQ(verify_blob(app(), key, "unknown", "h", 22, false).error(),
              "HOST_KEY_REJECTED: the known-hosts store is unavailable (cannot read known_hosts.json: Is a directory); "
              "the connection was cancelled before anything was sent. Try again in a moment.");
    EXPECT_EQ(broken_files().size(), 2u);
}

TEST_F(KnownHostsShell, RemovalRaisesTheGenerationAndRunsTheHooks) {
    std::vector<std::string> seen;
    // The hook holds a reference to the local list seen, so the test must not end while it is
    // still registered.
    on_host_revoked("test hook", [&](const std::string& id) { seen.push_back(id); });
    // A stamp records the host id and its current generation. A connection takes one before it
    // starts, and cache_if_current later runs its callback only if the generation is still the
    // same.
    const TrustStamp before = current_trust("[Gen.Host]", 22);
    EXPECT_EQ(before.host_id, "gen.host:22");
    bool registered = false;
    EXPECT_TRUE(cache_if_current(before, [&] { registered = true; }).has_value());
    EXPECT_TRUE(registered);

    // Withdrawing trust does not depend on a saved entry. The removal returns false but still runs
    // the hook once and raises the generation by one.
    EXPECT_EQ(remove("GEN.host", 22), false) << "nothing saved, still withdrawn";
    EXPECT_EQ(seen, std::vector<std::string>{"gen.host:22"});
    EXPECT_EQ(current_trust("gen.host", 22).generation, before.generation + 1);
    registered = false;
    // The stamp is now one generation behind, so the callback must not run and the caller gets an
    // error.
    EXPECT_EQ(cache_if_current(before, [&] { registered = true; }).error(),
              "HOST_KEY_REJECTED: the saved host key for gen.host:22 was removed while connecting; nothing was sent. "
              "Connect again to review the server's key.");
    EXPECT_FALSE(registered);
    // Generations are kept per host and port, so port 2222 still stands at 0.
    EXPECT_EQ(current_trust("gen.host", 2222).generation, 0u);

    // With a newer file the removal is refused, and the hook must not run: the list still has its
    // one entry.
    spit(store(), R"({"v":9})");
    EXPECT_FALSE(shell.invoke("ssh_known_hosts_remove", {{"host", "gen.host"}, {"port", 22}}).ok);
    EXPECT_EQ(seen.size(), 1u) << "a refused removal withdraws nothing";
    // Registering the same name with an empty function releases the reference to seen before it
    // goes out of scope.
    on_host_revoked("test hook", {});
}

}  // namespace
}  // namespace quorvy::ssh_known_hosts::test

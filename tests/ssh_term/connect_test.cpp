// connect_ssh against sshd: host keys of three types, the shared question,
// a swapped key, and the ways to authenticate or fail to.
#include "common/base64.hpp"
#include "ssh_app.hpp"

namespace quorvy::ssh_term::test {
namespace {

// Calls connect_ssh against running sshd processes and checks the result, the saved host keys and
// the events. The last argument is false for an attended connect, which may raise the host-key
// question, and true for an unattended one, which refuses an unsaved host. Tests about
// authentication call trust_peer first, so that the host-key check does not end the connect before
// the credentials matter.
class Connect : public SshApp {};

// Computes the expected value from the key the server holds, independently of what the connect
// saved.
std::string fingerprint_of(const std::string& blob64) {
    auto bytes = common::base64::decode(blob64).value();
    return ssh_known_hosts::fingerprint(std::span<const unsigned char>(bytes.data(), bytes.size()));
}

TEST_F(Connect, EachHostKeyTypeIsAskedAboutOnceAndSavedByItsOwnName) {
    // The first name selects the server's host key, the second is the type expected in the store.
    // For RSA that is the key type ssh-rsa, even though such a key can sign under other algorithm
    // names.
    const std::pair<const char*, const char*> types[] = {
        {"ed25519", "ssh-ed25519"}, {"ecdsa", "ecdsa-sha2-nistp256"}, {"rsa", "ssh-rsa"}};
    for (const auto& [type, name] : types) {
        Sshd one({type}, peer().dir());
        auto first = connect_accepting(password_user(one.port()));
        // The streamed error() is evaluated only when the assertion fails, which matters because
        // an expected that holds a value has no error to read.
        ASSERT_TRUE(first.has_value()) << type << ": " << first.error();
        EXPECT_EQ(first->stamp.host_id, "127.0.0.1:" + std::to_string(one.port()));
        auto listed = shell->invoke("ssh_known_hosts_list").value;
        Json saved;
        // Matched by port, since entries from earlier rounds share the address 127.0.0.1.
        for (const Json& h : listed)
            if (h["port"] == one.port()) saved = h;
        EXPECT_EQ(saved["keyType"], name);
        EXPECT_EQ(saved["fingerprint"], fingerprint_of(one.host_key_blob64(type))) << "the digest of the key as served";

        const auto prompts = events_named("ssh:host_key_prompt").size();
        // An unattended connect cannot ask, so its success shows that the saved entry was found
        // and matched.
        auto again = connect_ssh(app(), "given", password_user(one.port()), true);
        EXPECT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(events_named("ssh:host_key_prompt").size(), prompts);
    }
}

TEST_F(Connect, ConcurrentConnectsShareOneQuestionAndSaveOneEntry) {
    auto a = std::async(std::launch::async, [&] { return connect_ssh(app(), "a", password_user(peer().port()), false); });
    // Waiting here makes sure that a has opened the question before b starts.
    ASSERT_TRUE(wait_events("ssh:host_key_prompt", 1));
    auto b = std::async(std::launch::async, [&] { return connect_ssh(app(), "b", password_user(peer().port()), false); });
    std::this_thread::sleep_for(1500ms);  // b connects, shakes hands and joins the question
    // Checked before the answer is given, while both connects should still be waiting on the same
    // request.
    ASSERT_EQ(events_named("ssh:host_key_prompt").size(), 1u);
    ASSERT_TRUE(shell->invoke("ssh_host_key_respond",
                              {{"requestId", events_named("ssh:host_key_prompt")[0]["requestId"]}, {"accept", true}})
                    .ok);
    auto ra = a.get();
    // Nobody answers for b separately; its success comes from the one acceptance above.
    auto rb = b.get();
    EXPECT_TRUE(ra.has_value()) << ra.error();
    EXPECT_TRUE(rb.has_value()) << rb.error();
    EXPECT_EQ(shell->invoke("ssh_known_hosts_list").value.size(), 1u);
}

TEST_F(Connect, ASwappedHostKeyIsRefusedBeforeAuthenticationAndNothingIsWritten) {
    const fs::path store = ssh_known_hosts::store_path(app()).value();
    fs::create_directories(store.parent_path());
    // The entry has the peer's real address, port and key type but another fingerprint, so only
    // the fingerprint can cause the refusal.
    const std::string saved = R"({"v":1,"hosts":[{"host":"127.0.0.1","port":)" + std::to_string(peer().port()) +
                              R"(,"keyType":"ssh-ed25519","fingerprint":"SHA256:someoneelse","addedAtMs":1}]})";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the connect reads it.
    std::ofstream(store) << saved;
    // Attended on purpose: a question would be possible here, so the empty prompt list below shows
    // that a changed key is not offered for acceptance.
    auto r = connect_ssh(app(), "given", password_user(peer().port()), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("HOST_KEY_CHANGED: the host key of 127.0.0.1:" + std::to_string(peer().port()) +
                                      " has changed (saved ssh-ed25519 SHA256:someoneelse, server now presents "))
        << r.error();
    // Compares the whole text, so even a rewrite with equal content but other formatting would
    // fail.
    EXPECT_EQ(read_file(store), saved);
    EXPECT_EQ(events_named("ssh:host_key_changed").size(), 1u);
    EXPECT_TRUE(events_named("ssh:host_key_prompt").empty());
}

TEST_F(Connect, AuthenticationChoosesTheKeyFirstAndNeverFallsBack) {
    trust_peer();
    const std::uint16_t port = peer().port();
    // The user name follows from the key: quorvy-key when one is given, quorvy-pw otherwise.
    auto key_user = [&](std::optional<std::string> key, std::optional<std::string> pass = std::nullopt,
                        std::optional<std::string> phrase = std::nullopt) {
        // Braced initialisers are evaluated left to right, so key is tested for the user name
        // before it is moved from.
        return SshCredentials{"127.0.0.1", port, key ? "quorvy-key" : "quorvy-pw", std::move(pass), std::move(key),
                              std::move(phrase)};
    };
    auto pw = [&](std::string user, std::optional<std::string> pass, std::optional<std::string> key,
                  std::uint16_t at = 0) {
        // A port of 0 stands for the shared peer.
        return SshCredentials{"127.0.0.1", at ? at : port, std::move(user), std::move(pass), std::move(key), std::nullopt};
    };
    struct Case {
        const char* what;
        SshCredentials creds;
        std::string outcome;  // "ok" or the start of the error
    };
    // In the refused-key case the password is the right one and would succeed if tried, so the key
    // error proves that there is no fallback. The blank key holds only white space and counts as
    // no key at all.
    const Case cases[] = {
        {"ed25519 key", key_user(peer().client_key()), "ok"},
        {"PEM rsa key, empty passphrase", key_user(peer().client_rsa_pem(), std::nullopt, ""), "ok"},
        {"password", password_user(port), "ok"},
        {"blank key falls to the password", pw("quorvy-pw", "pw-secret", " \n\t "), "ok"},
        {"wrong password", pw("quorvy-pw", "nope", std::nullopt), "ssh password auth failed: [Session(-18)] "},
        {"refused key, password never tried", pw("quorvy-pw", "pw-secret", peer().client_key()),
         "ssh key auth failed: [Session("},
        {"nothing to offer", pw("quorvy-pw", std::nullopt, std::nullopt), std::string(kNoCredentials)},
    };
    for (const auto& c : cases) {
        auto r = connect_ssh(app(), "given", c.creds, true);
        const std::string seen = r ? "ok" : r.error();
        EXPECT_TRUE(seen.starts_with(c.outcome)) << c.what << ": " << seen;
    }

    // Without given credentials the first argument is looked up as an item id. The colon decides:
    // "team:" is taken as a team reference, "team" as an ordinary id that does not exist.
    EXPECT_EQ(connect_ssh(app(), "team:", std::nullopt, true).error(), kTeamNotResolved);
    EXPECT_EQ(connect_ssh(app(), "team", std::nullopt, true).error(), "item not found");
    const int closed = free_port();
    // These credentials hold neither password nor key, yet the connection error is reported, so
    // connecting comes before that check.
    EXPECT_EQ(connect_ssh(app(), "given", pw("u", std::nullopt, std::nullopt, static_cast<std::uint16_t>(closed)), true).error(),
              "cannot connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
    // An untrusted host is refused before the missing credentials are noticed.
    auto localhost = pw("quorvy-pw", std::nullopt, std::nullopt);
    localhost.host = "LocalHost";
    auto untrusted = connect_ssh(app(), "given", localhost, true);
    EXPECT_TRUE(untrusted.error().starts_with("HOST_KEY_UNTRUSTED: the host key of localhost:")) << untrusted.error();
}

}  // namespace
}  // namespace quorvy::ssh_term::test

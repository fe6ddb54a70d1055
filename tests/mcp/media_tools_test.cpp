// The media upload tool against the stand-in attachment store: the form and
// its order, the encrypted blob, every server answer, the argument and folder
// refusals, and the application's side in the real shell.
#include <openssl/evp.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "mcp_media/mcp_media.hpp"
#include "mcp/server/settings.hpp"
#include "standins/account_attachments/standin.hpp"
#include "support/headless_app.hpp"
#include "sync/engine/engine.hpp"

namespace {

namespace mt = quorvy::mcp::media_tools;
namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;

// Fourteen bytes: the eight of the PNG signature, then "pixels". Type detection reads the
// signature, so this passes as an image though no decoder would accept it, and the size and blob
// checks below work from that length of 14.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Creates the missing parent folders first, so tests can name nested paths freely. The stream is a
// temporary that closes at the end of its statement, so the bytes are on disk before an upload
// opens the file.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Reverses the upload's AES-256-GCM encryption. The blob is a 12-byte nonce, the ciphertext and a
// 16-byte tag. Failures come back as marker texts rather than exceptions, so a comparison with the
// file's bytes fails and prints the reason.
std::string decrypt(const std::string& blob, const std::string& key_b64) {
    auto key = quorvy::common::base64::decode(key_b64);
    if (!key || key->size() != 32 || blob.size() < 28) return "<bad key or blob>";
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    // Nonce and tag take 12 + 16 = 28 bytes, so a 14-byte file gives a 42-byte blob: n is 14, the
    // ciphertext starts at offset 12 and the tag at 26. The size check above keeps this from going
    // negative.
    const int n = static_cast<int>(blob.size() - 28);
    std::string out(static_cast<std::size_t>(n), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    // The order matters: the nonce is the first 12 bytes, GCM's default length in OpenSSL, and the
    // expected tag must be set before the final call, which succeeds only if key, nonce,
    // ciphertext and tag agree. The chain stops at the first failure and the context is freed
    // either way.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), b) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, b + 12, n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 12 + n)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : "<tag mismatch>";
}

// The application as the tool sees it, posting to the stand-in for real.
struct TestEnv : mt::MediaEnv {
    // The fields are public so that a test can change them between calls; the overrides read them
    // afresh, and the tool holds the same object.
    std::vector<std::string> allowed;
    bool any = true;
    std::vector<std::string> own;
    // Empty means signed out: auth() then returns no session, whatever the token holds.
    std::optional<std::string> base;
    std::string token;
    // Counts attempts to send, so a test can prove that a refusal came before any request was
    // made.
    int posts = 0;

    // Folder identities kept so far, either put here by a test or added by keep_folder_check after
    // a first use.
    std::vector<quorvy::fs_guard::StoredRoot> checks;
    // Runs when the tool asks for the kept checks, after the folder rules passed.
    std::function<void()> on_checks;
    std::vector<std::string> folders() override { return allowed; }
    std::vector<quorvy::fs_guard::StoredRoot> folder_checks() override {
        if (on_checks) on_checks();
        return checks;
    }
    // Keeps the identity only when the root's path is, character for character, the folder as
    // listed. A folder listed through a link or with a trailing slash would differ from a plain
    // resolved path and leave nothing kept, which is why a test that counts the checks lists the
    // canonical path.
    void keep_folder_check(const std::string& folder, const quorvy::fs_guard::StoredRoot& root) override {
        if (root.path.native() == folder) checks.push_back(root);
    }
    bool any_folder() override { return any; }
    std::vector<std::string> blocked() override { return own; }
    // Builds a new session on each call, so a changed base or token takes effect with the next
    // upload.
    std::optional<mt::Session> auth() override {
        if (!base) return std::nullopt;
        return mt::Session{*base, quorvy::common::SecretBytes(token)};
    }
    std::expected<mt::ServerAnswer, std::string> post_attachment(const std::string& url,
                                                                 const quorvy::common::SecretBytes& t,
                                                                 const mt::AttachmentForm& form) override {
        ++posts;
        return mt::post_form(url, t, form);
    }
};

// Gives each test its own temporary tree, environment and tool, while the server is shared. The
// constructor copies the server's address and token before SetUp resets it, so a reset has to
// leave both as they were.
class MediaUpload : public ::testing::Test {
protected:
    MediaUpload() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvy-media-XXXXXX";
        root = ::mkdtemp(tmpl);
        env = std::make_shared<TestEnv>();
        env->base = server.base();
        env->token = server.token();
        // Plays the application's own data folder: files below it are refused even when any folder
        // is allowed.
        env->own = {(root / "appdata").string()};
        fs::create_directories(root / "appdata");
        tools = std::make_unique<mt::MediaTools>(env);
    }
    ~MediaUpload() override { fs::remove_all(root); }

    mt::Result upload(Json args) { return tools->call("media_upload", std::move(args)); }
    // Folds a result into one comparable word: "ok", the error's code, or a marker for an error
    // that carries no code.
    static std::string code_of(const mt::Result& r) { return r ? "ok" : r.error().code.value_or("<not ready>"); }

    static quorvy::testing::AttachmentStandIn& shared_server() {
        static quorvy::testing::AttachmentStandIn s;
        return s;
    }
    quorvy::testing::AttachmentStandIn& server = shared_server();
    fs::path root;
    std::shared_ptr<TestEnv> env;
    std::unique_ptr<mt::MediaTools> tools;
    void SetUp() override { server.reset(); }
};

TEST_F(MediaUpload, SendsTheFormInOrderAndTheBlobDecryptsToTheFile) {
    // One upload and what it should produce. An empty scope leaves the argument out altogether,
    // and next_start is only the beginning of the hint, so its later wording may change without
    // breaking the test.
    struct Case {
        std::string what;
        Json ids;
        std::optional<Json> scope;
        std::string base_suffix;
        std::vector<std::string> fields;
        std::string doc_uid, scope_type;
        std::string next_start;
    };
    // A task's doc_uid is its id plus "-cmt", so "T-1" gives "T-1-cmt", while a document's id is
    // sent unchanged. board_id is accepted but is not among the form's fields, an empty task_id
    // counts as absent, and team_id is added only for a team scope.
    const std::vector<Case> cases = {
        {"task, base with slashes", {{"task_id", "T-1"}, {"board_id", "b"}}, std::nullopt, "//",
         {"file", "name", "mime", "size", "doc_uid", "scope_type"}, "T-1-cmt", "personal",
         "Pass this attachment object to board_comment_add"},
        {"document in a team", {{"document_id", "doc_9"}, {"task_id", ""}}, Json("team:42"), "",
         {"file", "name", "mime", "size", "doc_uid", "scope_type", "team_id"}, "doc_9", "team",
         "Pass this attachment object to document_write"},
        {"a personal workspace is not sent", {{"document_id", "d"}}, Json("personal/ws-1"), "",
         {"file", "name", "mime", "size", "doc_uid", "scope_type"}, "d", "personal", "Pass this"},
        {"a scope that is no text counts as personal", {{"document_id", "d"}}, Json(7), "",
         {"file", "name", "mime", "size", "doc_uid", "scope_type"}, "d", "personal", "Pass this"},
    };
    // PNG bytes under a .txt name: the type must come from the content, and the name sent must
    // follow it, turning shot.txt into shot.png.
    write_file(root / "shots/shot.txt", kPng);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's entry, so that the journal holds exactly one request below.
        server.reset();
        env->base = server.base() + c.base_suffix;
        Json args = c.ids;
        args["path"] = (root / "shots/shot.txt").string();
        if (c.scope) args["scope"] = *c.scope;
        auto r = upload(args);
        ASSERT_TRUE(r) << code_of(r) << " " << r.error().message << server.log();
        const Json& a = (*r)["attachment"];
        std::vector<std::string> keys;
        // The keys are compared in the order they are stored. That order is not alphabetical, so
        // the test relies on this Json type keeping insertion order.
        for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"url", "key", "name", "mime", "size"}));
        EXPECT_EQ(a["name"], "shot.png");
        EXPECT_EQ(a["mime"], "image/png");
        // The size is that of the plain file, 14, not of the encrypted blob.
        EXPECT_EQ(a["size"], kPng.size());
        // Padded base64 turns the 32 key bytes into 44 characters.
        EXPECT_EQ(a["key"].get<std::string>().size(), 44u);
        EXPECT_TRUE((*r)["next"].get<std::string>().starts_with(c.next_start));

        const Json journal = server.journal();
        ASSERT_EQ(journal.size(), 1u);
        const Json& e = journal[0];
        EXPECT_TRUE(e["auth"].get<bool>());
        EXPECT_FALSE(e.contains("error")) << e.dump();
        // An exact match in order: it also shows that the encryption key is not sent as a field,
        // since the key is handed back to the caller alone.
        EXPECT_EQ(e["fields"].get<std::vector<std::string>>(), c.fields);
        EXPECT_EQ(e["values"]["size"], std::to_string(kPng.size()));
        EXPECT_EQ(e["values"]["doc_uid"], c.doc_uid);
        EXPECT_EQ(e["values"]["scope_type"], c.scope_type);
        if (c.scope_type == "team") {
            EXPECT_EQ(e["values"]["team_id"], "42");
        }
        EXPECT_EQ(e["file_name"], "shot.png.bin");
        // The stored blob is longer than the declared size by nonce and tag: 14 + 28 = 42 bytes.
        EXPECT_EQ(e["blob_size"], kPng.size() + 28);
        // Closes the circle: the returned url finds the stored blob, and the returned key must
        // open it and give back the file's bytes.
        const std::string blob = server.blob(a["url"].get<std::string>());
        EXPECT_EQ(decrypt(blob, a["key"].get<std::string>()), kPng);
    }
    // A fresh key and nonce for every upload.
    auto first = upload({{"path", (root / "shots/shot.txt").string()}, {"document_id", "d"}});
    auto second = upload({{"path", (root / "shots/shot.txt").string()}, {"document_id", "d"}});
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)["attachment"]["key"], (*second)["attachment"]["key"]);
}

TEST_F(MediaUpload, EveryServerAnswerMapsToItsCode) {
    struct Case {
        long status;
        std::optional<std::string> body;
        std::string code, message;
    };
    // Success needs both a 200 or 201 and a url that is non-empty text; a body without one, or one
    // that is not JSON, is a failed write. For other statuses the status decides alone: a 500 with
    // a usable url still fails, and a 302 gets the general failure.
    const std::vector<Case> cases = {
        {200, R"({"url":"https://files.example/a"})", "ok", ""},
        {201, std::nullopt, "ok", ""},
        {200, R"({"id":"x"})", "write_failed", "The server did not return the attachment."},
        {201, R"({"url":""})", "write_failed", "The server did not return the attachment."},
        {200, R"({"url":7})", "write_failed", "The server did not return the attachment."},
        {200, "<html>ok</html>", "write_failed", "The server did not return the attachment."},
        {401, "{}", "sign_in_required", "The user's Quorvy session has expired."},
        {403, "{}", "forbidden", "No write access to that scope."},
        {413, "{}", "too_large", "The server refused the file as too large."},
        {422, "{}", "unsupported_type", "The server does not accept this file type yet."},
        {503, "{}", "storage_unconfigured", "File storage is not configured on this server."},
        {500, R"({"url":"x"})", "write_failed", "The upload failed."},
        {302, "{}", "write_failed", "The upload failed."},
    };
    write_file(root / "a.png", kPng);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.value_or("<default>"));
        // The set answer stays in force until it is replaced or reset, so each case sets its own
        // before uploading.
        server.answer(c.status, c.body);
        auto r = upload({{"path", (root / "a.png").string()}, {"task_id", "t"}});
        EXPECT_EQ(code_of(r), c.code);
        if (!r) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    server.reset();
    // The stand-in's own refusal of a wrong bearer.
    env->token = "someone-else";
    auto wrong = upload({{"path", (root / "a.png").string()}, {"task_id", "t"}});
    EXPECT_EQ(code_of(wrong), "sign_in_required");
    // The request did arrive: the refusal came from the server's 401 and not from a check before
    // sending.
    EXPECT_FALSE(server.journal()[0]["auth"].get<bool>());
    // Nothing listening.
    env->base = "http://127.0.0.1:" + std::to_string(quorvy::testing::free_port());
    auto offline = upload({{"path", (root / "a.png").string()}, {"task_id", "t"}});
    // A failed connection has no status to map, so it gets a code of its own, apart from the
    // server's answers.
    EXPECT_EQ(code_of(offline), "offline");
    EXPECT_EQ(offline.error().message, "Could not reach the Quorvy server. Try again when online.");
}

TEST_F(MediaUpload, BadArgumentsAreRefusedAndNothingIsSent) {
    // The file exists and is a valid image, so in the cases that pass it the argument under test
    // is the only reason for a refusal.
    write_file(root / "a.png", kPng);
    const std::string file = (root / "a.png").string();
    struct Case {
        Json args;
        std::string code, message;
    };
    const std::string scope_msg = R"(scope must be "personal", "personal/<workspaceId>" or "team:<teamId>".)";
    // Ids that are empty or not text count as missing, so task_id 12 gets the "Pass task_id"
    // message, while a text id with a dot, a slash or 61 characters is called invalid. Scope
    // differs: a number counts as personal, as tested above, but text must match one of the forms
    // exactly, so "Personal" with a capital is refused.
    const std::vector<Case> cases = {
        {{{"path", file}, {"task_id", "t"}, {"document_id", "d"}}, "invalid_arguments",
         "Pass task_id (for a comment) or document_id (for a document), not both."},
        {{{"path", file}}, "invalid_arguments",
         "Pass task_id (with board_id) for a comment, or document_id for a document."},
        {{{"path", file}, {"task_id", ""}, {"document_id", ""}}, "invalid_arguments",
         "Pass task_id (with board_id) for a comment, or document_id for a document."},
        {{{"path", file}, {"task_id", 12}}, "invalid_arguments",
         "Pass task_id (with board_id) for a comment, or document_id for a document."},
        {{{"path", file}, {"task_id", std::string(61, 'a')}}, "invalid_arguments", "task_id is not a valid task id."},
        {{{"path", file}, {"task_id", "a.b"}}, "invalid_arguments", "task_id is not a valid task id."},
        {{{"path", file}, {"document_id", "d/e"}}, "invalid_arguments", "document_id is not a valid document id."},
        {{{"path", file}, {"task_id", "t"}, {"scope", "team:abc"}}, "invalid_arguments", scope_msg},
        {{{"path", file}, {"task_id", "t"}, {"scope", "team:"}}, "invalid_arguments", scope_msg},
        {{{"path", file}, {"task_id", "t"}, {"scope", "team:4 2"}}, "invalid_arguments", scope_msg},
        {{{"path", file}, {"task_id", "t"}, {"scope", "personal/"}}, "invalid_arguments", scope_msg},
        {{{"path", file}, {"task_id", "t"}, {"scope", "personal/a.b"}}, "invalid_arguments", scope_msg},
        {{{"path", file}, {"task_id", "t"}, {"scope", "Personal"}}, "invalid_arguments", scope_msg},
        {{{"path", "a.png"}, {"task_id", "t"}}, "invalid_path", "path must be an absolute path to a file."},
        {{{"task_id", "t"}}, "invalid_path", "path must be an absolute path to a file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = upload(c.args);
        EXPECT_EQ(code_of(r), c.code);
        if (!r) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // Signs the user out. The arguments and the file are good now, so the missing session is what
    // refuses the call.
    env->base.reset();
    auto signed_out = upload({{"path", file}, {"task_id", "t"}});
    EXPECT_EQ(code_of(signed_out), "sign_in_required");
    EXPECT_EQ(signed_out.error().message,
              "The user is not signed in to Quorvy; attachments are stored in their account.");
    // Covers the whole test, the signed-out call included: the counter shows that no send was
    // tried, and the empty journal confirms it from the server's side.
    EXPECT_EQ(env->posts, 0);
    EXPECT_TRUE(server.journal().empty());
    // Another tool name is not this host's.
    auto other = tools->call("media_list", Json::object());
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is_not_ready());
}

// A folder kept by its name alone (allowed before folders were kept by device
// and inode) keeps the folder of its first use: exchanged after it with
// another real folder, the upload is refused and nothing is sent.
TEST_F(MediaUpload, AFolderKeptByNameKeepsTheFolderOfItsFirstUse) {
    // Two real folders side by side under one parent, so their names can be exchanged with a
    // single rename call.
    const fs::path shots = root / "home/u/shots", other = root / "home/u/other";
    write_file(shots / "a.png", kPng);
    // The same file name but a longer content, so the size in an answer would tell which of the
    // two files was read.
    write_file(other / "a.png", kPng + " the account's, longer");
    env->any = false;
    // The canonical form, because TestEnv keeps an identity only if the resolved path equals this
    // text; a temporary folder reached through a link would otherwise leave checks empty.
    env->allowed = {fs::canonical(shots).string()};
    const Json args = {{"path", (shots / "a.png").string()}, {"task_id", "t1"}};
    auto first = upload(args);
    ASSERT_TRUE(first) << first.error().message;
    // The first upload must have stored the folder's identity through keep_folder_check; the
    // refusal after the exchange depends on it.
    ASSERT_EQ(env->checks.size(), 1u) << "the first use kept no identity";
    EXPECT_EQ(env->checks[0].path, fs::canonical(shots));

    // An O_PATH descriptor is enough to serve as the base for the two relative names in renameat2.
    const int home = ::open((root / "home/u").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    // RENAME_EXCHANGE swaps both names in one atomic step, so "shots" exists throughout and the
    // path still leads to a real file. Only the folder's identity has changed, which a check by
    // name could not notice.
    ASSERT_EQ(::renameat2(home, "shots", home, "other", RENAME_EXCHANGE), 0);
    ::close(home);
    const int posts = env->posts;
    auto swapped = upload(args);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(code_of(swapped), "folder_not_allowed");
    // The message has to name the folder as changed, which sets this refusal apart from the one
    // for a file outside the allowed folders.
    EXPECT_EQ(swapped.error().message, quorvy::fs_guard::root_changed_text(fs::canonical(shots)));
    EXPECT_EQ(env->posts, posts);
}

// A picked folder swapped for another folder of the same name (a rename, no
// link): the kept device and inode no longer match and nothing is sent. Then
// raced: while the two folders keep trading names, every upload that goes
// through is the user's file.
TEST_F(MediaUpload, APickedFolderSwappedForAnotherIsRefused) {
    const fs::path shots = root / "home/u/shots", other = root / "home/u/other";
    write_file(shots / "a.png", kPng);
    write_file(other / "a.png", kPng + " the account's, longer");
    // Takes the folder's identity at the moment of choosing, as opposed to the test above, where
    // the first upload does so.
    auto chosen = quorvy::fs_guard::choose_root(shots, {});
    ASSERT_TRUE(chosen) << chosen.error();
    env->any = false;
    env->allowed = {chosen->path.string()};
    // Put in place before the first upload, so the folder is already bound to its device and
    // inode.
    env->checks = {*chosen};
    const Json args = {{"path", (shots / "a.png").string()}, {"task_id", "t1"}};
    auto plain = upload(args);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ((*plain)["attachment"]["size"], kPng.size());

    const int home = ::open((root / "home/u").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_EQ(::renameat2(home, "shots", home, "other", RENAME_EXCHANGE), 0);
    const int posts = env->posts;
    auto swapped = upload(args);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(code_of(swapped), "folder_not_allowed");
    EXPECT_EQ(swapped.error().message, quorvy::fs_guard::root_changed_text(chosen->path));
    EXPECT_EQ(env->posts, posts);
    // Exchanges the names back, so that the race starts with the user's folder under "shots".
    ASSERT_EQ(::renameat2(home, "shots", home, "other", RENAME_EXCHANGE), 0);

    std::atomic<bool> running{true};
    // Each round exchanges the names twice and so ends with the user's folder in place; the yields
    // then leave a longer stretch in which an upload can succeed. From here to the join nothing
    // may return early, such as a failed ASSERT, because destroying a thread that is still
    // joinable ends the process.
    std::thread racer([&] {
        while (running) {
            (void)::renameat2(home, "shots", home, "other", RENAME_EXCHANGE);
            (void)::renameat2(home, "shots", home, "other", RENAME_EXCHANGE);
            for (int k = 0; k < 100; ++k) std::this_thread::yield();
        }
    });
    int sent = 0, other_sent = 0;
    // More runs, up to four times as many, until a few went through on a busy machine.
    for (int i = 0; i < 200 || (sent < 5 && i < 800); ++i) {
        auto r = upload(args);
        // A refusal is a correct outcome while the names are changing, so only uploads that went
        // through are judged.
        if (!r) continue;
        ++sent;
        // Adds one when the reported size is not 14, which means the longer file from the other
        // folder was read.
        other_sent += (*r)["attachment"]["size"] != kPng.size();
    }
    // Must come before the join, or the racer would never leave its loop.
    running = false;
    racer.join();
    ::close(home);
    EXPECT_EQ(other_sent, 0) << other_sent << " of " << sent << " uploads were the other folder's file";
    EXPECT_GT(sent, 0) << "no upload went through, so nothing was raced";
}

// An allowed folder kept without its device and inode (picked before they
// were kept) is used only when its name is that folder itself: swapped for a
// link to another folder, it hands out nothing of that folder. A folder that
// disappears while the file is checked answers the whole refusal.
TEST_F(MediaUpload, AFolderKeptByNameOnlyIsNotFollowedThroughALink) {
    const fs::path shots = root / "home/u/shots", other = root / "home/u/other";
    write_file(shots / "a.png", kPng);
    write_file(other / "a.png", kPng + " the other folder's, longer");
    env->any = false;
    // Listed by name with checks left empty, the state of a folder picked before identities were
    // kept.
    env->allowed = {shots.string()};
    const Json args = {{"path", (shots / "a.png").string()}, {"task_id", "t1"}};
    auto plain = upload(args);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ((*plain)["attachment"]["size"], kPng.size());

    // The real folder moves aside and a link takes its name, so the listed path now leads to the
    // other folder, whose a.png does exist.
    fs::rename(shots, root / "home/u/shots.away");
    fs::create_directory_symlink(other, shots);
    const int posts = env->posts;
    auto linked = upload(args);
    ASSERT_FALSE(linked);
    EXPECT_EQ(code_of(linked), "folder_not_allowed");
    EXPECT_EQ(linked.error().message, quorvy::fs_guard::root_changed_text(shots));
    EXPECT_EQ(env->posts, posts);
    // Removes the link itself and leaves its target alone, which frees the name for the real
    // folder to return.
    fs::remove(shots);
    fs::rename(root / "home/u/shots.away", shots);

    // Moves the folder away between the folder rules and the identity check. The earlier rules
    // have already accepted the path, so this reaches the case where the folder vanishes halfway
    // through a call.
    env->on_checks = [&] { fs::rename(shots, root / "home/u/shots.gone"); };
    auto gone = upload(args);
    // The hook captures locals of this test by reference, while env belongs to the fixture and
    // lives longer.
    env->on_checks = nullptr;
    ASSERT_FALSE(gone);
    EXPECT_EQ(code_of(gone), "folder_not_allowed");
    // A folder that is gone gets the general "outside the folders" text, not the text for a
    // changed folder that the link received above.
    EXPECT_EQ(gone.error().message,
              "That file is outside the folders the user allowed for attachments (Settings \u2192 MCP \u2192 "
              "Attachments). Save it into one of them, or ask the user to allow its folder.");
    EXPECT_EQ(env->posts, posts);
}

TEST_F(MediaUpload, FolderRulesAndSizes) {
    const fs::path shots = root / "home/u/shots";
    write_file(shots / "a.png", kPng);
    // Shares its beginning with "shots" as text, so a plain prefix comparison would wrongly let it
    // in; the match has to respect whole path components.
    write_file(root / "home/u/shots2/a.png", kPng);
    write_file(root / "outside/b.png", kPng);
    // Links inside the allowed folder are judged by where they lead: this one leaves it for a
    // plain folder, the later one for the application's data.
    fs::create_symlink(root / "outside/b.png", shots / "link.png");
    write_file(root / "appdata/c.png", kPng);
    fs::create_symlink(root / "appdata/c.png", shots / "into_app.png");
    write_file(shots / "empty.png", "");
    write_file(shots / "notes.png", "just some text\n");
    // Exactly MAX_BYTES in total, as the filler is shortened by the 14 bytes of kPng; the next
    // file is one byte longer. Both begin with a PNG signature, so the size alone separates them.
    write_file(shots / "exact.png", kPng + std::string(mt::MAX_BYTES - kPng.size(), '\0'));
    write_file(shots / "over.png", kPng + std::string(mt::MAX_BYTES + 1 - kPng.size(), '\0'));
    fs::create_directories(shots / "folder");

    const std::string outside_msg =
        "That file is outside the folders the user allowed for attachments (Settings \u2192 MCP \u2192 Attachments). "
        "Save it into one of them, or ask the user to allow its folder.";
    const std::string app_msg =
        "That file is inside Quorvy's own data folders, which agents may not read. Use a screenshot or recording "
        "saved elsewhere.";
    struct Case {
        std::string path;
        bool any;
        std::string code, message;
    };
    // The application's own folders come before the other rules: appdata/c.png is refused even
    // with any folder allowed, and into_app.png gets that message although its target is also
    // outside "shots". The same link.png is refused or accepted depending on the any flag alone.
    const std::vector<Case> cases = {
        {"home/u/shots/a.png", false, "ok", ""},
        {"home/u/shots/link.png", false, "folder_not_allowed", outside_msg},
        {"home/u/shots/link.png", true, "ok", ""},
        {"home/u/shots2/a.png", false, "folder_not_allowed", outside_msg},
        {"home/u/shots/../shots2/a.png", false, "folder_not_allowed", outside_msg},
        {"outside/b.png", true, "ok", ""},
        {"appdata/c.png", true, "folder_not_allowed", app_msg},
        {"home/u/shots/into_app.png", false, "folder_not_allowed", app_msg},
        {"home/u/shots/missing.png", false, "not_found", "No file at that path."},
        {"home/u/shots/folder", false, "not_found", "That path is not a file."},
        {"home/u/shots/empty.png", false, "empty_file", "The file is empty."},
        {"home/u/shots/notes.png", true, "unsupported_type",
         "Only images (PNG, JPEG, GIF, WebP) and videos (MP4, MOV, WebM) can be attached."},
        {"home/u/shots/exact.png", false, "ok", ""},
        {"home/u/shots/over.png", false, "too_large", "Attachments can be up to 48 MB; this file is larger."},
    };
    // An allowed folder that does not resolve is skipped.
    env->allowed = {(root / "gone").string(), shots.string() + "/"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.any ? " (any folder)" : ""));
        // The usable folder is listed with a trailing slash, and files below it must match all the
        // same.
        env->any = c.any;
        auto r = upload({{"path", (root / c.path).string()}, {"document_id", "d"}});
        EXPECT_EQ(code_of(r), c.code) << (r ? "" : r.error().message);
        if (!r) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // No folder allowed: refused before the path is looked at.
    env->allowed.clear();
    env->any = false;
    // A relative path would normally give invalid_path, so getting no_folder_allowed instead
    // proves which check runs first.
    auto none = upload({{"path", "relative/x.png"}, {"document_id", "d"}});
    EXPECT_EQ(code_of(none), "no_folder_allowed");
    EXPECT_EQ(none.error().message,
              "No folder is allowed for attachments. The user adds one in Quorvy \u2192 Settings \u2192 MCP \u2192 "
              "Attachments (a folder picker); ask them to, then try again.");
}

TEST(MediaNames, TypeFromContentAndNameFromPath) {
    // An empty mime means the bytes must not be recognised; path and name are then unused.
    struct Case {
        std::string bytes;
        std::optional<std::string> mime;
        std::string path, name;
    };
    // The start of an MP4-style file: a four-byte box size, then "ftyp"; the cases append the
    // brand. The explicit length is needed because the text begins with zero bytes, where a plain
    // conversion would stop.
    const std::string ftyp = std::string("\0\0\0\x18", 4) + "ftyp";
    // An extension that does not fit the type is replaced, but .JPEG is kept in lower case as a
    // valid spelling. A name like ".png" has no extension to replace, so one is added:
    // ".png.webm". Control characters are dropped. Signatures cut short by one byte, such as seven
    // bytes of PNG or the brand "qt " without its last space, are not recognised.
    const std::vector<Case> cases = {
        {kPng, "image/png", "/s/shot.txt", "shot.png"},
        {"\xff\xd8\xff\xe0", "image/jpeg", "/s/a.JPEG", "a.jpeg"},
        {"\xff\xd8\xff", "image/jpeg", "/s/a.JPG", "a.jpg"},
        {"GIF89a..", "image/gif", "/s/g.gif", "g.gif"},
        {"GIF87a", "image/gif", "/s/g", "g.gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", "/s/b.png", "b.webp"},
        {"\x1a\x45\xdf\xa3", "video/webm", "/s/.png", ".png.webm"},
        {kPng, "image/png", "/s/.png", ".png.png"},
        {ftyp + "qt  ", "video/quicktime", "/s/clip.MOV", "clip.mov"},
        {ftyp + "isom", "video/mp4", "/s/clip.tar.gz", "clip.tar.mp4"},
        {ftyp + "mp42", "video/mp4", "/s/bad\x01name\x7f.mp4", "badname.mp4"},
        {ftyp + "heic", std::nullopt, "", ""},
        {ftyp + "avif", std::nullopt, "", ""},
        {ftyp + "qt ", std::nullopt, "", ""},
        {std::string("\x89PNG\r\n\x1a", 7), std::nullopt, "", ""},
        {std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt, "", ""},
        {"", std::nullopt, "", ""},
        {"plain text", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " / " + c.bytes);
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        auto type = mt::sniff({p, c.bytes.size()});
        // Fatal on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(type.has_value(), c.mime.has_value());
        if (!type) continue;
        EXPECT_EQ(type->mime, *c.mime);
        EXPECT_EQ(mt::declared_name(c.path, type->ext), c.name);
    }
    // Bytes that are not valid UTF-8 leave nothing usable of the name, so a fixed one takes its
    // place.
    EXPECT_EQ(mt::declared_name("/s/\xff\xfe.png", "png"), "attachment.png");
    // The limit of 120 applies to the name without its extension: 130 letters are cut to 120, then
    // ".gif" is added.
    EXPECT_EQ(mt::declared_name("/s/" + std::string(130, 'x') + ".gif", "gif"), std::string(120, 'x') + ".gif");
    // Characters, not bytes, are counted.
    std::string wide;
    for (int i = 0; i < 125; ++i) wide += "\u00e9";
    std::string cut;
    for (int i = 0; i < 120; ++i) cut += "\u00e9";
    // The accented letter takes two bytes in UTF-8, so the 120 kept characters are 240 bytes; a
    // limit counted in bytes would stop after 60.
    EXPECT_EQ(mt::declared_name("/s/" + wide + ".png", "png"), cut + ".png");
    // All trailing slashes of the base are dropped before the route is added, not just one.
    EXPECT_EQ(mt::upload_url("https://h/api///"), "https://h/api/documents/attachments");
    EXPECT_EQ(mt::Target{mt::Target::Task{"x"}}.doc_uid(), "x-cmt");
}

// The application's side in the real shell: the MCP settings' folders, the
// application's own folders and the sync engine's session.
TEST(AppMediaEnv, ReadsTheSettingsTheAppFoldersAndTheSession) {
    quorvy::testing::AttachmentStandIn server;
    quorvy::testing::HeadlessApp app;
    auto& handle = app.app();
    mt::AppMediaEnv env(handle);
    // The defaults of a new profile: any folder is allowed and none is listed.
    EXPECT_TRUE(env.any_folder());
    EXPECT_TRUE(env.folders().empty());
    const auto blocked = env.blocked();
    // Looks for the config and log folders by search, so the list may hold others in any order.
    EXPECT_NE(std::find(blocked.begin(), blocked.end(), handle.paths().app_config.string()), blocked.end());
    EXPECT_NE(std::find(blocked.begin(), blocked.end(), handle.paths().app_log.string()), blocked.end());

    const fs::path shots = handle.paths().home / "shots";
    write_file(shots / "a.gif", "GIF89a-picture");
    ASSERT_TRUE(quorvy::mcp::settings::update(handle, [&](quorvy::mcp::settings::McpSettings& s) {
        s.attachment_folders = {shots.string()};
        s.attachment_any_folder = false;
    }));
    // This env was built before the settings changed, so the new values show that it reads them at
    // the time of the call and keeps no copy.
    EXPECT_FALSE(env.any_folder());
    EXPECT_EQ(env.folders(), std::vector<std::string>{shots.string()});

    mt::MediaTools tools(std::make_shared<mt::AppMediaEnv>(handle));
    const Json args = {{"path", (shots / "a.gif").string()}, {"task_id", "t7"}};
    // The folder is allowed and the file is a valid GIF, so what is missing is the engine's
    // session.
    auto signed_out = tools.call("media_upload", args);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().code, "sign_in_required");

    quorvy::sync::engine::AuthCfg cfg;
    cfg.token = quorvy::common::SecretBytes(server.token());
    // The trailing slash checks that a base address stored this way still leads to the right
    // route.
    cfg.base_url = server.base() + "/";
    cfg.client_id = "client-1";
    ASSERT_TRUE(handle.try_state<quorvy::sync::engine::EngineState>()->set_auth(std::move(cfg)));
    // The same tool object that was refused a moment ago now succeeds, so the session is looked up
    // for each call.
    auto r = tools.call("media_upload", args);
    ASSERT_TRUE(r) << r.error().message << server.log();
    EXPECT_EQ((*r)["attachment"]["name"], "a.gif");
    // The id "t7" arrives as "t7-cmt", which shows the real environment feeding the same form as
    // the fixture's.
    EXPECT_EQ(server.journal()[0]["values"]["doc_uid"], "t7-cmt");
}

}  // namespace

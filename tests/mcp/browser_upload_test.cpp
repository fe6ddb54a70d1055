/*
 * Feeds literal paths and sizes to three functions of the upload tool, which need no common setup
 * and do not depend on each other. One gives the reason why a path counts as secret, or none; one
 * writes a byte count for people to read; one makes a path fit to show. Their results are compared
 * with the exact texts or constants.
 */
#include <gtest/gtest.h>

#include "mcp_browser/browser_upload/browser_upload.hpp"

namespace bu = quorvy::mcp::browser_upload;

TEST(SecretReason, NamesAndOrder) {
    struct Case {
        const char* path;
        std::optional<std::string_view> reason;
    };
    // Letter case is ignored and folders are judged before the file name, so .ssh/notes.txt gets
    // the folder's reason. A final "." is skipped, leaving id_rsa as the name, while a final ".."
    // leaves no name to judge.
    const Case cases[] = {
        {"/home/u/.ssh/config", bu::kCredentialFolder},
        {"/home/u/.ssh/notes.txt", bu::kCredentialFolder},
        {"/home/u/.SSH/x", bu::kCredentialFolder},
        {"/tmp/credentials", bu::kCredentialFolder},  // every component, the file name too
        {"/srv/app/.ENV.local", bu::kEnvironmentFile},
        {"/srv/app/.env", bu::kEnvironmentFile},
        {"/home/u/keys/server.PEM", bu::kKeyStore},
        {"/tmp/id_ed25519.pub", bu::kCredentialFile},
        {"/tmp/id_rsa.pub", bu::kCredentialFile},
        {"/tmp/Login Data", bu::kCredentialFile},
        {"/tmp/credentials.json", bu::kCredentialFile},
        {"/tmp/vault.kdbx", bu::kKeyStore},
        {"/tmp/x.keychain-db", bu::kKeyStore},
        {"/tmp/.envrc", std::nullopt},
        {"/tmp/id_ecdsa.pub", std::nullopt},
        {"/tmp/notes.key.txt", std::nullopt},
        {"/tmp/.pem", std::nullopt},  // a leading dot alone is no extension
        {"/tmp/photo.png", std::nullopt},
        {"/", std::nullopt},
        {"/tmp/id_rsa/..", std::nullopt},
        {"/tmp/id_rsa/.", bu::kCredentialFile},
        {"relative/.aws/config", bu::kCredentialFolder},
        {"/tmp/\xff.pem", bu::kKeyStore},
    };
    for (const auto& c : cases) EXPECT_EQ(bu::secret_reason(c.path), c.reason) << c.path;
}

TEST(SizeText, UnitsChangeOnTheUnroundedValue) {
    // 1048525 / 1024 is 1023.9502, which rounds to 1024.0 yet stays in KB because the value is
    // still under 1024. GB is the last unit, hence 5120.0 GB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},
        {1536, "1.5 KB"},     {1048524, "1023.9 KB"}, {1048525, "1024.0 KB"}, {1048576, "1.0 MB"},
        {2097152, "2.0 MB"},  {5497558138880ull, "5120.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(bu::size_text(bytes), text) << bytes;
}

TEST(DisplayPath, DropsExtendedLengthPrefixes) {
    EXPECT_EQ(bu::display_path(R"(\\?\UNC\server\share\a.txt)"), R"(\\server\share\a.txt)");
    EXPECT_EQ(bu::display_path(R"(\\?\C:\a.txt)"), R"(C:\a.txt)");
    EXPECT_EQ(bu::display_path("/home/u/a.txt"), "/home/u/a.txt");
    // A byte that is not valid UTF-8 is shown as U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(bu::display_path("/tmp/\xff"), "/tmp/\xEF\xBF\xBD");
}

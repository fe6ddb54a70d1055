// Certificate copies and spooled response deletion.
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.hpp"

using namespace quorvy::testing;
namespace files = quorvy::app_files;

namespace {
unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a path that stat cannot read gives mode 0 and fails the comparisons below.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the nine permission bits: 0100600 becomes 0600.
    return st.st_mode & 0777;
}
}  // namespace

TEST_F(FilesTest, CertificatesAreCopiedPrivatelyAndDeletedByExactName) {
    fs::path picked = home() / "picked";
    // The capitals in the extension matter: the copy must be named c1_cert.PEM, with the case
    // unchanged.
    write_file(picked / "client.PEM", "cert bytes");
    write_file(picked / "client.crt", "crt bytes");
    write_file(picked / "key.pem", "key bytes");
    write_file(picked / "ca", "ca bytes");
    fs::path certs = account() / "certs";
    // A copy is named id_type.extension, and a source without an extension gets .bin, as the ca
    // case shows.
    auto save = [&](const fs::path& source, const char* id, const char* type) {
        return show(files::save_certificate_file(app(), source.string(), id, type));
    };
    EXPECT_EQ(save(picked / "client.PEM", "c1", "cert"), "= \"" + (certs / "c1_cert.PEM").string() + "\"");
    EXPECT_EQ(save(picked / "client.crt", "c1", "cert"), "= \"" + (certs / "c1_cert.crt").string() + "\"");
    EXPECT_EQ(save(picked / "key.pem", "c1", "key"), "= \"" + (certs / "c1_key.pem").string() + "\"");
    EXPECT_EQ(save(picked / "ca", "c1", "ca"), "= \"" + (certs / "c1_ca.bin").string() + "\"");
    // The id c1_b also begins with "c1_", so deleting c1 by prefix alone would wrongly take this
    // copy too.
    EXPECT_EQ(save(picked / "key.pem", "c1_b", "key"), "= \"" + (certs / "c1_b_key.pem").string() + "\"");
    EXPECT_EQ(read_file(certs / "c1_key.pem"), "key bytes");
    EXPECT_EQ(mode_of(certs), 0700u);
    EXPECT_EQ(mode_of(certs / "c1_key.pem"), 0600u);
    // It has the prefix of c1 but no certificate type after it, so it must survive the deletion.
    write_file(certs / "c1_notes.txt", "kept");

    EXPECT_EQ(show(files::delete_certificate_file(app(), "c1")), "= null");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(certs)) left.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"c1_b_key.pem", "c1_notes.txt"})) << "only the copies of id c1 go";
    // An id with no copies is no failure as long as the certs folder exists; without the folder
    // the call fails, as the next test shows for account u2.
    EXPECT_EQ(show(files::delete_certificate_file(app(), "nobody-had-it")), "= null");
}

TEST_F(FilesTest, CertificateRefusals) {
    fs::path source = home() / "client.pem";
    write_file(source);
    write_file(data() / "vault.db");
    // The link lies outside the data folder but leads into it, so the check has to look at the
    // resolved path.
    fs::create_symlink(data() / "vault.db", home() / "link.pem");
    const std::string app_owned = "! app_owned: Quorvy's own data files cannot be opened or edited from here";
    auto save = [&](const fs::path& s, const std::string& id, const std::string& type) {
        return show(files::save_certificate_file(app(), s.string(), id, type));
    };
    EXPECT_EQ(save(source, "c1", "pem"), "! invalid certificate file type: pem");
    EXPECT_EQ(save(source, "c.1", "cert"), "! invalid certificate id");
    EXPECT_TRUE(fs::is_directory(account() / "certs")) << "the folder is made before the id is checked";
    EXPECT_EQ(save(data() / "vault.db", "c1", "cert"), app_owned);
    EXPECT_EQ(save(home() / "link.pem", "c1", "cert"), app_owned);
    EXPECT_EQ(save(home() / "missing.pem", "c1", "cert"),
              "! cannot resolve " + (home() / "missing.pem").string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(account() / "certs/c1_cert.pem"));

    EXPECT_EQ(show(files::delete_certificate_file(app(), "")), "! invalid certificate id");
    // Certificates belong to an account. The new one has no certs folder yet, so the deletion
    // fails when reading the folder, before it looks for c1.
    signed_in("u2");
    EXPECT_EQ(show(files::delete_certificate_file(app(), "c1")),
              "! Failed to read certs directory: No such file or directory");

    // Lets the other user reach the home folder, so that the source file's 0600 mode is the only
    // thing in the way.
    open_home_to_others();
    fs::path secret = home() / "root-only.pem";
    write_file(secret);
    ::chmod(secret.c_str(), 0600);
    // Back to the account whose certs folder the earlier calls made; it is then handed to the
    // unprivileged user, so writing the copy is not what fails.
    signed_in(std::nullopt);
    ::chown((account() / "certs").c_str(), 65534, 65534);  // only the source is out of reach
    EXPECT_EQ(run_as_nobody([&] { return save(secret, "c9", "cert"); }),
              "! Failed to copy certificate file: Permission denied");
}

TEST_F(FilesTest, OnlySpooledResponseFilesAreDeleted) {
    fs::path responses = account() / "temp/responses";
    // The spool folder does not exist yet, and that is reported before the file is considered.
    EXPECT_EQ(show(files::delete_temp_file(app(), (responses / "r1").string())),
              "! Temp dir unavailable: No such file or directory");
    write_file(responses / "r1", "body");
    write_file(responses / "sub/r2");
    write_file(account() / "other.txt");
    // The link lies in the spool folder but points out of it, so it is refused and its target
    // stays.
    fs::create_symlink(account() / "other.txt", responses / "link");
    EXPECT_EQ(show(files::delete_temp_file(app(), (responses / "r1").string())), "= null");
    EXPECT_FALSE(fs::exists(responses / "r1"));
    // A file that is already gone counts as deleted, so the call can be repeated.
    EXPECT_EQ(show(files::delete_temp_file(app(), (responses / "r1").string())), "= null");
    const std::string outside = "! Path is outside the allowed temp directory";
    // The folder itself and a subfolder are refused too: only files inside the spool folder
    // qualify.
    for (const fs::path& p : {responses, responses / "sub", account() / "other.txt", responses / "link"})
        EXPECT_EQ(show(files::delete_temp_file(app(), p.string())), outside) << p;
    EXPECT_TRUE(fs::exists(account() / "other.txt"));
    write_file(responses / "r3");
    // While r3 exists the path resolves to a file in the folder and is accepted.
    EXPECT_EQ(show(files::delete_temp_file(app(), (responses / "../responses/r3").string())), "= null");
    EXPECT_FALSE(fs::exists(responses / "r3"));
    // Once r3 is gone the same spelling can no longer be resolved and is refused, whereas the
    // plain path of a missing file was accepted above.
    EXPECT_EQ(show(files::delete_temp_file(app(), (responses / "../responses/r3").string())), outside);
}

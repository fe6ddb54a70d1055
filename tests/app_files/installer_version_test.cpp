// Installer version reading and the install decision, and the installer hand-off.
#include <cstring>
#include <memory>

#include "app_files/artifact_version.hpp"
#include "fixture.hpp"

using namespace quorvy::testing;
namespace files = quorvy::app_files;
namespace av = quorvy::app_files::artifact_version;
using av::ArtifactVersion;

namespace {

fs::path pe_fixture(const std::string& name) { return fs::path(QUORVY_PE_FIXTURES) / name; }

// Each char is converted to an unsigned byte, so values from 0x80 up do not turn negative in the
// arithmetic below.
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    std::string s = read_file(p);
    return {s.begin(), s.end()};
}

// The reader on a heap block of exactly these bytes, so a read past the end is caught.
std::optional<std::string> version_of_exact(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    // For n = 0 one byte is still allocated, but the span handed to the reader has length 0, so
    // even one byte read is too many.
    auto block = std::make_unique<std::uint8_t[]>(n == 0 ? 1 : n);
    if (n) std::memcpy(block.get(), bytes.data(), n);
    return av::pe_file_version(std::span<const std::uint8_t>(block.get(), n));
}

// Little-endian read: bytes 10 02 00 00 give 0x210. The top byte is widened to unsigned before the
// shift, because shifting a promoted int by 24 could reach its sign bit. There is no bounds check,
// so at + 3 must lie inside the vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
// Overwrites two bytes in place, low byte first; the vector never grows, so both positions must
// already exist.
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
// The 32-bit counterpart of put_u16: 0xFFFFFFF0 is stored as F0 FF FF FF.
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Offsets of the fixture's PE structures, found the simple way for crafting damage.
struct PeLayout {
    // All are offsets from the start of the file, not virtual addresses. Zero means that the
    // structure was not found.
    std::size_t pe = 0, rsrc_header = 0, base = 0, version_entry = 0, data_entry = 0, signature = 0;
};
// Follows offsets without checking them, so it may be given intact fixtures but not damaged or
// shortened bytes. The tests take the layout first and then apply the damage.
PeLayout layout_of(const std::vector<std::uint8_t>& b) {
    PeLayout l;
    // The DOS header keeps the file offset of the PE signature at byte 60.
    l.pe = u32_at(b, 60);
    // The section count is a 16-bit field after the 4-byte signature and the 2-byte machine type.
    std::size_t sections = b[l.pe + 6] | (b[l.pe + 7] << 8);
    // The section table follows the signature (4 bytes), the COFF header (20) and the optional
    // header, whose size is stored at pe + 20. With an optional header of 240 bytes the table
    // starts at pe + 264.
    std::size_t table = l.pe + 24 + (b[l.pe + 20] | (b[l.pe + 21] << 8));
    // Section headers are 40 bytes each and begin with the name.
    for (std::size_t i = 0; i < sections; ++i)
        if (std::memcmp(&b[table + 40 * i], ".rsrc", 5) == 0) l.rsrc_header = table + 40 * i;
    // Field 20 of a section header is the position of its data in the file; field 12, used further
    // down, is its virtual address.
    l.base = u32_at(b, l.rsrc_header + 20);
    // A resource directory has a 16-byte header that ends in two 16-bit counts, named entries and
    // numbered entries. Their sum is the number of 8-byte entries that follow.
    std::size_t count = (b[l.base + 12] | (b[l.base + 13] << 8)) + (b[l.base + 14] | (b[l.base + 15] << 8));
    // At the root an entry's first word is the resource type, and 16 is the version type.
    for (std::size_t i = 0; i < count; ++i)
        if (u32_at(b, l.base + 16 + 8 * i) == 16) l.version_entry = l.base + 16 + 8 * i;
    // The top bit of an entry's second word marks a subdirectory and is masked off; the other 31
    // bits are an offset from the resource base, not from the directory that holds the entry.
    std::size_t type_dir = l.base + (u32_at(b, l.version_entry + 4) & 0x7FFFFFFF);
    // 20 is the 16-byte directory header plus the 4-byte id of the first entry, so this takes the
    // first name without looking at the others.
    std::size_t name_dir = l.base + (u32_at(b, type_dir + 20) & 0x7FFFFFFF);
    // At the language level the offset has no top bit, because it leads to a data entry instead of
    // another directory. That entry starts with the virtual address of the data, followed by its
    // size.
    l.data_entry = l.base + u32_at(b, name_dir + 20);
    // Scans for the marker at the start of the fixed version information instead of walking to it.
    // The last match wins, and the loop bound keeps the 4-byte read inside the file.
    for (std::size_t p = 0; p + 4 <= b.size(); ++p)
        if (u32_at(b, p) == 0xFEEF04BD) l.signature = p;
    return l;
}

}  // namespace

// Parsing trims whitespace, drops any leading lowercase v and cuts the text at the first "-" or
// "+". So "-1" leaves nothing to parse and fails, as does an empty part in "2..1". A part must fit
// in 64 bits: the largest value passes and the next one is refused, not wrapped.
TEST(VersionText, ParsesTheCoreAndComparesPadded) {
    using V = std::vector<std::uint64_t>;
    struct Case {
        const char* text;
        std::optional<V> parsed;
    };
    for (const auto& c : std::vector<Case>{
             {"v2.1.0", V{2, 1, 0}},
             {"vv1.2", V{1, 2}},
             {" \t2.1.0\n", V{2, 1, 0}},
             {"2.1.0+build.7", V{2, 1, 0}},
             {"2.1.0-beta.1+x", V{2, 1, 0}},
             {"2.1", V{2, 1}},
             {"18446744073709551615", V{18446744073709551615ull}},
             {"18446744073709551616", std::nullopt},
             {"V2.1", std::nullopt},
             {"2.1.x", std::nullopt},
             {"2..1", std::nullopt},
             {"1.", std::nullopt},
             {"-1", std::nullopt},
             {"+3", std::nullopt},
             {"", std::nullopt},
             {"v", std::nullopt},
         })
        EXPECT_EQ(av::parse_version(c.text), c.parsed) << c.text;

    using O = std::strong_ordering;
    // Parts are compared as numbers, so 1.10 is above 1.9, and the shorter version is padded with
    // zeros, so 1.2 equals 1.2.0. Suffixes do not count. If either side cannot be parsed there is
    // no order at all, which callers must not take for equal.
    struct Cmp {
        const char *a, *b;
        std::optional<O> order;
    };
    for (const auto& c : std::vector<Cmp>{{"1.2", "1.2.0", O::equal},
                                          {"1.10", "1.9", O::greater},
                                          {"2.0.0-beta", "2.0.0", O::equal},
                                          {"1.2.3", "1.2.4", O::less},
                                          {"1.0.0.1", "1", O::greater},
                                          {"x", "1", std::nullopt},
                                          {"1", "", std::nullopt}})
        EXPECT_EQ(av::version_cmp(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The checks run in a fixed order: whether the artifact has a version, whether it is newer than
// the installed one, and last whether it matches what the manifest declared. A suffix does not
// count, so 2.0.0 is not newer than 2.0.0-beta.1 and is refused.
TEST(InstallDecision, RefusesWhatIsNotProvablyTheAnnouncedNewerBuild) {
    const std::string not_newer = "Refusing to install: the downloaded build is version ";
    struct Case {
        ArtifactVersion artifact;
        const char* installed;
        // The version declared by the manifest. Absent, empty and blank all skip the match; other
        // text is compared as a version, so "v1.3" matches 1.3.0, and text that cannot be parsed,
        // such as "latest", is a mismatch.
        std::optional<std::string> expected;
        // No value means that the install may go ahead; otherwise this is the full refusal. The
        // declared version is quoted untrimmed, which is why " 1.4 " leaves double spaces in the
        // message.
        std::optional<std::string> answer;
    };
    for (const auto& c : std::vector<Case>{
             {ArtifactVersion::unverifiable("why"), "1.0.0", std::nullopt,
              "Refusing to install: the update's real version could not be verified (why)."},
             {ArtifactVersion::unreadable("bad"), "1.0.0", std::nullopt,
              "Refusing to install: this artifact's version should have been readable and was not (bad)."},
             {ArtifactVersion::found("1.x"), "1.0.0", std::nullopt,
              "Refusing to install: cannot compare artifact version \"1.x\" with installed version \"1.0.0\"."},
             {ArtifactVersion::found("2.0"), "a\"b", std::nullopt,
              "Refusing to install: cannot compare artifact version \"2.0\" with installed version \"a\\\"b\"."},
             {ArtifactVersion::found("1.2.0"), "1.2.0", std::nullopt,
              not_newer + "1.2.0, which is not newer than the installed version 1.2.0. The update manifest may have "
                          "been tampered with."},
             {ArtifactVersion::found("1.2"), "1.2.0", std::nullopt,
              not_newer + "1.2, which is not newer than the installed version 1.2.0. The update manifest may have "
                          "been tampered with."},
             {ArtifactVersion::found("2.0.0"), "2.0.0-beta.1", std::nullopt,
              not_newer + "2.0.0, which is not newer than the installed version 2.0.0-beta.1. The update manifest "
                          "may have been tampered with."},
             {ArtifactVersion::found("1.3.0"), "1.2.0", std::nullopt, std::nullopt},
             {ArtifactVersion::found("1.3.0"), "1.2.0", "", std::nullopt},
             {ArtifactVersion::found("1.3.0"), "1.2.0", "  ", std::nullopt},
             {ArtifactVersion::found("1.3.0"), "1.2.0", "v1.3", std::nullopt},
             {ArtifactVersion::found("1.3.0"), "1.2.0", " 1.4 ",
              "Refusing to install: the update manifest declared version  1.4  but the downloaded build is version "
              "1.3.0."},
             {ArtifactVersion::found("1.3.0"), "1.2.0", "latest",
              "Refusing to install: the update manifest declared version latest but the downloaded build is version "
              "1.3.0."},
         })
        EXPECT_EQ(av::check_artifact_version(c.artifact, c.installed, c.expected), c.answer) << c.artifact.text;
}

// The extension, lower-cased, picks the answer. A name such as ".exe" counts as having no
// extension under the filesystem library's rules, so its message shows a lone dot. Unverifiable is
// for formats that cannot be read here; a .exe that fails to read is unreadable instead.
TEST(ArtifactReader, NamesWhatItCannotVerifyByExtension) {
    TempHome home;
    auto unverifiable = [](const std::string& why) { return ArtifactVersion::unverifiable(why); };
    struct Case {
        const char* name;
        ArtifactVersion answer;
    };
    for (const auto& c : std::vector<Case>{
             {"x.dmg", unverifiable("a .dmg can only be inspected on macOS (needs hdiutil)")},
             {"x.MSI", unverifiable(".msi carries its version in an OLE2 compound-document property table, which "
                                    "this build cannot parse")},
             {"Quorvy.AppImage", unverifiable("no readable embedded version for a .appimage artifact")},
             {"quorvy_1.2.3_amd64.deb", unverifiable("no readable embedded version for a .deb artifact")},
             {"quorvy-1.2.3.x86_64.rpm", unverifiable("no readable embedded version for a .rpm artifact")},
             {"installer", unverifiable("no readable embedded version for a . artifact")},
             {".exe", unverifiable("no readable embedded version for a . artifact")},
             {"missing.exe", ArtifactVersion::unreadable(
                                 "unreadable .exe version resource: read failed: No such file or directory")},
         }) {
        fs::path p = home.path() / c.name;
        // The missing file has to stay absent so that its row reaches the read error. The others
        // share one dummy content, which shows that their answers do not come from the bytes.
        if (std::string(c.name) != "missing.exe") write_file(p, "!<arch>\n");
        EXPECT_EQ(av::read_artifact_version(p), c.answer) << c.name;
    }
}

// The value is the first string element after the key, even with another element between them, and
// it is trimmed but its entities are not decoded. A missing key, an unclosed string, a binary
// plist and a missing plist give the same answer.
TEST(ArtifactReader, ReadsTheBundleVersionOfAnAppFolder) {
    TempHome home;
    const ArtifactVersion none = ArtifactVersion::unreadable("no CFBundleShortVersionString in the .app's Info.plist");
    struct Case {
        std::optional<std::string> plist;
        ArtifactVersion answer;
    };
    for (const auto& c : std::vector<Case>{
             {"<dict><key>CFBundleShortVersionString</key>\n\t<string> 2.4.1 </string></dict>",
              ArtifactVersion::found("2.4.1")},
             {"<key>CFBundleShortVersionString</key><integer>3</integer><string>1&amp;2</string>",
              ArtifactVersion::found("1&amp;2")},
             {"<key>CFBundleVersion</key><string>9</string>", none},
             {"<key>CFBundleShortVersionString</key><string>1.0", none},
             {std::string("bplist00\xff\xfe", 10), none},
             {std::nullopt, none},
         }) {
        fs::path app = home.path() / "Quorvy.APP";
        // Rebuilt for each row; otherwise the row without a plist would find the one left by the
        // row before.
        fs::remove_all(app);
        fs::create_directories(app / "Contents");
        if (c.plist) write_file(app / "Contents" / "Info.plist", *c.plist);
        EXPECT_EQ(av::read_artifact_version(app), c.answer) << c.plist.value_or("(none)");
    }
}

class PeFixtures : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests of this class can open
        // fixtures without checking again.
        if (std::string(QUORVY_PE_FIXTURES).empty()) GTEST_SKIP() << "the mingw binutils are not installed";
    }
};

TEST_F(PeFixtures, ReadsTheFixedFileVersionWithoutItsFourthPart) {
    TempHome home;
    EXPECT_EQ(av::read_artifact_version(pe_fixture("v1_2_3_4.exe")), ArtifactVersion::found("1.2.3"));
    EXPECT_EQ(av::read_artifact_version(pe_fixture("v2_0_0.exe")), ArtifactVersion::found("2.0.0"));
    fs::copy_file(pe_fixture("v1_2_3_4.exe"), home.path() / "SETUP.EXE");
    EXPECT_EQ(av::read_artifact_version(home.path() / "SETUP.EXE"), ArtifactVersion::found("1.2.3"));
    EXPECT_EQ(av::read_artifact_version(pe_fixture("noversion.exe")),
              ArtifactVersion::unreadable("no VS_FIXEDFILEINFO version resource in the .exe"));
    // The same bytes under another extension are no longer read, so the name decides the format,
    // not the content.
    fs::copy_file(pe_fixture("v1_2_3_4.exe"), home.path() / "renamed.msi");
    EXPECT_EQ(av::read_artifact_version(home.path() / "renamed.msi").kind, ArtifactVersion::Kind::Unverifiable);
}

TEST_F(PeFixtures, TruncatedFilesReadAsUnreadableWithinTheirBounds) {
    const auto bytes = bytes_of(pe_fixture("v1_2_3_4.exe"));
    const auto l = layout_of(bytes);
    // Guards the bound used below: a layout that was not found would leave the signature at 0 and
    // make the prefix check nearly empty.
    ASSERT_GT(l.signature, l.base);
    // Tries each prefix from empty to complete, so a cut falls at every position inside the
    // headers, directories and version data.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        auto v = version_of_exact(bytes, n);
        // The version numbers occupy bytes 8 to 15 of the fixed information, so a prefix shorter
        // than signature + 16 cannot hold them. Past that point both outcomes are allowed, because
        // later parts may still be missing, but a different version is not.
        if (n < l.signature + 16) EXPECT_EQ(v, std::nullopt) << "prefix of " << n << " bytes";
        else EXPECT_TRUE(v == std::nullopt || *v == "1.2.3") << "prefix of " << n << " bytes";
    }
    EXPECT_EQ(version_of_exact(bytes, bytes.size()), "1.2.3");
}

// Each case breaks one field of a valid file, and the reader has to end with no version, whether
// the value leads past the end, before the section or to the wrong kind of entry.
TEST_F(PeFixtures, DamagedOffsetsAndCountsEndTheWalk) {
    const auto good = bytes_of(pe_fixture("v1_2_3_4.exe"));
    // The lambdas below use these offsets, which come from the undamaged bytes and so stay right
    // while a copy is being changed.
    const auto l = layout_of(good);
    using Damage = std::function<void(std::vector<std::uint8_t>&)>;
    struct Case {
        const char* what;
        Damage damage;
    };
    for (const auto& c : std::vector<Case>{
             {"no MZ", [](auto& b) { b[0] = 'Z'; }},
             {"PE header offset past the end", [](auto& b) { put_u32(b, 60, 0xFFFFFFF0u); }},
             {"PE header offset near the end", [](auto& b) { put_u32(b, 60, static_cast<std::uint32_t>(b.size() - 3)); }},
             {"no PE signature", [&](auto& b) { b[l.pe + 2] = 1; }},
             {"no sections", [&](auto& b) { put_u16(b, l.pe + 6, 0); }},
             {"section table past the end", [&](auto& b) { put_u16(b, l.pe + 20, 0xFFFF); }},
             {"resource base past the end", [&](auto& b) { put_u32(b, l.rsrc_header + 20, 0xFFFFFF00u); }},
             {"empty root directory", [&](auto& b) { put_u32(b, l.base + 12, 0); }},
             {"version directory far away", [&](auto& b) { put_u32(b, l.version_entry + 4, 0xFFFFFFFFu); }},
             {"version entry not a directory", [&](auto& b) { put_u32(b, l.version_entry + 4, 0x10); }},
             {"data before the section", [&](auto& b) { put_u32(b, l.data_entry, 0x10); }},
             {"data beyond the raw size", [&](auto& b) { put_u32(b, l.data_entry, u32_at(b, l.rsrc_header + 12) + 0x100000); }},
             {"data size past the end", [&](auto& b) { put_u32(b, l.data_entry + 4, 0xFFFFFFFFu); }},
             {"data ends inside the fixed information",
              [&](auto& b) {
                  // Turns the virtual address of the data into a file position: subtract the
                  // section's address, add its file offset. An address of 0x5058 in a section at
                  // 0x5000 stored at 0x800 gives 0x858.
                  auto start = l.base + (u32_at(b, l.data_entry) - u32_at(b, l.rsrc_header + 12));
                  // The declared size now ends 8 bytes after the signature, just before the
                  // version numbers. Those bytes are still in the file, so the reader must respect
                  // the declared size and not merely the file's end.
                  put_u32(b, l.data_entry + 4, static_cast<std::uint32_t>(l.signature + 8 - start));
              }},
             {"no signature", [&](auto& b) { put_u32(b, l.signature, 0); }},
         }) {
        // A fresh copy for each case, so that damage does not add up.
        auto b = good;
        c.damage(b);
        EXPECT_EQ(version_of_exact(b, b.size()), std::nullopt) << c.what;
    }
}

// ---- open_update_installer ---------------------------------------------------------

class InstallerTest : public FilesTest {
protected:
    fs::path updates() { return data() / "temp" / "updates"; }
    // A stand-in desktop opener that records what it was asked to open.
    void fake_opener() {
        // Its folder goes first in PATH and so hides a real opener. The script writes its first
        // argument to "opened" in the home folder; if that file is absent, nothing was handed
        // over.
        fs::path bin = home() / "bin";
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (home() / "opened").string() + "\"\n");
        // A file written through a stream is not executable, and without this the search along
        // PATH would pass it by.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    }
    // The environment belongs to the whole process, so PATH must be put back or later tests would
    // look in a home folder that is gone.
    ~InstallerTest() override { setenv("PATH", saved_path_.c_str(), 1); }
    std::string saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
};

// The order of the checks shows in the answers: absolute path, existence, location after links and
// dot-dots are resolved, regular file, and only then the version.
TEST_F(InstallerTest, ConfinesThePathToTheUpdatesFolder) {
    fs::create_directories(updates() / "folder.exe");
    write_file(home() / "outside.exe");
    // The link lies in the updates folder but its target does not, and the target is what counts.
    fs::create_symlink(home() / "outside.exe", updates() / "link.exe");
    write_file(updates() / "Quorvy.AppImage");
    // A sibling whose name begins like the updates folder: comparing the paths as plain strings
    // would take it for a file inside.
    write_file(data() / "temp" / "updates-evil" / "x.exe");
    struct Case {
        std::string path;
        std::string answer;
    };
    const std::string u = updates().string();
    for (const auto& c : std::vector<Case>{
             {"temp/updates/x.exe", "! Installer path must be absolute"},
             {u + "/missing.exe", "! Invalid installer path: No such file or directory"},
             {(home() / "outside.exe").string(), "! Installer must be inside the app updates directory"},
             {u + "/" + fs::relative(home(), updates()).string() + "/outside.exe",
              "! Installer must be inside the app updates directory"},
             {u + "/link.exe", "! Installer must be inside the app updates directory"},
             {u + "-evil/x.exe", "! Installer must be inside the app updates directory"},
             {u + "/folder.exe", "! Installer file not found"},
             {u + "/Quorvy.AppImage",
              "! Refusing to install: the update's real version could not be verified (no readable embedded version "
              "for a .appimage artifact)."},
         })
        EXPECT_EQ(show(files::open_update_installer(app(), c.path, std::nullopt)), c.answer) << c.path;
    EXPECT_TRUE(fs::exists(updates() / "Quorvy.AppImage")) << "a refused installer is not removed";
}

TEST_F(InstallerTest, ChecksTheVersionAgainAndHandsTheFileToTheDesktop) {
    // This class does not derive from PeFixtures, so it needs its own check for the fixtures.
    if (std::string(QUORVY_PE_FIXTURES).empty()) GTEST_SKIP() << "the mingw binutils are not installed";
    fake_opener();
    fs::create_directories(updates());
    // This fixture carries the same version as the running app, so it covers the edge where equal
    // is not newer.
    fs::copy_file(pe_fixture("v1_1_9.exe"), updates() / "old.exe");
    fs::copy_file(pe_fixture("v1_2_3_4.exe"), updates() / "Setup.exe");
    EXPECT_EQ(show(files::open_update_installer(app(), (updates() / "old.exe").string(), std::nullopt)),
              "! Refusing to install: the downloaded build is version 1.1.9, which is not newer than the installed "
              "version 1.1.9. The update manifest may have been tampered with.");
    // 1.2.3 is newer than 1.1.9 and passes that check, so the refusal comes from the mismatch with
    // the declared 1.3.
    EXPECT_EQ(show(files::open_update_installer(app(), (updates() / "Setup.exe").string(), "1.3")),
              "! Refusing to install: the update manifest declared version 1.3 but the downloaded build is version "
              "1.2.3.");
    // Neither refusal got as far as the opener.
    EXPECT_FALSE(fs::exists(home() / "opened"));

    // Goes through the command dispatcher, which covers the argument names as well. The "." in the
    // path is there to show that it is resolved.
    auto answer = shell.invoke("open_update_installer",
                               {{"path", (updates() / "." / "Setup.exe").string()}, {"expectedVersion", "v1.2.3"}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nullptr);
    // The opener receives the canonical path that was checked, not the text the caller sent.
    EXPECT_EQ(read_file(home() / "opened"), fs::canonical(updates() / "Setup.exe").string());
    EXPECT_TRUE(fs::exists(updates() / "Setup.exe")) << "the installer stays where it is";
}

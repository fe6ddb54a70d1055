// Safe names, the extension table, the open rule and the record's JSON form.
#include <gtest/gtest.h>

#include "agent_attachments/agent_attachments.hpp"

namespace att = quorvy::agent_attachments;

namespace {
// Exact tables for the attachment functions that need neither an app nor a file on disk: cleaning
// a name, finding its type, deciding whether it may be opened, writing and reading the record, and
// judging a path by its text. The functions lean on each other: the open rule takes the kind that
// the extension table gives, and a cleaned name must survive a second cleaning. The small helpers
// build long names and measure them in characters instead of bytes.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx: the two
// bytes C3 A9 count as one.
std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}
}  // namespace

TEST(SafeName, Cases) {
    // Forbidden characters and tabs become "_", while invisible format characters vanish. The
    // limit is 120 characters: 197 letters plus ".md" keep the extension and 117 letters, but an
    // 11-letter extension is not kept and the name is simply cut at 120.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "file"},
        {"...", "file"},
        {"   ", "file"},
        {"a:b/c?.txt", "a_b_c_.txt"},
        {"r\u200Fep\u00ADort.pdf", "report.pdf"},
        {"tab\there", "tab_here"},
        {"\"q\"<x>|*\\", "_q__x____"},
        {" . a . ", "a"},  // blanks and dots until neither is left
        {"  .hidden.txt.", "hidden.txt"},
        {"caf\xC3\xA9.png", "caf\xC3\xA9.png"},
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
        {repeat("a", 197) + ".md", repeat("a", 117) + ".md"},  // 120 in all
        {repeat("b", 188) + "." + repeat("x", 11), repeat("b", 120)},
    };
    for (const auto& c : cases) EXPECT_EQ(att::safe_name(c.in), c.out) << c.in;
}

// The inputs aim at the cut: 119 letters and then a dot or a blank would leave that character last
// after a plain cut at 120, and a second pass would trim it and give another name. The accented
// ones separate a limit in characters from one in bytes.
TEST(SafeName, LongNamesAreStableUnderASecondPass) {
    // The store finds a copy again by safe_name of the recorded name.
    for (const std::string& name : {std::string(" . report\u200F\u00AD.pdf . "), repeat("a", 119) + ". tail", repeat("c", 119) + " rest", repeat("\xC3\xA9", 150),
                                    repeat("d", 130) + ".\xC3\xA9\xC3\xA9"}) {
        const std::string once = att::safe_name(name);
        EXPECT_LE(chars(once), 120u);
        EXPECT_EQ(att::safe_name(once), once) << name;
        EXPECT_NE(once.back(), '.');
        EXPECT_NE(once.back(), ' ');
    }
}

// Takes the first and last members of ranges and their neighbours just outside: 0x0605 belongs and
// 0x0606 does not, and 0x2065 is a gap right before 0x2066.
TEST(FormatChars, EdgesOfRanges) {
    for (char32_t c : {0x00AD, 0x0600, 0x0605, 0x200B, 0x200F, 0x202A, 0x2066, 0x206F, 0xFEFF, 0x110BD, 0x13430,
                       0x1343F, 0x1D17A, 0xE0001, 0xE0020, 0xE007F})
        EXPECT_TRUE(att::is_format_char(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {0x0041, 0x00AC, 0x0606, 0x2010, 0x2065, 0xFFFC, 0xE0000, 0xE0080})
        EXPECT_FALSE(att::is_format_char(c)) << std::hex << static_cast<unsigned>(c);
}

// No such files exist; the name alone decides. Case is ignored, the last extension counts
// (".tar.gz" is gzip), and it must match whole, so "pngx" is not "png".
TEST(FileTypes, ByExtensionOnly) {
    struct Case {
        std::string name, mime, kind;
    } cases[] = {
        {"Report.FINAL.PDF", "application/pdf", "pdf"},
        {"archive.tar.gz", "application/gzip", "archive"},
        {"noext", "application/octet-stream", "file"},
        {"pic.svg", "image/svg+xml", "image"},
        {"clip.M4V", "video/mp4", "video"},
        {"notes.toml", "text/plain", "text"},
        {"app.AppImage", "application/octet-stream", "app"},
        {"setup.msi", "application/x-msdownload", "app"},
        {"song.m4a", "audio/mp4", "audio"},
        {"x.7z", "application/x-7z-compressed", "archive"},
        {"weird.pngx", "application/octet-stream", "file"},
    };
    for (const auto& c : cases) {
        const auto t = att::type_of(c.name);
        EXPECT_EQ(t.mime, c.mime) << c.name;
        EXPECT_EQ(t.kind, c.kind) << c.name;
    }
}

// The kind alone does not settle it: a.PNG and a.svg are both images, yet only the first may be
// opened. No extension means no opening.
TEST(MayOpen, ByKindAndExtension) {
    struct Case {
        std::string name;
        bool open;
    } cases[] = {
        {"a.pdf", true},  {"a.PNG", true},  {"a.svg", false}, {"a.mp4", true},  {"a.wav", true}, {"a.md", true},
        {"a.csv", true},  {"a.html", false}, {"a.yaml", false}, {"a.zip", false}, {"a.exe", false}, {"a", false},
    };
    for (const auto& c : cases) {
        att::Attachment a;
        a.name = c.name;
        // may_open reads the record, so the kind is filled in from the same table that an import's
        // name would be looked up in.
        a.kind = std::string(att::type_of(c.name).kind);
        EXPECT_EQ(att::may_open(a), c.open) << c.name;
    }
}

TEST(Record, JsonFormKeyOrderAndReadBack) {
    // The fields are given by position, so reordering the struct's members breaks this line. The
    // expected text also fixes the key order, with `source` just before `at`.
    att::Attachment a{"0123456789abcdef", "chat-1", "a.png", 12, "image/png", "image", 100u, 50u,
                      "data:image/jpeg;base64,AA==", "hi", "/home/u/a.png", 1700000000000};
    EXPECT_EQ(a.to_text(),
              R"({"id":"0123456789abcdef","chatId":"chat-1","name":"a.png","size":12,"mime":"image/png",)"
              R"("kind":"image","w":100,"h":50,"thumb":"data:image/jpeg;base64,AA==","caption":"hi",)"
              R"("source":"/home/u/a.png","at":1700000000000})");
    EXPECT_EQ(att::Attachment::from_text(a.to_text()), a);
    const att::Attachment shown = a.public_copy();
    EXPECT_FALSE(shown.source);
    EXPECT_EQ(shown.to_text().find("source"), std::string::npos);

    // Empty optional fields are left out of the text, not written as null.
    att::Attachment bare{"0123456789abcdef", "c", "f", 1, "m", "file", {}, {}, {}, {}, {}, 5};
    EXPECT_EQ(bare.to_text(), R"({"id":"0123456789abcdef","chatId":"c","name":"f","size":1,"mime":"m","kind":"file","at":5})");
    // Unknown keys are ignored; a missing required key or a wrong type refuses the record.
    EXPECT_TRUE(att::Attachment::from_text(R"({"id":"x","chatId":"c","name":"f","size":1,"mime":"m","kind":"k","at":1,"new":[]})"));
    // In turn: no id, a negative size, a width given as text (an optional key must still have the
    // right type), an array, cut-off JSON and empty text.
    for (std::string_view bad : {R"({"chatId":"c","name":"f","size":1,"mime":"m","kind":"k","at":1})",
                                 R"({"id":"x","chatId":"c","name":"f","size":-1,"mime":"m","kind":"k","at":1})",
                                 R"({"id":"x","chatId":"c","name":"f","size":1,"mime":"m","kind":"k","at":1,"w":"9"})",
                                 R"([1])", "{", ""})
        EXPECT_FALSE(att::Attachment::from_text(bad)) << bad;
}

// Units step by 1024, so 1536 bytes is 1.5 KB. One byte over 200 MB still reads 200.0 MB.
TEST(SizeText, OneDecimal) {
    EXPECT_EQ(att::size_text(314572800), "300.0 MB");
    EXPECT_EQ(att::size_text(3221225472), "3.0 GB");
    EXPECT_EQ(att::size_text(209715201), "200.0 MB");
    EXPECT_EQ(att::size_text(1536), "1.5 KB");
}

// Two leading slashes or backslashes mean a network path. After the "?" prefix, a drive with a
// path is accepted, but a share or a bare drive is refused.
TEST(NetworkOrDevice, Paths) {
    struct Case {
        std::string path;
        bool refused;
    } cases[] = {{"//srv/x", true}, {"\\\\srv\\x", true}, {"//?/C:/x", false}, {"\\\\?\\UNC\\s\\x", true},
                 {"\\\\?\\C:", true}, {"/home/u/a", false}, {"/", false}};
    for (const auto& c : cases) EXPECT_EQ(att::network_or_device(c.path), c.refused) << c.path;
}

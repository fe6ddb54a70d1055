// The preview registry and the "drive-preview" answers over real files: the
// range table, whole-file and span limits, headers, tokens and eviction.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "team_drive/preview/preview.hpp"
#include "team_drive/preview/preview_protocol.hpp"
#include "team_drive/preview/thumbnail.hpp"

namespace quorvy::team_drive {
namespace {

namespace fs = std::filesystem;
using framework::SchemeRequest;
using framework::SchemeResponse;
// Typed as 64 bits, so products such as 300 * MiB are computed in that width.
constexpr std::uint64_t MiB = 1 << 20;

// The letter tells the position within a run of 26: byte 500 is 'g', since 500 = 19 * 26 + 6. A
// span that starts one byte off therefore does not match.
std::string pattern(std::uint64_t n) {
    std::string s(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Names are compared exactly, upper and lower case included. An empty optional tells a missing
// header from one with an empty value.
std::optional<std::string> header(const SchemeResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

// The registry belongs to the process and not to the fixture, so it is emptied both before and
// after each test.
class PreviewScheme : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvy-preview-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The folder named here does not exist. The call is made for its other effect, forgetting
        // the registered entries, so those left by an earlier test cannot cause an eviction in
        // this one.
        preview::clear_cache(dir_ / "none");
    }
    void TearDown() override {
        preview::clear_cache(dir_ / "none");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A file of that size: the letter pattern when small, sparse when large.
    std::string open_file(const std::string& name, std::uint64_t size, const char* mime = "video/mp4",
                          bool downloaded = false) {
        const auto p = dir_ / name;
        if (size <= 2 * MiB) {
            std::ofstream(p, std::ios::binary) << pattern(size);
        } else {
            // resize_file needs an existing file, so an empty one is created first. The bytes
            // added read as zeros, and tests with large files compare lengths rather than letters.
            std::ofstream(p).close();
            fs::resize_file(p, size);
        }
        // No open file is passed, so the entry is served by its path.
        auto token = preview::register_entry(preview::Entry{p, mime, downloaded, nullptr});
        EXPECT_TRUE(token);
        return *token;
    }
    // The path includes its leading slash and may carry a query. The Range header is sent only
    // when one is given, as "no range" and "bad range" have different answers.
    static SchemeResponse get(const std::string& path, std::optional<std::string> range = std::nullopt,
                              std::string view = "main") {
        SchemeRequest r;
        r.url = "drive-preview://localhost" + path;
        if (range) r.headers.emplace_back("Range", *range);
        r.webview_label = std::move(view);
        return preview_protocol::respond(r);
    }
    fs::path dir_;
};

// A synced file is served from the descriptor opened beneath the drive root:
// a name swapped for a link afterwards changes no request's bytes.
TEST_F(PreviewScheme, ServesTheOpenedSyncedFileNotItsName) {
    fs::create_directory(dir_ / "root");
    std::ofstream(dir_ / "root" / "a.mp4", std::ios::binary) << "synced";
    std::ofstream(dir_ / "secret", std::ios::binary) << "secret";
    const int root = ::open((dir_ / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    // The name is resolved relative to the open root, and the result keeps its own descriptor, so
    // the root can be closed before the file is served.
    auto file = thumbnail::open_synced(root, "a.mp4");
    ::close(root);
    ASSERT_TRUE(file);
    // The path is a bare relative name here; the bytes come from the open file, which the entry
    // takes over.
    auto token = preview::register_entry(preview::Entry{"a.mp4", "video/mp4", false, std::move(file)});
    ASSERT_TRUE(token);
    fs::rename(dir_ / "root" / "a.mp4", dir_ / "root" / "a.away");
    fs::create_symlink(dir_ / "secret", dir_ / "root" / "a.mp4");
    // Asks twice because both answers read one descriptor: a read that went on from the shared
    // file position would find nothing left the second time.
    for (int i = 0; i < 2; ++i) {
        const auto r = get("/" + *token);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "synced");
    }
    // Offset 2 of "synced" leaves "nced", so spans come from the open file as well.
    const auto part = get("/" + *token, "bytes=2-");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "nced");
    // Closing the preview leaves the user's file alone.
    EXPECT_TRUE(preview::forget(*token));
    EXPECT_TRUE(fs::exists(dir_ / "root" / "a.away"));
}

// A span past the end is cut to the file, and a suffix longer than the file means all of it:
// "bytes=-5000" of 1000 bytes gives 0-999. An open range is limited to 4 MiB, hence 0-4194303. Of
// several ranges only the first is answered. A range that cannot be read, or that starts at or
// after the end, gets 416.
TEST_F(PreviewScheme, AnswersRangesAsTheGrammarSays) {
    const std::string small = open_file("k.mp4", 1000);
    const std::string big = open_file("ten.mp4", 10 * MiB);
    const std::string all = pattern(1000);
    const struct {
        // Points at one of the two tokens above, so the loop can tell by address which file a case
        // uses.
        const std::string* token;
        const char* range;
        int status;
        const char* content_range;
        std::uint64_t first, length;
    } cases[] = {
        {&big, "bytes=0-", 206, "bytes 0-4194303/10485760", 0, 4194304},
        {&small, "bytes=-500", 206, "bytes 500-999/1000", 500, 500},
        {&small, "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {&small, "bytes=-0", 416, "bytes */1000", 0, 0},
        {&small, "bytes=100-50", 416, "bytes */1000", 0, 0},
        {&small, "bytes=1000-", 416, "bytes */1000", 0, 0},
        {&small, "Bytes=0-1", 416, "bytes */1000", 0, 0},
        {&small, "bytes=0 - 1", 416, "bytes */1000", 0, 0},
        {&small, "bytes=a-b", 416, "bytes */1000", 0, 0},
        {&small, "items=0-1", 416, "bytes */1000", 0, 0},
        {&small, "bytes=5", 416, "bytes */1000", 0, 0},
        {&small, "bytes=5-+", 416, "bytes */1000", 0, 0},
        {&small, "bytes=99999999999999999999-", 416, "bytes */1000", 0, 0},
        {&small, "bytes=0-1,5-6", 206, "bytes 0-1/1000", 0, 2},
        {&small, "bytes=+5-+9", 206, "bytes 5-9/1000", 5, 5},
        {&small, "  bytes=990-5000  ", 206, "bytes 990-999/1000", 990, 10},
        {&small, "bytes= 3-4 ,x", 206, "bytes 3-4/1000", 3, 2},
    };
    for (const auto& c : cases) {
        const auto r = get("/" + *c.token, c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(header(r, "content-range"), c.content_range) << c.range;
        if (c.status == 416) {
            // A refusal carries the file's size in content-range and no other header, not even a
            // content type.
            EXPECT_EQ(r.headers.size(), 1u) << c.range;
            EXPECT_TRUE(r.body.empty());
            continue;
        }
        // The length must be right before the contents are compared, and for the large file it is
        // the only check on the body.
        ASSERT_EQ(r.body.size(), c.length) << c.range;
        EXPECT_EQ(header(r, "content-length"), std::to_string(c.length));
        // Only the small file holds the letter pattern; the large one is sparse.
        if (c.token == &small) {
            EXPECT_EQ(r.body, all.substr(c.first, c.length)) << c.range;
        }
        // The fixed headers first, in their order.
        ASSERT_GE(r.headers.size(), 6u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", "video/mp4"}));
        EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"accept-ranges", "bytes"}));
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"cache-control", "no-store"}));
        EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
    }
    // A value with a byte outside tab and printable ASCII counts as no range.
    const auto odd = get("/" + small, std::string("bytes=0-1\x01"));
    EXPECT_EQ(odd.status, 200);
    EXPECT_EQ(odd.body, all);
}

TEST_F(PreviewScheme, SendsWholeFilesUpTo256MiBAndSpansBeyond) {
    // Below the limit of 256 MiB, a request without a range gets the whole file in one body.
    const auto whole = get("/" + open_file("two.webm", 200 * MiB, "video/webm"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 200 * MiB);
    EXPECT_EQ(header(whole, "content-length"), std::to_string(200 * MiB));
    EXPECT_FALSE(header(whole, "content-range"));

    // No range was asked for, yet the answer is a 206 with the first 4 MiB; the total in
    // content-range, 300 * 1048576, tells the reader that there is more.
    const auto spanned = get("/" + open_file("three.webm", 300 * MiB, "video/webm"));
    EXPECT_EQ(spanned.status, 206);
    EXPECT_EQ(spanned.body.size(), 4 * MiB);
    EXPECT_EQ(header(spanned, "content-range"), "bytes 0-4194303/314572800");

    const std::string empty = open_file("empty.pdf", 0, "application/pdf");
    const auto e = get("/" + empty);
    EXPECT_EQ(e.status, 200);
    EXPECT_TRUE(e.body.empty());
    // An empty file is answered without a content-length header, not with one of "0".
    EXPECT_FALSE(header(e, "content-length"));
    EXPECT_EQ(header(e, "content-type"), "application/pdf");
    // An empty file has no byte 0, so even the widest range starts at its end and is refused.
    const auto er = get("/" + empty, "bytes=0-");
    EXPECT_EQ(er.status, 416);
    EXPECT_EQ(header(er, "content-range"), "bytes */0");
}

TEST_F(PreviewScheme, TokensPathsAndViews) {
    const std::string token = open_file("a.mp4", 10);
    // Tokens are 32 hex digits in lower case, which is 128 bits.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(get("/" + token).status, 200);
    // Extra leading slashes and a query are ignored; the token itself has to match exactly.
    EXPECT_EQ(get("//" + token).status, 200);
    EXPECT_EQ(get("/" + token + "?t=1").status, 200);
    SchemeRequest http;
    // The same token is also accepted in the form where the scheme's name is part of an http host.
    http.url = "http://drive-preview.localhost/" + token;
    http.webview_label = "main";
    EXPECT_EQ(preview_protocol::respond(http).status, 200);

    std::string upper = token;
    // The cast matters because std::toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Something added after the token, a missing first digit, other letter case, an unregistered
    // token and an empty path: none is corrected to the nearest entry.
    for (const std::string& path : {"/" + token + "x", "/" + token + "/", "/" + token.substr(1), "/" + upper,
                                    "/" + std::string(32, '0'), std::string("/")}) {
        const auto r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        // The refusals look alike, with neither headers nor a body to say what was wrong.
        EXPECT_TRUE(r.headers.empty() && r.body.empty()) << path;
    }
    // Another web view (a browser tab) gets the unknown-token answer.
    EXPECT_EQ(get("/" + token, std::nullopt, "browser-tab-1").status, 404);
    // A file gone after registration answers 404.
    fs::remove(dir_ / "a.mp4");
    // The entry is still registered, but it holds only a path, which is opened anew for each
    // request.
    EXPECT_EQ(get("/" + token).status, 404);
}

TEST_F(PreviewScheme, TheFifthOpenEvictsTheFirstDeletingOnlyDownloadedCopies) {
    const std::string first = open_file("copy1.mp4", 10, "video/mp4", true);
    const std::string synced = open_file("synced.mp4", 10, "video/mp4", false);
    std::vector<std::string> rest;
    // With the two above, these fill the four places of the registry without pushing anything out.
    for (int i = 0; i < 2; ++i) rest.push_back(open_file("r" + std::to_string(i) + ".mp4", 10, "video/mp4", true));
    // Looking an entry up does not renew it: the first is read here and is still the next to go.
    EXPECT_TRUE(preview::lookup(first));
    const std::string fifth = open_file("copy5.mp4", 10, "video/mp4", true);
    EXPECT_FALSE(preview::lookup(first));
    EXPECT_EQ(get("/" + first).status, 404);
    EXPECT_FALSE(fs::exists(dir_ / "copy1.mp4"));
    // The sixth evicts the synced file's entry; the file stays.
    open_file("copy6.mp4", 10, "video/mp4", true);
    // An eviction drops the entry in either case; the downloaded flag decides whether the file
    // goes with it.
    EXPECT_FALSE(preview::lookup(synced));
    EXPECT_TRUE(fs::exists(dir_ / "synced.mp4"));
    // forget deletes a downloaded copy; a second forget finds nothing.
    EXPECT_TRUE(preview::forget(fifth));
    EXPECT_FALSE(fs::exists(dir_ / "copy5.mp4"));
    EXPECT_FALSE(preview::forget(fifth));
    // clear_cache empties the registry and deletes the folder.
    const auto folder = dir_ / "cache";
    // The inner folder makes the wipe prove that it deletes a whole tree.
    fs::create_directories(folder / "x");
    EXPECT_TRUE(preview::clear_cache(folder));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(preview::lookup(rest.back()));
    // This entry was marked as downloaded, and still its file remains: unlike forget, the wipe
    // removes the given folder and not the files its entries name.
    EXPECT_TRUE(fs::exists(dir_ / "r1.mp4")) << "the wipe leaves files outside its folder";
}

TEST(PreviewTables, MimeExtensionAndToken) {
    const std::pair<const char*, const char*> mimes[] = {
        {"Report.PDF", "application/pdf"}, {"clip.M4V", "video/mp4"}, {"photo.JPEG", "image/jpeg"},
        {"movie.pdf.mp4", "video/mp4"},   {"a.webm", "video/webm"},  {"a.webp", "image/webp"},
        {"a.bmp", "image/bmp"},           {"a.gif", "image/gif"},    {"a.png", "image/png"},
        {"notes.tar.gz", nullptr},        {"noext", nullptr},        {"ends.", nullptr},
    };
    // The last extension decides, in any letter case: "movie.pdf.mp4" is a video. A null stands
    // for no preview, both for an unknown ending and for a name that ends in a dot.
    for (const auto& [name, mime] : mimes) {
        const char* got = preview::mime_of(name);
        // Null is turned into "none" on both sides, because a std::string must not be built from a
        // null pointer.
        EXPECT_EQ(got ? std::string(got) : "none", mime ? std::string(mime) : "none") << name;
    }
    const std::pair<const char*, const char*> exts[] = {
        {"application/pdf", "pdf"}, {"video/webm", "webm"}, {"image/png", "png"}, {"image/jpeg", "jpg"},
        {"image/gif", "gif"},       {"image/bmp", "bmp"},   {"image/webp", "webp"}, {"video/mp4", "mp4"},
        {"text/plain", "mp4"},
    };
    // A type outside the table, such as "text/plain", falls back to "mp4".
    for (const auto& [mime, ext] : exts) EXPECT_STREQ(preview::ext_of(mime), ext) << mime;
    // Exactly 32 hex digits pass. Upper case is allowed in this check of the form, although a
    // lookup with the wrong case finds nothing.
    EXPECT_TRUE(preview::token_is_safe("0123456789abcdefABCDEF0123456789"));
    EXPECT_FALSE(preview::token_is_safe(std::string(31, 'a')));
    EXPECT_FALSE(preview::token_is_safe(std::string(33, 'a')));
    EXPECT_FALSE(preview::token_is_safe(std::string(31, 'a') + "g"));
}

}  // namespace
}  // namespace quorvy::team_drive

// The gRPC client's rules that need no server: addresses, time-out texts,
// metadata, status texts, .proto descriptions and JSON message conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "grpc/client.hpp"

namespace fs = std::filesystem;
namespace g = quorvy::grpc;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Each instance owns one directory and everything written below it, and the destructor deletes the
// whole tree. A copy would delete the same tree again, so keep it as a local or a member, and let
// nothing that still reads its files outlive it.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X characters in this buffer, so it has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvy-grpc-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string write(const std::string& name, const std::string& text) const {
        // The name may contain folders, as in "sub/inner.proto"; folders that already exist are
        // not an error.
        fs::create_directories((path / name).parent_path());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so the text is on disk before a caller passes the returned path to the
        // compiler.
        std::ofstream(path / name) << text;
        return (path / name).string();
    }
};

// Tests index this message's fields by declaration position (0, 2, 3, 4 and 7 of Shape) and
// Drawing's methods likewise, so inserting or reordering entries shifts those expectations.
constexpr const char* kShapes = R"(syntax = "proto3";
package shapes;
import "google/protobuf/timestamp.proto";
import "colour.proto";
message Point { int64 x = 1; int32 y = 2; }
message Shape {
  string first_name = 1;
  int64 id = 2;
  Colour colour = 3;
  repeated Point points = 4;
  map<string, int32> tags = 5;
  bool filled = 6;
  bytes data = 7;
  google.protobuf.Timestamp at = 8;
}
service Drawing {
  rpc Draw(Shape) returns (Point);
  rpc Echo(Shape) returns (Shape);
  rpc Watch(Point) returns (stream Shape);
}
)";

// Shares the package with kShapes, which is why Shape can name Colour without a prefix. Its own
// service shows that services of imported files are listed too.
constexpr const char* kColour = R"(syntax = "proto3";
package shapes;
enum Colour { COLOUR_UNSPECIFIED = 0; RED = 1; BLUE = 2; }
message Empty {}
service Palette { rpc Pick(Empty) returns (Empty); }
)";

// Compiles the two texts above into a pool. The constructor throws on failure because gtest's
// ASSERT macros return from the enclosing function and cannot be used in a constructor; gtest
// reports the exception as a failed test.
struct ShapesPool {
    TempDir dir;
    g::ProtoPool pool;
    ShapesPool() {
        // Must be on disk before the next call, which reads it while resolving the import in
        // shapes.proto.
        dir.write("colour.proto", kColour);
        auto p = g::pool_from_proto(dir.write("shapes.proto", kShapes), {});
        if (!p) throw std::runtime_error(p.error());
        pool = std::move(*p);
    }
    // Takes the full name, package included. An unknown name yields a null pointer that is
    // dereferenced here, so pass only messages that the pool holds. The descriptor belongs to the
    // pool and is valid only while this object lives.
    const g::pb::Descriptor& type(const std::string& name) const {
        return *pool.pool().FindMessageTypeByName(name);
    }
};

}  // namespace

TEST(GrpcAddress, SchemeIsAddedOnlyWhenMissing) {
    struct Case {
        std::string address;
        bool tls;
        std::string uri;
    };
    const Case cases[] = {
        {"localhost:50051", false, "http://localhost:50051"},
        {"localhost:50051", true, "https://localhost:50051"},
        {"http://h:1", true, "http://h:1"},
        {"https://h:1", false, "https://h:1"},
        {"HTTP://h:1", false, "http://HTTP://h:1"},
        {"", false, "http://"},
        {"", true, "https://"},
    };
    for (const auto& c : cases) EXPECT_EQ(g::normalise_address(c.address, c.tls), c.uri) << c.address;
}

TEST(GrpcAddress, EndpointParsing) {
    auto ok = g::parse_endpoint("http://127.0.0.1:50051/ignored");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->target, "ipv4:127.0.0.1:50051");
    EXPECT_FALSE(ok->https);
    auto v6 = g::parse_endpoint("https://[::1]:8443");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->target, "ipv6:[::1]:8443");
    EXPECT_TRUE(v6->https);
    // Without a port, https falls back to 443.
    auto default_port = g::parse_endpoint("https://example.com");
    ASSERT_TRUE(default_port);
    EXPECT_EQ(default_port->target, "dns:///example.com:443");

    struct Bad {
        std::string uri;
        std::string error;
    };
    // In the second case the authority ends at the next slash, leaving "HTTP:", that is, a host
    // named HTTP with nothing after the colon. Hence the complaint is about the port and not the
    // scheme.
    const Bad bad[] = {
        {"http://", "invalid server address 'http://': the host is missing"},
        {"http://HTTP://h:1", "invalid server address 'http://HTTP://h:1': the port is empty"},
        {"http://h:99999", "invalid server address 'http://h:99999': the port is not a number from 0 to 65535"},
        {"http://a b:1", "invalid server address 'http://a b:1': the host holds a character that is not allowed"},
        {"http://[::1", "invalid server address 'http://[::1': the IPv6 address is not closed with ']'"},
    };
    for (const auto& b : bad) {
        auto r = g::parse_endpoint(b.uri);
        ASSERT_FALSE(r) << b.uri;
        EXPECT_EQ(r.error(), b.error);
    }
}

TEST(GrpcChannel, FailuresBeforeAndAtConnecting) {
    const g::GrpcDeadlines deadlines;
    auto empty = g::build_channel("", false, deadlines);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "invalid server address 'http://': the host is missing");

    // The explicit https scheme conflicts with tls being false. The mismatch is reported instead
    // of a refused connection, although the port is the same closed one as below.
    auto https_plain = g::build_channel("https://127.0.0.1:1", false, deadlines);
    ASSERT_FALSE(https_plain);
    EXPECT_EQ(https_plain.error(), "connecting to the https address 'https://127.0.0.1:1' needs TLS, which is off");

    // Nothing listens on port 1: the library's own connection error, at once.
    const auto start = std::chrono::steady_clock::now();
    // Only a fragment of the message is compared, since the rest of the text comes from the
    // library.
    auto refused = g::build_channel("127.0.0.1:1", false, deadlines);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(GrpcDeadline, TextsAndRaces) {
    EXPECT_EQ(g::timed_out_text("Connecting to the gRPC server", 10s),
              "Connecting to the gRPC server timed out after 10 s");
    EXPECT_EQ(g::timed_out_text("Server reflection", 20s), "Server reflection timed out after 20 s");
    EXPECT_EQ(g::timed_out_text("The gRPC call", 60s), "The gRPC call timed out after 60 s");
    // Fractions of a second are kept and trailing zeros are not: 2500 ms gives "2.5", while 10 s
    // gives "10".
    EXPECT_EQ(g::timed_out_text("x", 2500ms), "x timed out after 2.5 s");

    // A quick failure keeps its own text; a step that outlives the limit gets
    // the time-out text; a quick success is returned as it is.
    auto failed = g::with_deadline<int>(1s, "Step", [](g::Deadline&) -> g::Result<int> {
        return std::unexpected("own error");
    });
    EXPECT_EQ(failed.error(), "own error");
    // The step ends only once the deadline reports expiry, so it always returns after the 50 ms
    // limit. Its own "cancelled" text is then replaced by the time-out text, with 50 ms written as
    // 0.05 s.
    auto slow = g::with_deadline<int>(50ms, "Step", [](g::Deadline& d) -> g::Result<int> {
        while (!d.expired()) std::this_thread::sleep_for(5ms);
        return std::unexpected("cancelled");
    });
    EXPECT_EQ(slow.error(), "Step timed out after 0.05 s");
    auto fine = g::with_deadline<int>(1s, "Step", [](g::Deadline&) -> g::Result<int> { return 7; });
    EXPECT_EQ(*fine, 7);
    // A limit past the end of the clock never expires.
    g::Deadline forever(std::chrono::nanoseconds::max());
    // Adding the largest nanosecond count to the current time would overflow, so such a deadline
    // has no end point and at() is empty.
    EXPECT_FALSE(forever.at());
    EXPECT_FALSE(forever.expired());
}

TEST(GrpcMetadata, NamesAreLowerCasedAndCheckedValuesToo) {
    // The third name starts with the Kelvin sign (U+212A), whose lower case is a plain "k"; it
    // passes because lower-casing comes before the character check. The literal is split because
    // "\xAA" followed directly by "e" would read as one longer hex escape. X-Token and x-token
    // become the same key, and the later value "b" wins. An empty value is allowed.
    auto ok = g::build_metadata_map({{"X-Token", "a"}, {"x-token", "b"}, {"\xE2\x84\xAA" "ey", "kelvin"}, {"e", ""}});
    ASSERT_TRUE(ok) << ok.error();
    const g::RequestMetadata want{{"x-token", "b"}, {"key", "kelvin"}, {"e", ""}};
    EXPECT_EQ(*ok, want);

    struct Bad {
        g::MetadataPair pair;
        std::string error;
    };
    // Errors quote the name as the caller typed it, not the lower-cased form, and the "-bin"
    // ending is recognised in any case, as "Trace-Bin" shows.
    const Bad bad[] = {
        {{"My Key", "v"}, "Invalid metadata key 'My Key': a metadata name may hold only letters, digits, '-', '_' and '.'"},
        {{"Trace-Bin", "v"}, "Invalid metadata key 'Trace-Bin': binary metadata (a name ending in -bin) is not supported"},
        {{"", "v"}, "Invalid metadata key '': the name is empty"},
        {{"a:b", "v"}, "Invalid metadata key 'a:b': a metadata name may hold only letters, digits, '-', '_' and '.'"},
        {{"Line", "a\nb"}, "Invalid metadata value for 'Line': the value holds a control character"},
        {{"Tab", "a\tb"}, "Invalid metadata value for 'Tab': the value holds a control character"},
        {{"Del", "a\x7f"}, "Invalid metadata value for 'Del': the value holds a control character"},
        {{"Word", "caf\xC3\xA9"},
         "Invalid metadata value for 'Word': the value holds a character outside printable ASCII, which gRPC metadata "
         "cannot carry"},
    };
    for (const auto& b : bad) {
        // The first bad pair ends the conversion, whatever follows.
        auto r = g::build_metadata_map({{"fine", "1"}, b.pair, {"later", "2"}});
        ASSERT_FALSE(r) << b.pair.name;
        EXPECT_EQ(r.error(), b.error);
    }
}

TEST(GrpcMetadata, StatusTextsAndResponseTrailers) {
    EXPECT_EQ(g::status_text(5, "no such user"), "NOT_FOUND (5): no such user");
    EXPECT_EQ(g::status_text(5, ""), "NOT_FOUND (5): ");
    EXPECT_EQ(g::status_text(16, "who"), "UNAUTHENTICATED (16): who");
    // Codes outside gRPC's 0 to 16 are reported as UNKNOWN, and the printed number changes to 2
    // with them.
    EXPECT_EQ(g::status_text(99, "odd"), "UNKNOWN (2): odd");
    EXPECT_EQ(g::status_text(-1, "odd"), "UNKNOWN (2): odd");

    // Unlike build_metadata_map, this drops entries it cannot represent instead of failing: the
    // "-bin" name and the non-ASCII value vanish, while a tab is kept. For a repeated name the
    // last value stays.
    const Json trailers = g::response_trailers(
        {{"x-shared", "header"}, {"x-bin-bin", "\x01"}, {"x-odd", "caf\xC3\xA9"}, {"x-tab", "a\tb"}, {"x-shared", "trailer"}});
    EXPECT_EQ(trailers, Json({{"x-shared", "trailer"}, {"x-tab", "a\tb"}}));

    struct Case {
        const char* value;
        int status;
    };
    // One leading plus is accepted and the remainder must be a whole int: "+7" is 7, but "+-3",
    // the trailing space in "5 " and the overflowing 99999999999 all give 0. A malformed status
    // therefore reads the same as a missing one or OK.
    const Case cases[] = {{"0", 0}, {"5", 5}, {"+7", 7}, {"-3", -3}, {"+-3", 0}, {"", 0}, {"5 ", 0}, {"99999999999", 0}, {"x", 0}};
    for (const auto& c : cases) EXPECT_EQ(g::grpc_status_of(Json{{"grpc-status", c.value}}), c.status) << c.value;
    EXPECT_EQ(g::grpc_status_of(Json::object()), 0);
    EXPECT_EQ(g::method_path("a.B", "C").value(), "/a.B/C");
    EXPECT_EQ(g::method_path("a B", "C").error(), "Invalid gRPC path '/a B/C': the path holds a character not allowed in it");
}

TEST(GrpcProto, DescriptionOfAFileWithItsImports) {
    ShapesPool shapes;
    const Json d = g::pool_to_descriptor(shapes.pool);
    // The imported file's service comes first: files in the order the pool built them.
    ASSERT_EQ(d["services"].size(), 2u);
    EXPECT_EQ(d["services"][0], Json::parse(R"({"name":"shapes.Palette","methods":[{"name":"Pick",
        "request_type":"shapes.Empty","response_type":"shapes.Empty","client_streaming":false,"server_streaming":false}]})"));
    const Json& drawing = d["services"][1];
    EXPECT_EQ(drawing["name"], "shapes.Drawing");
    EXPECT_EQ(drawing["methods"][2]["server_streaming"], true);
    EXPECT_EQ(drawing["methods"][2]["request_type"], "shapes.Point");

    // One schema per request or response type; Point's fields; the map and
    // message-typed fields named by their full type.
    std::vector<std::string> keys;
    // Keys are collected and sorted so that the comparison does not depend on schema order. Types
    // used only by fields, such as Colour and TagsEntry, get no schema of their own.
    for (auto it = d["message_schemas"].begin(); it != d["message_schemas"].end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"shapes.Empty", "shapes.Point", "shapes.Shape"}));
    const Json& fields = d["message_schemas"]["shapes.Shape"]["fields"];
    // "optional" is true here although the field has no label: it means neither repeated nor
    // required.
    EXPECT_EQ(fields[0], Json::parse(R"({"name":"first_name","field_type":"string","repeated":false,"optional":true})"));
    EXPECT_EQ(fields[2]["field_type"], "shapes.Colour");
    EXPECT_EQ(fields[3], Json::parse(R"({"name":"points","field_type":"shapes.Point","repeated":true,"optional":false})"));
    // Protobuf represents a map as a repeated nested entry message, named after the field: tags
    // becomes TagsEntry.
    EXPECT_EQ(fields[4], Json::parse(R"({"name":"tags","field_type":"shapes.Shape.TagsEntry","repeated":true,"optional":false})"));
    EXPECT_EQ(fields[7]["field_type"], "google.protobuf.Timestamp");
    EXPECT_FALSE(d["message_schemas"].contains("google.protobuf.Timestamp"));
}

TEST(GrpcProto, Proto2RequiredFieldsAndBareFileNames) {
    TempDir dir;
    dir.write("old.proto", R"(syntax = "proto2";
message Req { required string a = 1; optional int32 b = 2; repeated bytes c = 3; optional group G = 4 { optional int32 x = 5; } }
service Old { rpc Go(Req) returns (Req); }
)");
    // The working directory is process-wide. It is restored before the first ASSERT, since a
    // failing ASSERT returns at once and would leave later tests in a deleted folder.
    const auto cwd = fs::current_path();
    fs::current_path(dir.path);
    auto pool = g::pool_from_proto("old.proto", {});
    fs::current_path(cwd);
    ASSERT_TRUE(pool) << pool.error();
    const Json d = g::pool_to_descriptor(*pool);
    const Json& f = d["message_schemas"]["Req"]["fields"];
    EXPECT_EQ(d["services"][0]["name"], "Old");
    EXPECT_EQ(f[0]["repeated"], false);
    EXPECT_EQ(f[0]["optional"], false);
    EXPECT_EQ(f[1]["optional"], true);
    EXPECT_EQ(f[2]["repeated"], true);
    // A group declares both a field and a message nested in Req, hence the type name Req.G.
    EXPECT_EQ(f[3]["field_type"], "Req.G");

    // A message without its required field is an error, not a crash; with it, JSON.
    const auto* req = pool->pool().FindMessageTypeByName("Req");
    ASSERT_NE(req, nullptr);
    // 0x10 is the tag of field 2 as a varint (2 * 8 + 0), so these bytes set b to 7 and leave a
    // unset.
    auto partial = g::proto_bytes_to_json(*req, "\x10\x07");
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), "the Req message lacks required fields: a");
    // Empty input fails as well, because a is still missing; for the proto3 Shape the same input
    // is a valid "{}".
    EXPECT_FALSE(g::proto_bytes_to_json(*req, ""));
    // 0x0a is the tag of field 1 as length-delimited (1 * 8 + 2), followed by length 1 and "z".
    EXPECT_EQ(g::proto_bytes_to_json(*req, "\x0a\x01z\x10\x07").value(), R"({"a":"z","b":7})");
}

TEST(GrpcProto, CompileFailuresCarryTheCompilerText) {
    TempDir dir;
    const std::string pre = "Failed to compile .proto file: ";
    struct Case {
        std::string name, text, error;
    };
    // Positions are line and column counted from 1: in "message A { Missing" the unknown type
    // starts at column 13. File names are relative to the opened file's folder, so the random
    // temporary path never shows up in the text. With several errors, each takes a line and the
    // import's own error comes first.
    const Case cases[] = {
        {"syntax.proto", "syntax = \"proto3\";\nmessage {", pre + "syntax.proto:2:9: Expected message name."},
        {"imports.proto", "syntax = \"proto3\";\nimport \"absent.proto\";\n",
         pre + "absent.proto: File not found.\nimports.proto:2:1: Import \"absent.proto\" was not found or had errors."},
        {"types.proto", "syntax = \"proto3\";\nmessage A { Missing m = 1; }\n",
         pre + "types.proto:2:13: \"Missing\" is not defined."},
    };
    for (const auto& c : cases) {
        auto r = g::pool_from_proto(dir.write(c.name, c.text), {});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
    auto missing = g::pool_from_proto((dir.path / "nowhere.proto").string(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), pre + "nowhere.proto: File not found.");
    // An import resolves from the opened file's folder, not from the importer's.
    dir.write("sub/inner.proto", "syntax = \"proto3\";\nimport \"colour.proto\";\n");
    // This copy sits beside the importer. The lookup still fails because the name is tried against
    // the folder of top.proto, which has no colour.proto.
    dir.write("sub/colour.proto", kColour);
    auto nested = g::pool_from_proto(dir.write("top.proto", "syntax = \"proto3\";\nimport \"sub/inner.proto\";\n"), {});
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().find("Import \"colour.proto\" was not found"), std::string::npos) << nested.error();
}

TEST(GrpcProto, FilesInsideTheAppFoldersAreNotRead) {
    // The file itself, a link to it and an import leading there: each refused
    // with the guard's text; the embedded well-known types still resolve.
    TempDir dir;
    // fs::canonical requires an existing path, so it is applied to the temporary folder and "app",
    // not created yet, is appended afterwards.
    const std::vector<fs::path> roots{fs::canonical(dir.path) / "app"};
    const std::string pre = "Failed to compile .proto file: ";
    dir.write("app/secret.proto", "syntax = \"proto3\";\nmessage Secret {}\n");
    fs::create_symlink(dir.path / "app" / "secret.proto", dir.path / "link.proto");
    // Through this link the import "inc/secret.proto" looks as if it lies outside app but leads
    // into it.
    fs::create_directory_symlink(dir.path / "app", dir.path / "inc");
    const std::string importer = dir.write("top.proto", "syntax = \"proto3\";\nimport \"inc/secret.proto\";\n");
    const std::string owned = "app_owned: Quorvy's own data files cannot be opened or edited from here";
    struct Case {
        std::string path, error;
    };
    // Each refusal names the path as it was requested, not the target of the link. For the import,
    // the compiler adds a second line that points at the import statement.
    const Case cases[] = {
        {(dir.path / "app" / "secret.proto").string(), pre + "secret.proto: " + owned},
        {(dir.path / "link.proto").string(), pre + "link.proto: " + owned},
        {importer, pre + "inc/secret.proto: " + owned +
                       "\ntop.proto:2:1: Import \"inc/secret.proto\" was not found or had errors."},
    };
    for (const auto& c : cases) {
        auto r = g::pool_from_proto(c.path, roots);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    // Passing roots does not block files outside them, and empty.proto resolves although it was
    // never written to the folder.
    auto plain = g::pool_from_proto(
        dir.write("plain.proto", "syntax = \"proto3\";\nimport \"google/protobuf/empty.proto\";\nmessage P {}\n"),
        roots);
    EXPECT_TRUE(plain) << plain.error();
    // The opened file's folder, "up", is the import root, and protobuf itself rejects ".." in an
    // import name, so the text differs from the guard's.
    auto parent = g::pool_from_proto(dir.write("up/p.proto", "syntax = \"proto3\";\nimport \"../top.proto\";\n"), roots);
    ASSERT_FALSE(parent);
    EXPECT_NE(parent.error().find("are not allowed in the virtual path"), std::string::npos) << parent.error();
}

TEST(GrpcMessages, JsonToBytesAndBack) {
    ShapesPool shapes;
    const auto& shape = shapes.type("shapes.Shape");
    struct Case {
        std::string json;
        std::string back;  // the JSON of the encoded message
    };
    // Input may use either spelling, first_name or firstName; output uses the camel-case one.
    // Fields holding their default are left out, text after the closing brace is ignored, and an
    // enum given as 2 comes back as "BLUE". An int64 is written as a string because a double
    // cannot hold 9007199254740993 (2^53 + 1) exactly, while int32 values stay numbers.
    const Case cases[] = {
        {"{}", "{}"},
        {R"({"firstName":"","id":0,"filled":false})", "{}"},
        {R"({"first_name":"Ann","id":"5"} trailing text)", R"({"firstName":"Ann","id":"5"})"},
        {R"({"id":9007199254740993,"colour":"BLUE","tags":{"k":1}})", R"({"id":"9007199254740993","colour":"BLUE","tags":{"k":1}})"},
        {R"({"colour":2,"data":"AAE=","at":"2024-01-02T03:04:05Z"})", R"({"colour":"BLUE","data":"AAE=","at":"2024-01-02T03:04:05Z"})"},
        {R"({"points":[{"x":"-1","y":2}]})", R"({"points":[{"x":"-1","y":2}]})"},
    };
    for (const auto& c : cases) {
        auto bytes = g::json_to_proto_bytes(shape, c.json);
        ASSERT_TRUE(bytes) << c.json << ": " << bytes.error();
        auto back = g::proto_bytes_to_json(shape, *bytes);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.back) << c.json;
    }
    EXPECT_EQ(g::json_to_proto_bytes(shape, "{}").value(), "");
    EXPECT_EQ(g::proto_bytes_to_json(shape, "").value(), "{}");

    // In order: an unknown field, a non-numeric int64, a root that is not an object, text that is
    // not JSON, and input cut off after a key.
    for (const char* bad : {R"({"nope":1})", R"({"id":"x"})", "[1]", "not json", R"({"firstName":)"}) {
        auto r = g::json_to_proto_bytes(shape, bad);
        EXPECT_FALSE(r) << bad;
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
    // The reader's own texts, unchanged.
    EXPECT_EQ(g::json_to_proto_bytes(shape, R"({"nope":1})").error(), "nope: Cannot find field.");
    EXPECT_EQ(g::json_to_proto_bytes(shape, "[1]").error(), ": Root element must be a message.");
    // Each 0xff byte has the continuation bit set, so the first tag never ends and decoding fails.
    auto garbage = g::proto_bytes_to_json(shape, "\xff\xff\xff");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "failed to decode the bytes as a shapes.Shape message");
}

// The look over a .proto file before it is compiled, and the import chain it
// bounds: the input is split at NUL bytes into files 0.proto, 1.proto, ...
// (at most 100), each scanned on its own, then 0.proto is compiled with the
// others beside it. The scan's depth never exceeds the brackets the text
// opens, and a refused chain or nesting fails as a compile error.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/client.hpp"

namespace g = quorvy::grpc;

namespace {

constexpr std::size_t kMaxFiles = 100;

struct Dir {
    std::filesystem::path path;
    Dir() {
        char tmpl[] = "/tmp/quorvy-fuzz-proto-scan-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void check_scan(std::string_view text) {
    const g::ProtoScan scan = g::scan_proto(text);
    std::size_t opens = 0;
    for (const char c : text)
        if (c == '{' || c == '[' || c == '(' || c == '<') ++opens;
    if (scan.deepest > opens) std::abort();
    if (!scan.imports.empty() && text.find("import") == std::string_view::npos) std::abort();
    // Each import takes its own word and a pair of quotes.
    if (scan.imports.size() * 8 > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Dir dir;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> files;
    for (std::size_t at = 0; files.size() < kMaxFiles;) {
        const auto nul = input.find('\0', at);
        files.push_back(input.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
        if (nul == std::string_view::npos) break;
        at = nul + 1;
    }
    check_scan(input);
    for (const auto file : files) check_scan(file);

    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path, ec)) std::filesystem::remove(entry, ec);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ofstream out(dir.path / (std::to_string(i) + ".proto"), std::ios::binary | std::ios::trunc);
        out.write(files[i].data(), static_cast<std::streamsize>(files[i].size()));
    }
    auto pool = g::pool_from_proto((dir.path / "0.proto").string(), {});
    if (pool) {
        (void)g::pool_to_descriptor(*pool);
    } else if (pool.error().rfind("Failed to compile .proto file: ", 0) != 0) {
        std::abort();
    }
    return 0;
}

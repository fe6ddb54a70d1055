// The installer version readers: the version resource of a Windows
// executable, the property list of an application bundle, version texts.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "app_files/artifact_version.hpp"

namespace av = quorvy::app_files::artifact_version;
namespace fs = std::filesystem;

namespace {

// Tries one of three version readers, picked by the first byte modulo 3, on the remaining bytes.
// The executable and property list modes write them under a temporary folder first, because
// read_artifact_version takes a path; the text mode touches no file. The folder is made on the
// first call of work_dir, reused by later runs and removed at exit.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        // The process id keeps fuzzers running side by side out of each other's files.
        fs::path d = fs::temp_directory_path() / ("quorvy-fuzz-installer-" + std::to_string(::getpid()));
        fs::create_directories(d / "Fuzz.app" / "Contents");
        return d;
    }();
    // Registered once the folder exists, so it runs before the path is destroyed.
    static const bool cleanup = [] {
        std::atexit([] {
            // With an error code, a failed removal is ignored instead of throwing during exit.
            std::error_code ec;
            fs::remove_all(work_dir(), ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
    // Truncating drops the tail of a longer earlier input, and the stream closes on return, before
    // the reader opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 3;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (mode) {
        case 0: {
            (void)av::pe_file_version(rest);
            // The whole reader, from a file, as an update check runs it.
            write_file(work_dir() / "setup.exe", text);
            (void)av::read_artifact_version(work_dir() / "setup.exe");
            break;
        }
        case 1: {
            write_file(work_dir() / "Fuzz.app" / "Contents" / "Info.plist", text);
            auto v = av::read_artifact_version(work_dir() / "Fuzz.app");
            if (v.kind == av::ArtifactVersion::Kind::Found)
                (void)av::check_artifact_version(v, "1.2.3", std::string("1.2.3"));
            break;
        }
        default: {
            // "1.2\n1.3" gives a = "1.2" and b = "1.3"; without a newline a is the whole text and
            // b is empty.
            auto cut = text.find('\n');
            auto a = text.substr(0, cut);
            auto b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
            (void)av::parse_version(a);
            auto ab = av::version_cmp(a, b);
            auto ba = av::version_cmp(b, a);
            // Swapping the arguments must not change whether the texts compare at all, and must
            // turn the sign: when ab is 1, ba has to be below zero.
            if (ab.has_value() != ba.has_value()) std::abort();
            if (ab && *ab != 0 && (*ab < 0) == (*ba < 0)) std::abort();
            (void)av::check_artifact_version(av::ArtifactVersion::found(std::string(a)), b, std::string(a));
            break;
        }
    }
    return 0;
}

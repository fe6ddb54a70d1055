#pragma once
// Private copies of a connection's TLS files for client libraries that take
// only names: each file is read through the shared TLS file reader (no FIFO or
// device, bounded, never the application's own folders) and written 0600 into
// a fresh 0700 folder; the folder and its files go with the object.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvy::db_common {

struct TlsFileSource {
    std::vector<std::filesystem::path> refused;  // the application's own folders
    std::filesystem::path private_root;          // where the copies' folder goes; empty: the system's temp folder
};

// For the connect commands: the application's folders refused, copies in its
// cache folder.
TlsFileSource tls_file_source(const std::vector<std::filesystem::path>& owned_folders,
                              const std::filesystem::path& cache);

class TlsCopies {
public:
    explicit TlsCopies(const TlsFileSource& source) : source_(source) {}
    ~TlsCopies();
    TlsCopies(const TlsCopies&) = delete;
    TlsCopies& operator=(const TlsCopies&) = delete;

    // The private copy's path for the library; the reader's error otherwise
    // (the system's text for a missing file; a FIFO, device or oversized file
    // named as such).
    std::expected<std::string, std::string> copy(const std::string& path);

private:
    const TlsFileSource& source_;
    std::filesystem::path folder_;
    std::vector<std::filesystem::path> files_;
};

}  // namespace quorvy::db_common

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "fs_guard/fs_guard.hpp"
#include "grpc/client.hpp"
#include "grpc/well_known_types.hpp"

namespace quorvy::grpc {
namespace {

namespace compiler = pb::compiler;

// Every file the compiler reads, of a call, together.
constexpr std::uint64_t kProtoBytesLimit = 64ull << 20;

// A file's bytes, owned by the stream the compiler reads them through.
class OwnedBytesStream final : public pb::io::ZeroCopyInputStream {
public:
    explicit OwnedBytesStream(std::string bytes)
        : bytes_(std::move(bytes)), array_(bytes_.data(), static_cast<int>(bytes_.size())) {}
    bool Next(const void** data, int* size) override { return array_.Next(data, size); }
    void BackUp(int count) override { array_.BackUp(count); }
    bool Skip(int count) override { return array_.Skip(count); }
    int64_t ByteCount() const override { return array_.ByteCount(); }

private:
    std::string bytes_;
    pb::io::ArrayInputStream array_;
};

// The file's folder first, then the well-known types built into the program.
// A file on disk is opened through the path guard, so nothing of the
// application's own folders is read, and read from that descriptor.
class ProtoSourceTree final : public compiler::SourceTree {
public:
    ProtoSourceTree(std::string folder, const std::vector<fs_guard::Path>& roots)
        : folder_(std::move(folder)), roots_(roots) {}

    pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
        if (refusal_) return nullptr;
        if (auto* stream = open_on_disk(filename)) return stream;
        for (const auto& [name, text] : well_known_type_sources())
            if (name == filename) return new pb::io::ArrayInputStream(text.data(), static_cast<int>(text.size()));
        return nullptr;
    }
    std::string GetLastErrorMessage() override { return last_error_; }
    // Why a file was refused before the compiler read it, and nothing more was opened.
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    pb::io::ZeroCopyInputStream* open_on_disk(const std::string& filename) {
        const fs_guard::Path name(filename);
        bool plain = !filename.empty() && name.is_relative() && filename.find('\\') == std::string::npos &&
                     filename.find("//") == std::string::npos;
        for (const auto& part : name)
            if (part == "." || part == "..") plain = false;
        if (!plain) {
            last_error_ = "Backslashes, consecutive slashes, \".\", or \"..\" are not allowed in the virtual path";
            return nullptr;
        }
        const fs_guard::Path disk = fs_guard::Path(folder_) / name;
        std::error_code ec;
        if (!std::filesystem::exists(disk, ec)) {
            last_error_ = "File not found.";
            return nullptr;
        }
        fs_guard::OsError unreadable;
        auto file = fs_guard::ReadFile::open(disk, roots_, &unreadable);
        if (!file) {
            last_error_ = unreadable.code == EACCES ? "Read access is denied for file: " + disk.string()
                          : unreadable.code == ENOENT ? std::string("File not found.")
                                                      : file.error();
            return nullptr;
        }
        if (!file->is_regular()) {
            last_error_ = "File not found.";
            return nullptr;
        }
        auto bytes = file->read_all(kProtoBytesLimit - used_);
        if (!bytes) {
            last_error_ = bytes.error().code == EFBIG ? "The .proto files are larger than 64 MiB together."
                                                      : "Read error: " + bytes.error().text;
            return nullptr;
        }
        used_ += bytes->size();
        if (!admit(filename, *bytes)) return nullptr;
        return new OwnedBytesStream(std::move(*bytes));
    }

    // The compiler parses a file whole, then builds each import in turn,
    // recursing once per level: a file's depth is known from the files that
    // import it before it is opened. A file no scan named (its name spelled
    // otherwise than the scan read it) counts as deeper than any seen.
    bool admit(const std::string& filename, const std::string& bytes) {
        std::size_t depth = 0;
        if (const auto known = depth_.find(filename); known != depth_.end())
            depth = known->second;
        else if (!depth_.empty())
            depth = deepest_ + 1;
        const ProtoScan scan = scan_proto(bytes);
        if (depth > kMaxImportDepth) {
            refuse(filename, kImportsTooDeep);
            return false;
        }
        if (scan.deepest > kMaxProtoNesting) {
            refuse(filename, kNestingTooDeep);
            return false;
        }
        depth_.try_emplace(filename, depth);
        for (const auto& name : scan.imports) {
            auto& d = depth_[name];
            d = std::max(d, depth + 1);
            deepest_ = std::max(deepest_, d);
        }
        return true;
    }
    void refuse(const std::string& filename, std::string_view why) {
        last_error_ = std::string(why);
        refusal_ = filename + ": " + std::string(why);
    }

    std::string folder_;
    std::vector<fs_guard::Path> roots_;
    std::uint64_t used_ = 0;
    std::string last_error_;
    std::map<std::string, std::size_t> depth_;  // import depth of every file named so far
    std::size_t deepest_ = 0;
    std::optional<std::string> refusal_;
};

class CollectErrors final : public compiler::MultiFileErrorCollector {
public:
    void AddError(const std::string& filename, int line, int column, const std::string& message) override {
        if (!text.empty()) text += "\n";
        text += filename;
        if (line >= 0) text += ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1);
        text += ": " + message;
    }
    std::string text;
};

// Invalid UTF-8 becomes U+FFFD, so a folder name always reads as text.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            ok = !(c < 0xC2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F) && !(c == 0xF0 && c1 < 0x90) &&
                 !(c > 0xF4) && !(c == 0xF4 && c1 > 0x8F);
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

struct ProtoPool::Compiler {
    Compiler(const std::string& folder, const std::vector<fs_guard::Path>& roots)
        : tree(folder, roots), importer(&tree, &errors) {}
    ProtoSourceTree tree;
    CollectErrors errors;
    compiler::Importer importer;
};

ProtoPool::ProtoPool() : owned_(std::make_unique<pb::DescriptorPool>()), pool_(owned_.get()) {}
ProtoPool::~ProtoPool() = default;
ProtoPool::ProtoPool(ProtoPool&&) noexcept = default;
ProtoPool& ProtoPool::operator=(ProtoPool&&) noexcept = default;

Result<ProtoPool> pool_from_proto(const std::string& path, const std::vector<std::filesystem::path>& roots) {
    const auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : lossy_utf8(path.substr(0, slash));
    if (slash == 0) folder = "/";
    if (folder.empty()) folder = ".";
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    ProtoPool out;
    out.owned_.reset();
    out.compiler_ = std::make_unique<ProtoPool::Compiler>(folder, roots);
    const pb::FileDescriptor* root = out.compiler_->importer.Import(name);
    if (const auto& refused = out.compiler_->tree.refusal())
        return std::unexpected("Failed to compile .proto file: " + *refused);
    if (!root) {
        std::string text = out.compiler_->errors.text;
        if (text.empty()) text = name + ": the file could not be compiled";
        return std::unexpected("Failed to compile .proto file: " + text);
    }
    out.pool_ = out.compiler_->importer.pool();
    // Files in the order the pool built them: every import before its importer.
    std::set<const pb::FileDescriptor*> seen;
    std::function<void(const pb::FileDescriptor*)> visit = [&](const pb::FileDescriptor* file) {
        if (!seen.insert(file).second) return;
        for (int i = 0; i < file->dependency_count(); ++i) visit(file->dependency(i));
        out.files_.push_back(file);
    };
    visit(root);
    return out;
}

bool ProtoPool::add_serialized_file(std::string_view bytes) {
    if (!owned_) return false;
    pb::FileDescriptorProto proto;
    if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
    // The same file again adds nothing; a different one under that name, or
    // one whose imports are not in the pool yet, is refused.
    const bool known = owned_->FindFileByName(proto.name()) != nullptr;
    struct Silent final : pb::DescriptorPool::ErrorCollector {
        void AddError(const std::string&, const std::string&, const pb::Message*, ErrorLocation,
                      const std::string&) override {}
    } silent;
    const auto* file = owned_->BuildFileCollectingErrors(proto, &silent);
    if (!file) return false;
    if (!known) files_.push_back(file);
    return true;
}

}  // namespace quorvy::grpc

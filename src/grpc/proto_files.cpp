#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <functional>
#include <set>

#include "grpc/client.hpp"
#include "grpc/well_known_types.hpp"

namespace quorvy::grpc {
namespace {

namespace compiler = pb::compiler;

// The file's folder first, then the well-known types built into the program.
class ProtoSourceTree final : public compiler::SourceTree {
public:
    explicit ProtoSourceTree(const std::string& folder) { disk_.MapPath("", folder); }

    pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
        if (auto* stream = disk_.Open(filename)) return stream;
        last_error_ = disk_.GetLastErrorMessage();
        for (const auto& [name, text] : well_known_type_sources())
            if (name == filename) return new pb::io::ArrayInputStream(text.data(), static_cast<int>(text.size()));
        return nullptr;
    }
    std::string GetLastErrorMessage() override { return last_error_; }

private:
    compiler::DiskSourceTree disk_;
    std::string last_error_;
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
    explicit Compiler(const std::string& folder) : tree(folder), importer(&tree, &errors) {}
    ProtoSourceTree tree;
    CollectErrors errors;
    compiler::Importer importer;
};

ProtoPool::ProtoPool() : owned_(std::make_unique<pb::DescriptorPool>()), pool_(owned_.get()) {}
ProtoPool::~ProtoPool() = default;
ProtoPool::ProtoPool(ProtoPool&&) noexcept = default;
ProtoPool& ProtoPool::operator=(ProtoPool&&) noexcept = default;

Result<ProtoPool> pool_from_proto(const std::string& path) {
    const auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : lossy_utf8(path.substr(0, slash));
    if (slash == 0) folder = "/";
    if (folder.empty()) folder = ".";
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    ProtoPool out;
    out.owned_.reset();
    out.compiler_ = std::make_unique<ProtoPool::Compiler>(folder);
    const pb::FileDescriptor* root = out.compiler_->importer.Import(name);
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

// media_upload of a 48 MiB MP4 (read, sniff, encrypt, multipart POST) to the
// stand-in attachment store on 127.0.0.1, beside `curl -F` posting the same
// encrypted bytes with the same fields. The stand-in's own time is in both.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "mcp_media/mcp_media.hpp"
#include "standins/account_attachments/standin.hpp"

namespace {

namespace mt = quorvy::mcp::media_tools;
namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;

quorvy::testing::AttachmentStandIn* server = nullptr;
fs::path work;

struct BenchEnv : mt::MediaEnv {
    std::vector<std::string> folders() override { return {work.string()}; }
    bool any_folder() override { return false; }
    std::vector<std::string> blocked() override { return {}; }
    std::optional<mt::Session> auth() override {
        return mt::Session{server->base(), quorvy::common::SecretBytes(server->token())};
    }
    std::expected<mt::ServerAnswer, std::string> post_attachment(const std::string& url,
                                                                 const quorvy::common::SecretBytes& token,
                                                                 const mt::AttachmentForm& form) override {
        return mt::post_form(url, token, form);
    }
};

int run(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_MediaUpload(benchmark::State& state) {
    mt::MediaTools tools(std::make_shared<BenchEnv>());
    const Json args = {{"path", (work / "clip.mp4").string()}, {"document_id", "bench-doc"}};
    for (auto _ : state) {
        auto r = tools.call("media_upload", args);
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mt::MAX_BYTES));
}

void BM_CurlForm(benchmark::State& state) {
    const std::string blob = (work / "clip.bin").string();
    for (auto _ : state)
        if (run({"curl", "-s", "-f", "-o", "/dev/null", "--noproxy", "*", "-H",
                 "Authorization: Bearer " + server->token(), "-F",
                 "file=@" + blob + ";filename=clip.mp4.bin;type=application/octet-stream", "-F", "name=clip.mp4",
                 "-F", "mime=video/mp4", "-F", "size=" + std::to_string(mt::MAX_BYTES), "-F", "doc_uid=bench-doc",
                 "-F", "scope_type=personal", server->base() + "/documents/attachments"}) != 0)
            state.SkipWithError("curl -F failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mt::MAX_BYTES));
}

}  // namespace

BENCHMARK(BM_MediaUpload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CurlForm)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
    if (!std::getenv("QUORVY_SOURCE_DIR")) setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR_DEFAULT, 1);
    benchmark::Initialize(&argc, argv);
    quorvy::testing::AttachmentStandIn s;
    server = &s;
    char tmpl[] = "/tmp/quorvy-media-bench-XXXXXX";
    work = ::mkdtemp(tmpl);
    std::string clip(mt::MAX_BYTES, '\0');
    const std::string head = std::string("\0\0\0\x18", 4) + "ftypisom";
    clip.replace(0, head.size(), head);
    for (std::size_t i = head.size(); i < clip.size(); i += 4096) clip[i] = static_cast<char>(i / 4096);
    std::ofstream(work / "clip.mp4", std::ios::binary) << clip;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(clip.data());
    auto sealed = mt::encrypt({bytes, clip.size()});
    if (!sealed) return 1;
    std::ofstream(work / "clip.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->blob.data()), static_cast<std::streamsize>(sealed->blob.size()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(work);
    return 0;
}

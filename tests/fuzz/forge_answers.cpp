// Link cards: whatever a forge answers, read by the four readers for every
// kind of link. The input is split at NUL bytes into the answers of the
// main request and the secondary ones, in order; missing answers are 404s.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "git_link_card/jv.hpp"
#include "git_link_card/readers.hpp"

namespace glc = quorvy::git_link_card;
namespace common = quorvy::common;

namespace {

// Plays the forge from a fixed list of answers: calls to json() take them in order, whatever
// address is asked for, while image() is always "not found" and uses none up.
class Answers final : public glc::Fetch {
public:
    // The parts are views into the fuzzer's input, so an Answers must not outlive the call that
    // made it.
    explicit Answers(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}
    std::expected<glc::Json, glc::FetchErr> json(const std::string&, const glc::Auth&) override {
        if (next_ >= parts_.size()) return std::unexpected(glc::FetchErr::not_found());
        // The index moves on before the parse result is known, so a part that is not JSON is used
        // up too and the next request gets the part after it.
        auto parsed = common::parse_json(parts_[next_++]);
        if (!parsed) return std::unexpected(glc::FetchErr::other("not json"));
        return std::move(*parsed);
    }
    std::expected<glc::Image, glc::FetchErr> image(const std::string&) override {
        return std::unexpected(glc::FetchErr::not_found());
    }

private:
    std::vector<std::string_view> parts_;
    std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    // The bound is inclusive so that a trailing NUL yields a last, empty part: "a\0" gives "a" and
    // "". Empty input gives one empty part. Whatever follows the eighth part is dropped.
    for (std::size_t start = 0; start <= text.size() && parts.size() < 8;) {
        auto nul = text.find('\0', start);
        parts.push_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    if (!parts.empty()) {
        auto whole = common::parse_json(parts[0]);
        if (whole) {
            (void)glc::jv::s(*whole, "a.b");
            (void)glc::jv::n(*whole, "a");
            (void)glc::jv::arr(*whole, "files");
        }
    }
    // One request carries the number, commit, branch and both compare ends together, so the loops
    // below change only the kind and the provider, and the rest of the variation comes from the
    // answers.
    glc::LinkRequest req;
    req.owner = "o";
    req.repo = "r";
    req.number = 1;
    req.sha = "abcdef1";
    req.branch = "feature/x";
    req.base = "main";
    req.head = "dev";
    glc::Target target{"h", "https://h/api", {}, glc::Provider::Github};
    for (const char* kind : {"pr", "issue", "commit", "branch", "compare"}) {
        req.kind = kind;
        for (auto provider : {glc::Provider::Github, glc::Provider::Gitlab, glc::Provider::Gitea,
                              glc::Provider::Bitbucket}) {
            // Made anew for each of the 20 pairs of kind and provider, so every reader starts at
            // the first answer rather than where the previous one stopped. Only the views are
            // copied, not the bytes.
            Answers f(parts);
            target.provider = provider;
            std::expected<glc::LinkCard, glc::FetchErr> card;
            switch (provider) {
                case glc::Provider::Github: card = glc::github::fetch(f, target, req, glc::Auth::none()); break;
                case glc::Provider::Gitlab: card = glc::gitlab::fetch(f, target, req, glc::Auth::none()); break;
                case glc::Provider::Gitea: card = glc::gitea::fetch(f, target, req, glc::Auth::none()); break;
                case glc::Provider::Bitbucket: card = glc::bitbucket::fetch(f, target, req, glc::Auth::none()); break;
            }
            // A reader may refuse any answer, so an error is a normal outcome; only finished cards
            // are checked.
            if (!card) continue;
            auto j = glc::to_json(*card);
            // A card has the same 16 top-level keys for every kind and provider, and names the
            // provider whose reader built it. Adding or removing a key means changing this number.
            if (j.size() != 16 || j["provider"] != glc::provider_name(provider)) std::abort();
            (void)j.dump();
        }
    }
    return 0;
}

#pragma once
// The caught-mail store: one row of mail_messages per caught message in the
// account database that is open at the moment of each call.
#include <atomic>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_catcher/mail_catcher.hpp"
#include "mail_catcher/parse.hpp"
#include "mail_catcher/spam.hpp"

namespace quorvy::sync {
class SyncDb;
}

namespace quorvy::mail_catcher {

struct Detail {
    Summary summary;
    parse::ParsedMail mail;  // from and to already fall back to the summary's
    spam::SpamReport spam;
};
Json to_json(const Detail& d);

inline constexpr std::uint32_t kDefaultKeep = 500;
inline constexpr std::uint32_t kMinKeep = 50;
inline constexpr std::uint32_t kMaxKeep = 5000;
inline constexpr std::string_view kSummaryColumns =
    "id, received_at, from_addr, to_addrs, subject, snippet, size, attachment_count, read, spam_score";

class Store {
public:
    explicit Store(framework::AppHandle& app) : app_(&app) {}

    // Blocking: parses, scores and stores one message, then prunes to keep.
    std::expected<Summary, std::string> insert(std::string_view envelope_from, const std::vector<std::string>& recipients,
                                               std::string_view raw);
    std::expected<ListPage, std::string> list(const std::optional<std::string>& query, std::uint32_t limit,
                                              std::uint32_t offset);
    // Opens a message, marking it read; none when no row has the id.
    std::expected<std::optional<Detail>, std::string> get(std::int64_t id);
    // The stored bytes of a message, or the not-found text.
    std::expected<std::string, std::string> raw(std::int64_t id);

    std::atomic<std::uint32_t> keep{kDefaultKeep};

    framework::AppHandle& app() { return *app_; }

private:
    std::shared_ptr<const parse::ParsedMail> parsed(const Summary& summary, const std::string& raw);

    framework::AppHandle* app_;
    // The messages opened last, parsed, so opening one again parses nothing.
    struct Parsed {
        std::int64_t id = 0, received_at = 0;
        std::uint64_t size = 0;
        std::shared_ptr<const parse::ParsedMail> mail;
    };
    std::mutex parsed_mutex_;
    std::list<Parsed> parsed_;
};

// The managed account database, or "sync db unavailable (not managed)".
std::expected<sync::SyncDb*, std::string> sync_db_of(framework::AppHandle& app);
std::string not_found(std::int64_t id);

}  // namespace quorvy::mail_catcher

/*
 * Reduces SQL text to the first words of each statement and decides from them whether the text
 * holds several statements or one that is refused. Scanner makes a single pass: characters gather
 * in a word, words in a statement, and a semicolon closes the statement. Quoted text and comments
 * are stepped over whole, so a semicolon or keyword inside them has no effect.
 */
#include <unicode/uchar.h>

#include "common/text.hpp"
#include "db_sqlite/db_sqlite.hpp"

namespace quorvy::db_sqlite {
namespace {

// Words past the eighth are dropped, but the scan goes on to find the next semicolon. "VACUUM main
// INTO 'x'" needs only three words to show its "into".
constexpr std::size_t kMaxWords = 8;

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

class Scanner {
public:
    explicit Scanner(std::string_view sql) : sql_(sql) {}

    StatementLeads run() {
        while (at_ < sql_.size()) {
            const char c = sql_[at_];
            if (c == '\'' || c == '"' || c == '`' || c == '[') {
                flush();
                skip_quoted(c == '[' ? ']' : c);
                // The placeholder keeps the quoted part's position without its content: "VACUUM
                // INTO 'a;b'" gives "vacuum", "into" and kQuotedWord, as one statement.
                if (statement_.size() < kMaxWords) statement_.push_back(kQuotedWord);
            } else if (c == '-' && next_is('-')) {
                flush();
                const auto end = sql_.find('\n', at_ + 2);
                at_ = end == std::string_view::npos ? sql_.size() : end + 1;
            } else if (c == '/' && next_is('*')) {
                flush();
                const auto end = sql_.find("*/", at_ + 2);
                at_ = end == std::string_view::npos ? sql_.size() : end + 2;
            } else if (c == ';') {
                flush();
                // Empty statements are stored as well: ";;" adds two, which is why the callers
                // test for empty ones.
                done_.push_back(std::move(statement_));
                statement_.clear();
                ++at_;
            } else {
                const auto step = common::utf8_step(sql_, at_);
                // Only ASCII letters are lowercased, which is enough to compare with the keywords;
                // other word characters keep their bytes.
                if (step.kind == common::Utf8Step::Kind::Valid && is_word_char(step.code_point))
                    word_.append(step.code_point < 0x80 ? std::string(1, common::ascii_lower(c))
                                                        : std::string(sql_.substr(at_, step.length)));
                else
                    flush();
                at_ += step.length;
            }
        }
        flush();
        // The last statement needs no closing semicolon.
        if (!statement_.empty()) done_.push_back(std::move(statement_));
        return std::move(done_);
    }

private:
    bool next_is(char c) const { return at_ + 1 < sql_.size() && sql_[at_ + 1] == c; }

    void flush() {
        if (!word_.empty() && statement_.size() < kMaxWords) statement_.push_back(std::move(word_));
        word_.clear();
    }

    // From the opening character to just past the closing one; a doubled
    // closing character stands for itself and does not close.
    void skip_quoted(char close) {
        ++at_;
        while (at_ < sql_.size()) {
            if (sql_[at_] == close) {
                if (next_is(close)) {
                    at_ += 2;
                    continue;
                }
                ++at_;
                return;
            }
            ++at_;
        }
    }

    std::string_view sql_;
    std::size_t at_ = 0;
    std::string word_;
    std::vector<std::string> statement_;
    StatementLeads done_;
};

}  // namespace

StatementLeads statement_leads(std::string_view sql) { return Scanner(sql).run(); }

bool carries_multiple_statements(std::string_view sql) {
    std::size_t count = 0;
    // "SELECT 1;" counts as one statement and "SELECT 1;; SELECT 2" as two, since empty ones are
    // not counted.
    for (const auto& statement : statement_leads(sql))
        if (!statement.empty() && ++count >= 2) return true;
    return false;
}

std::expected<void, std::string> reject_confinement_escapes(std::string_view sql) {
    for (const auto& statement : statement_leads(sql)) {
        if (statement.empty()) continue;
        const std::string& first = statement.front();
        // These are matched only as the first word, so "SELECT attach FROM t" passes.
        if (first == "attach" || first == "detach") return std::unexpected(std::string(kAttachRefused));
        if (first == "vacuum")
            for (const auto& word : statement)
                if (word == "into") return std::unexpected(std::string(kVacuumIntoRefused));
    }
    return {};
}

}  // namespace quorvy::db_sqlite

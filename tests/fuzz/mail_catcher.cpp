// The mail catcher's readers of what SMTP clients send: the session fed line
// by line, the caught message's MIME parse and attachments, the HTML scan with
// the cid: rewrite and the spam rules. The first byte picks the reader; the
// rest is its input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mail_catcher/html_scan.hpp"
#include "mail_catcher/parse.hpp"
#include "mail_catcher/smtp_session.hpp"
#include "mail_catcher/spam.hpp"

namespace mc = quorvy::mail_catcher;

namespace {

// Runs one of four groups of checks, chosen by the first byte modulo 4, on the bytes after it. The
// session mode plays the text twice: once without a shared allowance, handing each caught message
// to the message checks, and once with a small allowance whose bytes are accounted for to the end.
// The other modes give the text directly to the message parse and spam score, to the HTML scan, or
// to the spam report as its reasons. Where a result is discarded, the call only has to return.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void check_reply(const std::string& text) {
    if (text.size() < 3 || !is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[2])) std::abort();
}

void message(std::string_view raw, std::string_view sender, std::size_t recipients) {
    if (mc::parse::parts_end(raw, 3) > raw.size()) std::abort();
    auto mail = mc::parse::parse(raw);
    // Decoding stops after eight attachments to bound the work of one run. Each call gets the raw
    // message and an index, not the parsed mail.
    for (std::uint32_t i = 0; i < mail.attachments.size() && i < 8; ++i) (void)mc::parse::attachment_bytes(raw, i);
    auto [score, hits] = mc::spam::score(mail, sender, recipients);
    if (score < 0) std::abort();
    auto report = mc::spam::report(score, mc::spam::reasons_json(hits));
    // The hits pass through their JSON text and back, so a rule lost or doubled on the way shows
    // in the count.
    if (report.rules.size() != hits.size()) std::abort();
}

// With a small allowance shared by the session: it never gives back more than
// it took, and a session that ends gives back everything.
void session(std::string_view text, std::uint64_t allowance_bytes) {
    auto allowance = std::make_shared<mc::smtp::SharedAllowance>(allowance_bytes);
    std::vector<mc::smtp::Envelope> held;
    {
        // The session has its own block so that it is gone before the final count, while the
        // envelopes moved into held outlive it with their shares.
        mc::smtp::Session s(64 * 1024, allowance);
        while (!text.empty()) {
            auto end = text.find('\n');
            auto line = text.substr(0, end);
            // The last line may lack a newline: "HELO a\r\nQUIT" feeds "HELO a", then "QUIT", and
            // the emptied text ends the loop.
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            auto step = s.feed_line(line);
            if (allowance->left() > allowance_bytes) std::abort();
            if (auto* r = std::get_if<mc::smtp::Reply>(&step)) check_reply(r->text);
            if (auto* m = std::get_if<mc::smtp::Message>(&step)) {
                const std::size_t recipient_bytes = [&] {
                    std::size_t n = 0;
                    for (const auto& r : m->envelope.recipients) n += r.size();
                    return n;
                }();
                // The share must match the envelope's bytes exactly: a 10-byte sender, two 12-byte
                // recipients and 100 bytes of data make 134. This has to be compared before the
                // envelope is moved away below.
                if (m->envelope.share.bytes() !=
                    m->envelope.sender.size() + recipient_bytes + m->envelope.data.size())
                    std::abort();
                if (recipient_bytes > mc::smtp::kMaxRecipientBytes) std::abort();
                held.push_back(std::move(m->envelope));
            }
            if (std::holds_alternative<mc::smtp::Quit>(step)) break;
        }
    }
    // Dropping the envelopes releases their shares; otherwise the equality below would miss the
    // bytes they still hold.
    held.clear();
    if (allowance->left() != allowance_bytes) std::abort();
}

// Splits lines like the overload above, but uses each envelope at once, since message takes views
// into step, which ends with the iteration.
void session(std::string_view text) {
    mc::smtp::Session s(64 * 1024);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto step = s.feed_line(line);
        if (auto* r = std::get_if<mc::smtp::Reply>(&step)) check_reply(r->text);
        if (auto* m = std::get_if<mc::smtp::Message>(&step)) {
            if (m->envelope.recipients.empty() || m->envelope.recipients.size() > mc::smtp::kMaxRecipients) std::abort();
            message(m->envelope.data, m->envelope.sender, m->envelope.recipients.size());
        }
        if (std::holds_alternative<mc::smtp::Quit>(step)) break;
    }
}

void html(std::string_view text) {
    (void)mc::parse::snippet_of(mc::html_scan::visible_text(text));
    for (const auto& link : mc::html_scan::links(text))
        if (link.href.empty()) std::abort();
    (void)mc::html_scan::img_attrs(text);
    (void)mc::html_scan::strip_data_uris(text);
    // The cid: rewrite under a cap small enough to be met: the result grows
    // past the input only up to the cap.
    static const std::vector<mc::parse::InlineImage> images = {
        {"a", "image/png", "png bytes"}, {"b@x", "image/gif", std::string(40, 'g')}, {"a", "text/plain", "second"}};
    // A 200-byte input gets a cap of 164, below its own size, and a 40-byte one gets 84, above it.
    // Hence the larger of the two is the bound: an input already past the cap may keep its length.
    const std::size_t cap = 64 + text.size() / 2;
    if (mc::parse::inline_images(text, images, cap).size() > std::max(cap, text.size())) std::abort();
}

void stored_report(std::string_view text) {
    auto report = mc::spam::report(1.5, text);
    (void)mc::spam::to_json(report);
    (void)mc::spam::host_of(text);
    (void)mc::spam::registrable_domain(text);
    (void)mc::parse::unfold(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            session(text);
            // The allowance runs from 1 to 1021 bytes. Its byte, data[1], is also the first byte
            // of the text; with no text the allowance is 1.
            session(text, 1 + (size > 1 ? data[1] : 0u) * 4u);
            break;
        case 1: message(text, "sender@example.test", 1); break;
        case 2: html(text); break;
        default: stored_report(text); break;
    }
    return 0;
}

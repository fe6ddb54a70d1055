// The SMTP dialogue fed line by line: replies, state rules, sizes, AUTH and
// the message data.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mail_catcher/smtp_session.hpp"

namespace smtp = quorvy::mail_catcher::smtp;

namespace {

constexpr std::uint64_t kMax = 26214400;

std::string reply_of(const smtp::Step& step) {
    if (auto* r = std::get_if<smtp::Reply>(&step)) return r->text;
    if (std::holds_alternative<smtp::Quit>(step)) return "<quit>";
    if (std::holds_alternative<smtp::Message>(step)) return "<message>";
    return "<nothing>";
}

// Feeds each line; answers the last reply.
std::string after(smtp::Session& s, const std::vector<std::string>& lines) {
    std::string last;
    for (const auto& l : lines) last = reply_of(s.feed_line(l));
    return last;
}

struct Case {
    std::vector<std::string> lines;
    std::string reply;
};

TEST(SmtpSession, RepliesByTheTable) {
    const std::string ehlo = "250-quorvy\r\n250-SIZE 26214400\r\n250-8BITMIME\r\n250-PIPELINING\r\n"
                             "250-AUTH PLAIN LOGIN\r\n250 SMTPUTF8";
    const std::vector<Case> cases = {
        {{"ehlo any.thing"}, ehlo},
        {{"HELO"}, "250 quorvy"},
        {{"HELO: x"}, "250 quorvy"},
        {{"   "}, "500 5.5.2 Error: bad syntax"},
        {{"WXYZ"}, "500 5.5.2 Error: command not recognized"},
        {{":"}, "500 5.5.2 Error: command not recognized"},
        {{"HELO\tx"}, "500 5.5.2 Error: command not recognized"},
        {{"starttls"}, "502 5.5.1 STARTTLS not supported: this is a plaintext loopback catcher"},
        {{"mail from:<a@b>"}, "250 2.1.0 Ok"},
        {{"MAIL FROM <a@b>"}, "501 5.5.4 Syntax: MAIL FROM:<address>"},
        {{"MAIL FROM:<> BODY=8BITMIME"}, "250 2.1.0 Ok"},
        {{"MAIL FROM:<a@b> SIZE=26214401"}, "552 5.3.4 Message size exceeds fixed maximum message size"},
        {{"MAIL FROM:<a@b> SIZE=26214400"}, "250 2.1.0 Ok"},
        {{"MAIL FROM:<a@b> size=+100"}, "250 2.1.0 Ok"},
        {{"MAIL FROM:<a@b> SIZE=12ab"}, "501 5.5.4 Syntax: SIZE=<bytes>"},
        {{"MAIL FROM:<a@b> SIZE="}, "501 5.5.4 Syntax: SIZE=<bytes>"},
        {{"MAIL FROM:<a@b> SIZE=-1"}, "501 5.5.4 Syntax: SIZE=<bytes>"},
        {{"MAIL FROM:<a@b> SIZE=99999999999999999999"}, "552 5.3.4 Message size exceeds fixed maximum message size"},
        {{"MAIL FROM:<a@b> SIZE=10 SIZE=x"}, "250 2.1.0 Ok"},
        {{"MAIL FROM:<a@b>", "MAIL FROM:<c@d>"}, "503 5.5.1 Error: nested MAIL command"},
        {{"RCPT TO:<a@b>"}, "503 5.5.1 Error: need MAIL command"},
        {{"MAIL FROM:<a@b>", "RCPT TO:<>"}, "501 5.1.3 Bad recipient address syntax"},
        {{"MAIL FROM:<a@b>", "RCPT <x@y>"}, "501 5.5.4 Syntax: RCPT TO:<address>"},
        {{"MAIL FROM:<a@b>", "RCPT TO:<<x@y>>"}, "250 2.1.5 Ok"},
        {{"DATA"}, "503 5.5.1 Error: need MAIL command"},
        {{"MAIL FROM:<a@b>", "DATA"}, "503 5.5.1 Error: need RCPT command"},
        {{"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"}, "354 End data with <CR><LF>.<CR><LF>"},
        {{"MAIL FROM:<a@b>", "AUTH PLAIN AGZvbwBiYXI="}, "503 5.5.1 Error: MAIL transaction in progress"},
        {{"MAIL FROM:<a@b>", "AUTH PLAIN AGZvbwBiYXI=", "RCPT TO:<c@d>"}, "250 2.1.5 Ok"},
        {{"MAIL FROM:<a@b>", "RSET", "RCPT TO:<c@d>"}, "503 5.5.1 Error: need MAIL command"},
        {{"AUTH PLAIN AGZvbwBiYXI="}, "235 2.7.0 Authentication successful"},
        {{"AUTH PLAIN"}, "334 "},
        {{"AUTH PLAIN", "*"}, "501 5.7.0 Authentication aborted"},
        {{"AUTH LOGIN"}, "334 VXNlcm5hbWU6"},
        {{"AUTH LOGIN", "dXNlcg=="}, "334 UGFzc3dvcmQ6"},
        {{"AUTH LOGIN", "dXNlcg==", "cGFzcw=="}, "235 2.7.0 Authentication successful"},
        {{"AUTH LOGIN dXNlcg==", "QUIT"}, "235 2.7.0 Authentication successful"},
        {{"AUTH LOGIN", "*"}, "501 5.7.0 Authentication aborted"},
        {{"AUTH CRAM-MD5"}, "504 5.5.4 Unrecognized authentication type"},
        {{"AUTH"}, "504 5.5.4 Unrecognized authentication type"},
        {{"NOOP"}, "250 2.0.0 Ok"},
        {{"VRFY x"}, "252 2.0.0 Cannot VRFY user, but will accept message and attempt delivery"},
        {{"EXPN x"}, "502 5.5.1 Command not implemented"},
        {{"help"}, "502 5.5.1 Command not implemented"},
        {{"quit now"}, "<quit>"},
    };
    for (const auto& c : cases) {
        smtp::Session s(kMax);
        EXPECT_EQ(after(s, c.lines), c.reply) << c.lines.back();
    }
}

TEST(SmtpSession, PathsLoseTheirBracketsAndKeepParameters) {
    auto p = smtp::parse_path("  from:  <<a@b.example>>  BODY=8BITMIME smtputf8 ", "FROM:");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, "a@b.example");
    ASSERT_EQ(p->params.size(), 2u);
    EXPECT_EQ(p->params[0], (std::pair<std::string, std::string>{"BODY", "8BITMIME"}));
    EXPECT_EQ(p->params[1], (std::pair<std::string, std::string>{"SMTPUTF8", ""}));
    EXPECT_EQ(smtp::parse_path("FROM:", "FROM:")->path, "");
    EXPECT_EQ(smtp::parse_path("TO:<@relay:x@y>", "TO:")->path, "@relay:x@y");
    EXPECT_FALSE(smtp::parse_path("FRO", "FROM:"));
}

TEST(SmtpSession, CollectsTwoMessagesWithDotsUnstuffed) {
    smtp::Session s(kMax);
    after(s, {"EHLO x", "MAIL FROM:<a@b>", "RCPT TO:<c@d>", "RCPT TO:<c@d>", "DATA", "Subject: one", "", "..dots",
              "."});
    auto step = s.feed_line(".");
    EXPECT_EQ(reply_of(step), "500 5.5.2 Error: command not recognized");  // the session is idle again

    smtp::Session t(kMax);
    after(t, {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "RCPT TO:<c@d>", "DATA", "Subject: one", "", "..dots", "x"});
    auto first = t.feed_line(".");
    ASSERT_TRUE(std::holds_alternative<smtp::Message>(first));
    const auto& e = std::get<smtp::Message>(first).envelope;
    EXPECT_EQ(e.sender, "a@b");
    EXPECT_EQ(e.recipients, (std::vector<std::string>{"c@d", "c@d"}));
    EXPECT_EQ(e.data, "Subject: one\r\n\r\n.dots\r\nx\r\n");

    after(t, {"MAIL FROM:<>", "RCPT TO:<z@z>", "DATA", "body"});
    auto second = t.feed_line(".");
    ASSERT_TRUE(std::holds_alternative<smtp::Message>(second));
    EXPECT_EQ(std::get<smtp::Message>(second).envelope.recipients, (std::vector<std::string>{"z@z"}));
    EXPECT_EQ(std::get<smtp::Message>(second).envelope.sender, "");
}

TEST(SmtpSession, MessageOfExactlyTheMaximumPassesAndOneByteMoreIsRefused) {
    for (std::uint64_t extra : {0u, 1u}) {
        smtp::Session s(100);
        after(s, {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"});
        // 98 bytes plus CR LF is exactly 100.
        s.feed_line(std::string(98 + extra, 'x'));
        auto end = s.feed_line(".");
        if (extra == 0) {
            ASSERT_TRUE(std::holds_alternative<smtp::Message>(end));
            EXPECT_EQ(std::get<smtp::Message>(end).envelope.data.size(), 100u);
        } else {
            EXPECT_EQ(reply_of(end), "552 5.3.4 Message too big for system");
            EXPECT_EQ(after(s, {"MAIL FROM:<a@b>"}), "250 2.1.0 Ok");
        }
    }
}

TEST(SmtpSession, CapsRecipientsPerMessage) {
    smtp::Session s(kMax);
    s.feed_line("MAIL FROM:<a@b>");
    for (std::size_t i = 0; i < smtp::kMaxRecipients; ++i) ASSERT_EQ(reply_of(s.feed_line("RCPT TO:<r@x>")), "250 2.1.5 Ok");
    EXPECT_EQ(reply_of(s.feed_line("RCPT TO:<r@x>")), "452 4.5.3 Too many recipients");
    EXPECT_EQ(reply_of(s.feed_line("DATA")), "354 End data with <CR><LF>.<CR><LF>");
}

TEST(SmtpSession, CapsTheRecipientsBytesPerMessage) {
    smtp::Session s(kMax);
    s.feed_line("MAIL FROM:<a@b>");
    const std::string long_path(60'000, 'r');
    std::size_t accepted = 0;
    while (reply_of(s.feed_line("RCPT TO:<" + long_path + ">")) == "250 2.1.5 Ok") ++accepted;
    EXPECT_EQ(accepted, smtp::kMaxRecipientBytes / long_path.size());
    EXPECT_EQ(reply_of(s.feed_line("RCPT TO:<" + long_path + ">")), "452 4.5.3 Too many recipients");
    EXPECT_EQ(reply_of(s.feed_line("RCPT TO:<short@x>")), "250 2.1.5 Ok") << "what still fits is taken";
    // A new transaction starts with none.
    EXPECT_EQ(after(s, {"RSET", "MAIL FROM:<a@b>", "RCPT TO:<" + long_path + ">"}), "250 2.1.5 Ok");
}

// Sessions sharing one allowance: what each holds of it (sender, recipients,
// data) is refused past it with 452, and given back when its transaction
// ends, whether stored, refused, reset or dropped.
TEST(SmtpSession, SessionsOfOneListenerShareOneAllowance) {
    auto allowance = std::make_shared<smtp::SharedAllowance>(1000);
    smtp::Session a(kMax, allowance), b(kMax, allowance);
    after(a, {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"});  // 3 + 3 bytes held
    for (int i = 0; i < 6; ++i) EXPECT_EQ(reply_of(a.feed_line(std::string(98, 'x'))), "<nothing>");
    EXPECT_EQ(allowance->left(), 1000u - 6 - 600);

    after(b, {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"});
    b.feed_line(std::string(298, 'y'));
    b.feed_line(std::string(298, 'y'));  // past the allowance: refused, its data given back
    EXPECT_EQ(allowance->left(), 1000u - 6 - 600 - 6);
    EXPECT_EQ(reply_of(b.feed_line(".")), "452 4.3.1 Insufficient system storage");
    EXPECT_EQ(allowance->left(), 1000u - 6 - 600);
    EXPECT_EQ(after(b, {"MAIL FROM:<" + std::string(500, 's') + ">"}), "452 4.3.1 Insufficient system storage");
    EXPECT_EQ(after(b, {"MAIL FROM:<a@b>", "RCPT TO:<" + std::string(400, 'r') + ">"}),
              "452 4.3.1 Insufficient system storage");

    // The finished message holds its share until it is dropped (stored).
    auto done = a.feed_line(".");
    ASSERT_TRUE(std::holds_alternative<smtp::Message>(done));
    EXPECT_EQ(allowance->left(), 1000u - 606 - 3);
    done = smtp::Nothing{};
    EXPECT_EQ(allowance->left(), 1000u - 3) << "b still holds its sender";
    b.reset();
    EXPECT_EQ(allowance->left(), 1000u);

    // A session that ends mid-message gives everything back.
    {
        smtp::Session c(kMax, allowance);
        after(c, {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA", "line"});
        EXPECT_LT(allowance->left(), 1000u);
    }
    EXPECT_EQ(allowance->left(), 1000u);
}

TEST(SmtpSession, InvalidUtf8CommandsAreAnsweredNotCrashed) {
    smtp::Session s(kMax);
    EXPECT_EQ(after(s, {std::string("\xff\xfe\x00 x", 5)}), "500 5.5.2 Error: command not recognized");
    EXPECT_EQ(after(s, {std::string("MAIL FROM:<\xff@b>")}), "250 2.1.0 Ok");
}

}  // namespace

/*
 * Feeds read_request_head strings of bytes and checks its verdict, the length it reports and the
 * fields it gives back. The reader is handed the bytes received so far, so a head may be complete,
 * still incomplete, or refused as malformed, too large or of another version. The contents of the
 * head are looked at only after a complete outcome.
 */
#include "net/http_head.hpp"

#include <gtest/gtest.h>
#include <string>

namespace merrowtalk::net {
namespace {

using Outcome = HeadRead::Outcome;

TEST(RequestHeadReader, ReadsWhatItMustAndRefusesWhatTwoReadersCouldDisagreeOn) {
    // Blank lines before the request and bare line feeds are accepted. A lone "\r" may still
    // become a line end, so it is incomplete, while "\rX" cannot. Bytes above ASCII may stand in a
    // field's value but not in the target. The explicit 26 keeps the zero byte inside the string,
    // and the literal after "\x01" is split because "b" would be read as another hex digit.
    const std::pair<std::string, Outcome> cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Outcome::complete},
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", Outcome::complete},
        {"GET / HTTP/1.1\nHost: a\n\n", Outcome::complete},
        {"GET /a?b=c%20d HTTP/1.1\r\n\r\n", Outcome::complete},
        {"GET / HTTP/1.1\r\nX: \xC3\xA9\r\n\r\n", Outcome::complete},
        {"", Outcome::incomplete},
        {"\r", Outcome::incomplete},
        {"GET / HT", Outcome::incomplete},
        {"GET / HTTP/1.1\r\nHost: a\r\n", Outcome::incomplete},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", Outcome::incomplete},
        {"GET / HTTP/2.0\r\n\r\n", Outcome::version},
        {"GET / HTTP/0.9\r\n\r\n", Outcome::version},
        {"\rX\r\n\r\n", Outcome::malformed},
        {"GET  / HTTP/1.1\r\n\r\n", Outcome::malformed},
        {"GET / HTTP/1.1 \r\n\r\n", Outcome::malformed},
        {"GET /a b HTTP/1.1\r\n\r\n", Outcome::malformed},
        {"GET /\xC3\xA9 HTTP/1.1\r\n\r\n", Outcome::malformed},
        {"G(T / HTTP/1.1\r\n\r\n", Outcome::malformed},
        {"GET / HTTP/1.10\r\n\r\n", Outcome::malformed},
        {"GET / http/1.1\r\n\r\n", Outcome::malformed},
        {"GET /\r\n\r\n", Outcome::malformed},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", Outcome::malformed},
        {"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", Outcome::malformed},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Outcome::malformed},
        {"GET / HTTP/1.1\r\nX: a\x01"
         "b\r\n\r\n",
         Outcome::malformed},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), Outcome::malformed},
        {"GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", Outcome::malformed},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", Outcome::malformed},
        {"GET / HTTP/1.1\r\n: x\r\n\r\n", Outcome::malformed},
        {std::string(max_head_size, 'G'), Outcome::too_large},
        {"GET / HTTP/1.1\r\nX: " + std::string(max_head_size, 'a') + "\r\n\r\n",
         Outcome::too_large},
    };
    for (const auto& [input, outcome] : cases) {
        // The input is cut to 60 bytes in the message, since some cases are as long as the largest
        // head.
        EXPECT_EQ(read_request_head(input).outcome, outcome) << input.substr(0, 60);
    }

    std::string many = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < max_fields; ++i) {
        many += "X: y\r\n";
    }
    EXPECT_EQ(read_request_head(many + "\r\n").outcome, Outcome::complete);
    // Exactly max_fields fields pass, and one more is refused.
    EXPECT_EQ(read_request_head(many + "X: y\r\n\r\n").outcome, Outcome::too_large);
    EXPECT_EQ(read_request_head(many + "X: y\r\n").outcome, Outcome::too_large)
        << "too many fields is known before the head ends";
}

TEST(RequestHeadReader, GivesTheRequestAndWhereItEnds) {
    const std::string head = "\r\nHEAD /a?b HTTP/1.0\r\nHOST:localhost:1 \r\nX-Y:  a b\t\r\n"
                             "x-y: c\r\nEmpty:\r\n\r\n";
    // The length includes the blank line skipped at the start but nothing of the next request, so
    // a caller can drop that many bytes and go on. The input is a temporary that is gone after
    // this statement, so the result must not point into it.
    const HeadRead read = read_request_head(head + "GET / HTTP/1.1\r\n");
    ASSERT_EQ(read.outcome, Outcome::complete);
    EXPECT_EQ(read.length, head.size());
    EXPECT_EQ(read.head.method, "HEAD");
    EXPECT_EQ(read.head.target, "/a?b");
    EXPECT_EQ(read.head.minor_version, 0);
    EXPECT_EQ(read.head.values("host"), std::vector<std::string_view>{"localhost:1"});
    // Values of a repeated field keep their order; outer blanks are trimmed, inner ones stay.
    EXPECT_EQ(read.head.values("x-y"), (std::vector<std::string_view>{"a b", "c"}));
    // An empty field gives one empty value, whereas a missing one gives no values.
    EXPECT_EQ(read.head.values("empty"), std::vector<std::string_view>{""});
    EXPECT_TRUE(read.head.values("Host").empty()) << "names are looked up in lower case";

    // A higher minor version of HTTP/1 is treated as 1.1.
    EXPECT_EQ(read_request_head("GET / HTTP/1.7\r\n\r\n").head.minor_version, 1);
}

TEST(RequestHeadReader, FindsTokensInListFields) {
    const HeadRead read =
        read_request_head("GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\nUpgrade: closed\r\n"
                          "Te: ,,trailers ,\r\n\r\n");
    ASSERT_EQ(read.outcome, Outcome::complete);
    EXPECT_TRUE(read.head.has_token("connection", "close"));
    EXPECT_TRUE(read.head.has_token("connection", "keep-alive"));
    EXPECT_TRUE(read.head.has_token("te", "trailers"));
    // Whole tokens are compared, ignoring case: "Close" matches "close", "closed" does not.
    EXPECT_FALSE(read.head.has_token("upgrade", "close"));
    EXPECT_FALSE(read.head.has_token("missing", "close"));
}

} // namespace
} // namespace merrowtalk::net

/*
 * Feeds literal HTTP and FTP reply text to the knet parsers and compares what they return and
 * store, so no server or socket is needed. Most tests walk a table whose rows hold an input next
 * to the expected result, and print the input when a row fails. Output variables are usually
 * preset to a value that no row expects, which shows whether a parser wrote them. The HTTP part
 * goes from the end of the header through its fields to resolving a redirect target; the FTP part
 * goes from picking the final reply line to the numbers inside it.
 */
#include "io/knet_reply.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(KnetParseLong, ReadsLikeStrtolBaseZero) {
    struct Case {
        std::string in;
        long value;
        // Characters consumed, counting leading blanks, sign and prefix: "  206 Partial" uses two
        // blanks and three digits, so 5. Without a digit it is 0, even if a sign was seen. An
        // overflowing number is still consumed whole while its value sticks at LONG_MAX or
        // LONG_MIN.
        size_t used;
    } cases[] = {
        {"200", 200, 3},
        {"  206 Partial", 206, 5},
        {"\t-5x", -5, 3},
        {"+7", 7, 2},
        {"0x1F", 31, 4},
        {"0X1f ", 31, 4},
        {"010", 8, 3},
        {"08", 0, 1},   // octal stops at the 8
        {"0x", 0, 1},   // "0" then an x that starts nothing
        {"0xg", 0, 1},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"99999999999999999999", LONG_MAX, 20},
        {"-99999999999999999999", LONG_MIN, 21},
    };
    for (const auto &c : cases) {
        // No row expects 99, so a call that leaves the count unset fails the row.
        size_t used = 99;
        EXPECT_EQ(knet_parse_long(c.in, &used), c.value) << '"' << c.in << '"';
        EXPECT_EQ(used, c.used) << '"' << c.in << '"';
    }
}

TEST(KnetParseLong, StopsAtTheEndOfTheView) {
    std::string s = "12345";
    // The digits 345 still follow in memory behind the two-character view, so a parser that ran on
    // to the string's terminating zero would give 12345.
    EXPECT_EQ(knet_parse_long(std::string_view(s).substr(0, 2)), 12);
}

TEST(KhttpReply, HeaderEndsOnlyWithBlankLine) {
    EXPECT_TRUE(khttp_header_complete("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_FALSE(khttp_header_complete("HTTP/1.0 200 OK\r\n"));
    // Bare line feeds do not end an HTTP header, although the FTP parser below accepts them as
    // line ends.
    EXPECT_FALSE(khttp_header_complete("HTTP/1.0 200 OK\n\n"));
    EXPECT_FALSE(khttp_header_complete("\r\n\r"));
}

TEST(KhttpReply, StatusAndLengthFields) {
    struct Case {
        std::string header;
        int rc, code;
        int64_t length, first, total;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n\r\n", 0, 206,
         100, 100, 1000},
        {"HTTP/1.0 200 OK\r\ncontent-length:42\r\n\r\n", 0, 200, 42, -1, -1},
        {"HTTP/1.0 200 OK\r\nCONTENT-LENGTH:  7  \r\nX: y\r\n\r\n", 0, 200, 7, -1, -1},
        {"HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n", 0, 416, -1, -1, 1000},
        {"HTTP/1.0 206 x\r\nContent-Range: bytes 5-9/*\r\n\r\n", 0, 206, -1, 5, -1},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 0, 404, -1, -1, -1},
        {"HTTP/1.0 0x1F\r\n\r\n", 0, 31, -1, -1, -1},              // the code is read with base prefixes
        {"HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n", 0, 200, -1, -1, -1},
        {"HTTP/1.0 200 OK\r\nContent-Length: -3\r\n\r\n", 0, 200, -1, -1, -1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0, 200, -1, -1, -1},
        {"HTTP/1.0 206 x\r\nContent-Range: items 1-2/3\r\n\r\n", 0, 206, -1, -1, -1},
        {"HTTP/1.0 200 OK\r\nno colon here\r\n\r\n", 0, 200, -1, -1, -1},
        {"HTTP/1.0 200 OK\r\n\r\nContent-Length: 5\r\n", 0, 200, -1, -1, -1},  // body is not header
        {"HTTP/1.0 ok\r\n\r\n", 0, 0, -1, -1, -1},
        {"HTTP/1.0 200\r\n", -1, 0, -1, -1, -1},  // too short for a status line and its end
        {"", -1, 0, -1, -1, -1},
    };
    for (const auto &c : cases) {
        khttp_reply_t r;
        ASSERT_EQ(khttp_parse_reply(c.header, &r), c.rc) << c.header;
        EXPECT_EQ(r.code, c.code) << c.header;
        // Checked for the rows with rc -1 as well, so the fields must hold their defaults after a
        // failed parse too.
        EXPECT_EQ(r.content_length, c.length) << c.header;
        EXPECT_EQ(r.range_first, c.first) << c.header;
        EXPECT_EQ(r.range_total, c.total) << c.header;
    }
}

TEST(KhttpReply, LocationOfARedirect) {
    khttp_reply_t r;
    // The field name matches in any letter case, and the blanks around the value are not part of
    // it.
    ASSERT_EQ(khttp_parse_reply("HTTP/1.1 302 Found\r\nlocation:  /next/x.bam \r\nContent-Length: 0\r\n\r\n", &r), 0);
    EXPECT_EQ(r.location, "/next/x.bam");
    EXPECT_TRUE(khttp_is_redirect(r.code));
    // The same struct is filled a second time, so parsing has to clear the location left by the
    // 302.
    ASSERT_EQ(khttp_parse_reply("HTTP/1.0 200 OK\r\n\r\n", &r), 0);
    EXPECT_EQ(r.location, "");
    for (int code : {301, 302, 303, 307, 308}) EXPECT_TRUE(khttp_is_redirect(code)) << code;
    // Being in the 300 range is not enough: 304, for one, names no new place to fetch from.
    for (int code : {300, 304, 305, 306, 200, 206, 309}) EXPECT_FALSE(khttp_is_redirect(code)) << code;
}

// A relative path replaces what follows the last slash of the base path, and then dot segments are
// folded. For base /a/b, "../../../x" starts as /a/../../../x; the first ".." removes a, the
// others find nothing left to remove, and /x remains with the port kept. Fragments are dropped,
// scheme names are put in lower case and bytes outside ASCII are percent-encoded. Refused are an
// empty location, other schemes, a missing host, user data before the host, and raw blanks or
// control characters.
TEST(KhttpReply, LocationResolvesAgainstTheRequestedUrl) {
    struct Case {
        std::string base, location, want;  // want "" = refused
    } cases[] = {
        {"http://h/a/b", "/x", "http://h/x"},
        {"http://h/a/b", "x", "http://h/a/x"},
        {"http://h/a/b/", "../x", "http://h/a/x"},
        {"http://h:8/a/b", "../../../x", "http://h:8/x"},
        {"http://h/a", "./x/./y/../z", "http://h/x/z"},
        {"http://h/a/b", "..", "http://h/"},
        {"http://h", "x", "http://h/x"},
        {"http://h/a?q", "?r", "http://h/a?r"},
        {"http://h/a?q", "b?c=../d", "http://h/b?c=../d"},  // a query is not a path
        {"http://h/a?q", "#frag", "http://h/a?q"},
        {"https://h/a", "//g:9/x", "https://g:9/x"},
        {"http://h/a", "HTTPS://G/x/../y#frag", "https://G/y"},
        {"http://h/a", "https://g", "https://g/"},
        {"https://h/a", "http://g/x", "http://g/x"},  // resolving is not judging
        {"http://h/a", "/caf\xc3\xa9", "http://h/caf%C3%A9"},
        {"http://h/a", "", ""},
        {"http://h/a", "ftp://g/x", ""},
        {"http://h/a", "https:g/x", ""},
        {"http://h/a", "http:///x", ""},
        {"http://h/a", "//", ""},
        {"http://h/a", "//:80/x", ""},
        {"http://h/a", "http://user:pw@g/x", ""},
        {"http://h/a", "/x y", ""},
        {"http://h/a", "/x\rHost: elsewhere", ""},
        {"http://h/a", "/x\tb", ""},
    };
    for (const auto &c : cases) {
        std::string got = "unchanged";
        int rc = khttp_resolve_location(c.base, c.location, &got);
        // An empty string can stand for refusal because an accepted location gives an absolute
        // URL, which is not empty.
        if (c.want.empty()) {
            EXPECT_EQ(rc, -1) << c.base << " + " << c.location << " gave " << got;
        } else {
            EXPECT_EQ(rc, 0) << c.base << " + " << c.location;
            EXPECT_EQ(got, c.want) << c.base << " + " << c.location;
        }
    }
}

// A dash after the code opens a multi-line reply, which lasts until a line that starts with a code
// and has no dash after it. In the fourth row "plain text" and "22a x" are passed over, "220 ok"
// is the result, and the reply behind it is not looked at.
TEST(KftpReply, FinalLineOfSingleAndMultiLineReplies) {
    struct Case {
        std::string bytes;
        int code;
        std::string line;
    } cases[] = {
        {"220 ready\r\n", 220, "220 ready"},
        {"230-hello\r\n230-more\r\n230 logged in\r\n", 230, "230 logged in"},
        {"220-a\r\n 220 indented is text\r\n220 ok\r\n", 220, "220 ok"},
        {"220-a\r\nplain text\r\n22a x\r\n220 ok\r\nnext reply\r\n", 220, "220 ok"},
        {"220\r\n", 220, "220"},
        {"213 5\n", 213, "213 5"},                 // a bare line feed ends a line too
        {"226 done", 226, "226 done"},             // the connection ended before the line end
        {"22", 22, "22"},
        {"5", -1, "5"},
        {"", -1, ""},
        {"150-start\r\n", -1, ""},                 // only a continuation line came
        {"xyz\r\n", -1, ""},
    };
    for (const auto &c : cases) {
        // The line is overwritten on failure as well: it becomes empty, or the unterminated rest
        // as for "5".
        std::string line = "stale";
        EXPECT_EQ(kftp_parse_reply(c.bytes, &line), c.code) << c.bytes;
        EXPECT_EQ(line, c.line) << c.bytes;
    }
}

TEST(KftpReply, OverlongLinesAndRepliesAreRefused) {
    std::string line;
    EXPECT_EQ(kftp_parse_reply("220 " + std::string(KFTP_MAX_LINE, 'x') + "\r\n", &line), -1);
    // The limit also holds when no line end has come, so a peer that sends none cannot make the
    // line grow without bound.
    EXPECT_EQ(kftp_parse_reply(std::string(KFTP_MAX_LINE + 10, 'x'), &line), -1);
    std::string many;
    while (many.size() <= KFTP_MAX_REPLY) many += "220-filler line\r\n";
    // Each filler line is short, so the total size alone causes the refusal, even though a proper
    // final line follows.
    EXPECT_EQ(kftp_parse_reply(many + "220 ok\r\n", &line), -1);
    // Just below the caps is fine.
    std::string longest = "220 " + std::string(KFTP_MAX_LINE - 6, 'x') + "\r\n";
    // 4 + (KFTP_MAX_LINE - 6) + 2 is KFTP_MAX_LINE exactly: the limit counts the code and the line
    // end, and a line of just that size still passes.
    ASSERT_EQ(longest.size(), KFTP_MAX_LINE);
    EXPECT_EQ(kftp_parse_reply(longest, &line), 220);
}

TEST(KftpReply, PasvTuples) {
    struct Case {
        std::string reply;
        int rc;
        int ip[4];
        // The last two numbers are the high and low byte of the port: 195 * 256 + 80 = 50000 and 4
        // * 256 + 1 = 1025. Each of the six must lie within 0 to 255, and a port of 0 is refused.
        // The opening parenthesis is required, while a seventh number is ignored.
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,195,80)", 0, {127, 0, 0, 1}, 50000},
        {"227 (1,2,3,4,0,21).", 0, {1, 2, 3, 4}, 21},
        {"227 ( 10, 0, 0, 9, 4, 1)", 0, {10, 0, 0, 9}, 1025},
        {"227 (127,0,0,1,255,255)", 0, {127, 0, 0, 1}, 65535},
        {"227 (127,0,0,1,4,1,9)", 0, {127, 0, 0, 1}, 1025},
        {"227 Entering Passive Mode 127,0,0,1,4,1", -1, {}, 0},
        {"227 (127,0,0,1,256,1)", -1, {}, 0},
        {"227 (127,0,0,1,4,256)", -1, {}, 0},
        {"227 (127,0,0,1,4,-1)", -1, {}, 0},
        {"227 (127,0,0,300,4,1)", -1, {}, 0},
        {"227 (127,0,0,1,0,0)", -1, {}, 0},
        {"227 (127,0,0,1,4)", -1, {}, 0},
        {"227 (127,0,0,1,,1)", -1, {}, 0},
        {"227 (127;0;0;1;4;1)", -1, {}, 0},
        {"227 (99999999999999999999,0,0,1,4,1)", -1, {}, 0},
        {"227 (", -1, {}, 0},
    };
    for (const auto &c : cases) {
        // No valid address byte or port is -7, so the failing rows can tell that nothing was
        // stored, not even the numbers that were good before the bad one.
        int ip[4] = {-7, -7, -7, -7}, port = -7;
        ASSERT_EQ(kftp_parse_pasv(c.reply, ip, &port), c.rc) << c.reply;
        if (c.rc == 0) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(ip[k], c.ip[k]) << c.reply;
            EXPECT_EQ(port, c.port) << c.reply;
        } else {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(ip[k], -7) << c.reply;  // left alone
            EXPECT_EQ(port, -7) << c.reply;
        }
    }
}

// The code has to be 213 and a blank must follow it, so "550 0 files" fails although a number is
// there. The size may run up to INT64_MAX; one that overflows is refused and not clamped, unlike
// in knet_parse_long. Blanks may trail the number, other text may not.
TEST(KftpReply, SizeReplies) {
    struct Case {
        std::string reply;
        int rc;
        int64_t size;
    } cases[] = {
        {"213 12345", 0, 12345},
        {"213 0", 0, 0},
        {"213 5 ", 0, 5},
        {"213 9223372036854775807", 0, INT64_MAX},
        {"550 /x: No such file or directory", -1, 0},
        {"550 0 files", -1, 0},
        {"213 abc", -1, 0},
        {"213 -5", -1, 0},
        {"213 12x", -1, 0},
        {"213 99999999999999999999", -1, 0},
        {"213", -1, 0},
        {"213x5", -1, 0},
        {"", -1, 0},
    };
    for (const auto &c : cases) {
        int64_t size = -7;
        ASSERT_EQ(kftp_parse_size(c.reply, &size), c.rc) << c.reply;
        // On failure the caller's variable keeps its old value, here -7.
        EXPECT_EQ(size, c.rc == 0 ? c.size : -7) << c.reply;
    }
}

}  // namespace

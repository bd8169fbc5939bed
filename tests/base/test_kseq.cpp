/*
 * Tests splitting a zlib stream into tokens with ks_getuntil and reading single bytes with
 * ks_getc. The fixture writes literal bytes to a temporary file, and read_all reads them back
 * through a stream of a chosen buffer size, recording the result of each call as a Token. Most
 * checks compare that list with a hand-written one; the refill test instead uses a run with the
 * default buffer as reference for tiny buffers. The later tests drive a stream directly to check
 * state kept between calls: the buffer position, the end of input and the reused string.
 */
#include "base/kseq.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/run.h"

namespace {

struct Token {
    // Token length, or -1 once the input is used up.
    int ret;
    std::string text;
    // Byte that ended the token, 0 when the end of input did.
    int dret;
    bool operator==(const Token &) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in Token's namespace for
// failures to print readable tokens.
std::ostream &operator<<(std::ostream &os, const Token &t)
{
    return os << "{" << t.ret << ", \"" << t.text << "\", " << t.dret << "}";
}

// gzFile is a pointer to gzFile_s, hence the unique_ptr over the struct. The tests declare the
// gz_ptr before the stream, so the stream is destroyed first and the file closed last.
struct gz_closer {
    void operator()(gzFile_s *f) const { gzclose(f); }
};
using gz_ptr = std::unique_ptr<gzFile_s, gz_closer>;

class KStreamTest : public ::testing::Test {
protected:
    TempDir dir;

    std::string plain(const std::string &data)
    {
        std::string fn = dir.file("in" + std::to_string(n_++) + ".txt");
        write_file(fn, data);
        return fn;
    }
    std::string gzipped(const std::string &data)
    {
        std::string fn = dir.file("in" + std::to_string(n_++) + ".gz");
        gzFile f = gzopen(fn.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
        // Closing flushes the compressed data and writes the trailer, so it must come before the
        // name is handed to a reader.
        gzclose(f);
        return fn;
    }

    // Every token up to and including the first -1.
    std::vector<Token> read_all(const std::string &fn, int delimiter, int bufsize = KS_BUFSIZE_DEFAULT)
    {
        // zlib passes input without a gzip header through unchanged, so plain and compressed files
        // share this path.
        gz_ptr f(gzopen(fn.c_str(), "r"));
        EXPECT_NE(f, nullptr);
        kstream_ptr ks(ks_init(f.get(), bufsize));
        KString str;
        std::vector<Token> out;
        // The bound turns a stream that never reports its end into a failure instead of a hang; a
        // test expecting 10000 or more tokens would need it raised.
        for (int guard = 0; guard < 10000; ++guard) {
            // No expected token has -2, so a call that leaves dret unwritten shows up as a
            // mismatch, even on the final -1.
            int dret = -2;
            int ret = ks_getuntil(ks.get(), delimiter, str.get(), &dret);
            if (ret >= 0) {
                EXPECT_EQ(str.ks.s[str.ks.l], '\0');
            }
            out.push_back({ret, ret < 0 ? "" : std::string(str.ks.s, str.ks.l), dret});
            if (ret < 0) break;
        }
        return out;
    }

private:
    int n_ = 0;
};

}  // namespace

TEST_F(KStreamTest, DelimiterClasses)
{
    struct Case {
        const char *what;
        std::string data;
        int delimiter;
        std::vector<Token> want;
    };
    // In line mode "last\r\r\n" loses one CR and gives length 5, while "\r\n" keeps its CR and
    // gives length 1. The literal "a\xff" "b" is split because the hex escape would otherwise take
    // b as another digit.
    const Case cases[] = {
        {"space class stops at every whitespace byte",
         "a b\tc\nd\ve\ff\rg",
         KS_SEP_SPACE,
         {{1, "a", ' '}, {1, "b", '\t'}, {1, "c", '\n'}, {1, "d", '\v'}, {1, "e", '\f'}, {1, "f", '\r'}, {1, "g", 0},
          {-1, "", 0}}},
        {"tab class keeps spaces inside fields",
         "a b\tc d\ne f\r",
         KS_SEP_TAB,
         {{3, "a b", '\t'}, {3, "c d", '\n'}, {3, "e f", '\r'}, {-1, "", 0}}},
        {"line mode drops one trailing CR but not a lone CR",
         "l1\r\nl 2\t\n\r\n\nlast\r\r\n",
         KS_SEP_LINE,
         {{2, "l1", '\n'}, {4, "l 2\t", '\n'}, {1, "\r", '\n'}, {0, "", '\n'}, {5, "last\r", '\n'}, {-1, "", 0}}},
        {"byte 10 is the newline without line-mode treatment",
         "x\r\ny",
         10,
         {{2, "x\r", '\n'}, {1, "y", 0}, {-1, "", 0}}},
        {"any other byte value", "a:b c::d:", ':', {{1, "a", ':'}, {3, "b c", ':'}, {0, "", ':'}, {1, "d", ':'}, {-1, "", 0}}},
        {"high byte value", "a\xff" "b", 0xff, {{1, "a", 0xff}, {1, "b", 0}, {-1, "", 0}}},
        {"empty input gives one empty token first", "", KS_SEP_LINE, {{0, "", 0}, {-1, "", 0}}},
        {"a lone newline is one empty line", "\n", KS_SEP_LINE, {{0, "", '\n'}, {-1, "", 0}}},
        {"leading delimiter gives an empty token", " a", KS_SEP_SPACE, {{0, "", ' '}, {1, "a", 0}, {-1, "", 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_all(plain(c.data), c.delimiter), c.want);
    }
}

namespace {

// Restates the stop rules independently of the stream. Anything but the space and tab classes is
// treated as line mode, so it does not fit a plain byte delimiter.
bool ends_token(int delimiter, unsigned char c)
{
    bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (delimiter == KS_SEP_SPACE) return space;
    if (delimiter == KS_SEP_TAB) return space && c != ' ';
    return c == '\n';
}

}  // namespace

TEST_F(KStreamTest, TokensSpanningRefillsMatchOneBigBuffer)
{
    // Lengths around the small buffer sizes, including input that ends
    // exactly at a buffer boundary.
    std::vector<std::string> inputs = {
        "abcdefghij klm\nno\n\npqrstuvwxyz0123456789\r\nend",
        "12345678",
        "1234\n5678\n",
        std::string(100, 'x') + "\n" + std::string(33, 'y'),
    };
    for (const auto &data : inputs) {
        for (int delimiter : {KS_SEP_SPACE, KS_SEP_TAB, KS_SEP_LINE}) {
            std::string fn = plain(data);
            const auto whole = read_all(fn, delimiter);
            for (int bufsize : {1, 2, 3, 4, 7, 8}) {
                // For the 10 bytes "1234\n5678\n", sizes 1 and 2 divide the length, so an empty
                // token is added before the final -1; sizes 3, 4, 7 and 8 leave the list as it is.
                // data.back() needs non-empty inputs.
                auto want = whole;
                // When the input fills its last buffer exactly and ends in a
                // delimiter, the end is only seen by a refill of 0 bytes, which
                // ends one more, empty, token.
                if (data.size() % bufsize == 0 && ends_token(delimiter, data.back()))
                    want.insert(want.end() - 1, Token{0, "", 0});
                EXPECT_EQ(read_all(fn, delimiter, bufsize), want)
                    << "bufsize " << bufsize << " delimiter " << delimiter << " input " << data;
            }
        }
    }
}

TEST_F(KStreamTest, CrLfSplitAcrossRefill)
{
    // The CR ends one buffer and the LF starts the next.
    std::string fn = plain("abc\r\nd");
    std::vector<Token> want = {{3, "abc", '\n'}, {1, "d", 0}, {-1, "", 0}};
    EXPECT_EQ(read_all(fn, KS_SEP_LINE, 4), want);
}

TEST_F(KStreamTest, ReadsGzipInput)
{
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line" + std::to_string(i) + "\tfield\n";
    auto got = read_all(gzipped(text), KS_SEP_LINE, KS_BUFSIZE_BED);
    // 5000 lines plus the final -1. The text is 73890 bytes; a buffer size dividing that would add
    // an empty token, as in the refill test.
    ASSERT_EQ(got.size(), 5001u);
    EXPECT_EQ(got[0], (Token{11, "line0\tfield", '\n'}));
    EXPECT_EQ(got[4999], (Token{14, "line4999\tfield", '\n'}));
    EXPECT_EQ(got[5000].ret, -1);
}

TEST_F(KStreamTest, GetcAndGetuntilShareTheBuffer)
{
    gz_ptr f(gzopen(plain(std::string("ab\xff" "cd\nef", 8)).c_str(), "r"));
    kstream_ptr ks(ks_init(f.get(), 2));
    KString str;
    EXPECT_EQ(ks_getc(ks.get()), 'a');
    int dret;
    // "b" | "\xff" "c" | "d": the token spans two refills.
    EXPECT_EQ(ks_getuntil(ks.get(), 'd', str.get(), &dret), 3);
    EXPECT_EQ(std::string(str.ks.s, str.ks.l), "b\xff" "c");
    EXPECT_EQ(dret, 'd');
    EXPECT_EQ(ks_getc(ks.get()), '\n');
    EXPECT_EQ(ks_getc(ks.get()), 'e');
    EXPECT_EQ(ks_getc(ks.get()), 'f');
    // The last buffer, "ef", was full, so only a further refill finds the end; the repeat checks
    // that the end persists.
    EXPECT_EQ(ks_getc(ks.get()), -1);
    EXPECT_EQ(ks_getc(ks.get()), -1);
    // The end is already known here, so the result is -1 at once, not an empty token, and the
    // previous length of 3 is reset.
    EXPECT_EQ(ks_getuntil(ks.get(), KS_SEP_LINE, str.get(), &dret), -1);
    EXPECT_EQ(str.ks.l, 0u);
}

TEST_F(KStreamTest, StringIsReusedAndGrowsToPowersOfTwo)
{
    gz_ptr f(gzopen(plain(std::string(10, 'a') + "\nb\n").c_str(), "r"));
    kstream_ptr ks(ks_init(f.get(), 4));
    KString str;
    EXPECT_EQ(ks_getuntil(ks.get(), KS_SEP_LINE, str.get(), nullptr), 10);
    // Pieces of 4, 4 and 2 bytes: 4 + 1 -> 8, 8 + 1 -> 16.
    EXPECT_EQ(str.ks.m, 16u);
    char *buf = str.ks.s;
    // "b" and its terminator fit in the 16 bytes already held, so the buffer must not move.
    EXPECT_EQ(ks_getuntil(ks.get(), KS_SEP_LINE, str.get(), nullptr), 1);
    EXPECT_EQ(str.ks.s, buf);
    EXPECT_STREQ(str.ks.s, "b");
}

TEST_F(KStreamTest, EmptyTokenAtEndStillGetsABuffer)
{
    gz_ptr f(gzopen(plain("").c_str(), "r"));
    kstream_ptr ks(ks_init(f.get()));
    KString str;
    int dret = 7;
    // The end is not known before the first refill, so the first call
    // returns an empty token, which must still be a valid string.
    EXPECT_EQ(ks_getuntil(ks.get(), KS_SEP_SPACE, str.get(), &dret), 0);
    EXPECT_EQ(dret, 0);
    ASSERT_NE(str.ks.s, nullptr);
    EXPECT_EQ(str.ks.m, 1u);
    EXPECT_EQ(str.ks.s[0], '\0');
    EXPECT_EQ(ks_getuntil(ks.get(), KS_SEP_SPACE, str.get(), &dret), -1);
}

// Tab-class tokens are scanned a word at a time: a stop byte must be found
// at every offset inside a word, and bytes that only resemble one (the
// neighbours 8 and 14, the same low bits with the top bit set, a space)
// must not stop a token.
TEST_F(KStreamTest, TabClassStopsAtEveryOffsetOfLongFields)
{
    const unsigned char probes[] = {9, 10, 11, 12, 13, 8, 14, 0x89, 0x8d, 0x80, 0xff, ' '};
    for (unsigned char c : probes) {
        // Twenty positions cover each offset of a word of up to 8 bytes, in the first word and in
        // later ones.
        for (size_t at = 0; at < 20; ++at) {
            SCOPED_TRACE(std::to_string(c) + " at " + std::to_string(at));
            const std::string data = std::string(at, 'x') + static_cast<char>(c) + std::string(13, 'y');
            std::vector<Token> want;
            if (ends_token(KS_SEP_TAB, c)) {
                want = {{static_cast<int>(at), std::string(at, 'x'), c}, {13, std::string(13, 'y'), 0}, {-1, "", 0}};
            } else {
                // Without a stop byte the whole input is one token: at 5 it has 5 + 1 + 13 = 19
                // bytes.
                want = {{static_cast<int>(data.size()), data, 0}, {-1, "", 0}};
            }
            EXPECT_EQ(read_all(plain(data), KS_SEP_TAB), want);
        }
    }
}

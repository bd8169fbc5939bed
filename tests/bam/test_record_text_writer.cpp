#include "bam/record_text_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/bam_fixture.h"

namespace {

// Records "r0", "r1", ... pushed through a writer whose format prints the
// name, drops names ending in 7 and fails at `fail_at`; the write callback
// fails from its `fail_write`-th call on.
struct WriterRun {
    std::string written;
    int writes = 0;
    bool drained = false;
    int64_t kept = 0;
    int pushed = 0;
};

WriterRun run_writer(int n_records, int fail_at, int fail_write) {
    WriterRun out;
    record_text_writer w;
    const auto format = [fail_at](bam1_t *b, kstring_t *s) {
        const std::string name = bam1_qname(b);
        if (name == "r" + std::to_string(fail_at)) {
            kputs("partial", s);  // dropped along with the record
            return -1;
        }
        if (name.back() == '7') return 1;
        kputs(name.c_str(), s);
        kputc('\n', s);
        return 0;
    };
    const auto write = [&out, fail_write](const char *p, size_t n) {
        if (++out.writes >= fail_write) return false;
        out.written.append(p, n);
        return true;
    };
    EXPECT_TRUE(w.start(3, format, write));
    const std::string seq(100, 'A');
    for (int i = 0; i < n_records; ++i) {
        bam1_t *b = w.next();
        if (!b) break;
        bam1Ptr r = make_bam("r" + std::to_string(i), 0, -1, -1, 0, "*", -1, -1, 0, seq, std::string(100, 'I'));
        if (!bam_copy1(b, r.get())) {
            ADD_FAILURE() << "out of memory";
            break;
        }
        w.push();
        ++out.pushed;
    }
    out.drained = w.drain();
    out.kept = w.kept();
    EXPECT_EQ(w.failed(), !out.drained);
    return out;
}

std::string expected_names(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        if (i % 10 != 7) s += "r" + std::to_string(i) + "\n";
    return s;
}

int64_t lines(const std::string &s) { return std::count(s.begin(), s.end(), '\n'); }

TEST(RecordTextWriter, WritesEveryKeptRecordInOrder) {
    const WriterRun r = run_writer(50000, -1, 1 << 30);
    EXPECT_TRUE(r.drained);
    EXPECT_TRUE(r.written == expected_names(50000));
    EXPECT_EQ(r.kept, 45000);
    EXPECT_GT(r.writes, 10);  // many batches
}

// Nothing of the failing record or after it is written, and pushing stops
// once the failure has reached the driver.
TEST(RecordTextWriter, StopsAtARecordWithoutText) {
    const WriterRun r = run_writer(100000, 23456, 1 << 30);
    EXPECT_FALSE(r.drained);
    EXPECT_TRUE(r.written == expected_names(23456));
    EXPECT_EQ(r.kept, lines(r.written));
    EXPECT_LT(r.pushed, 100000);
}

TEST(RecordTextWriter, StopsAtAFailedWrite) {
    const WriterRun r = run_writer(100000, -1, 4);
    EXPECT_FALSE(r.drained);
    EXPECT_EQ(r.writes, 4);  // not called again
    EXPECT_GT(r.written.size(), 0u);
    EXPECT_TRUE(r.written == expected_names(100000).substr(0, r.written.size()));
    EXPECT_LT(r.pushed, 100000);
}

}  // namespace

// The progress line of `alnkit mpileup` as a person sees it: mpileup runs in
// a tmux pane (standard error is the terminal), everything written to the
// pane is logged, and the final screen must hold the messages on lines of
// their own with no progress line left over.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bam_fixture.h"
#include "support/env.h"
#include "support/run.h"

namespace {

bool have_tmux() { return run_shell("command -v tmux >/dev/null").status == 0; }

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command in a pane of a tmux server of its own; what reaches
// the pane is logged to a file.
class Pane {
public:
    Pane(const TempDir &dir, const std::string &cmd)
        : tmux_("tmux -S " + quote(dir.file("tmux.sock")) + " "), status_(dir.file("status")), log_(dir.file("pane.log")) {
        const std::string conf = dir.file("tmux.conf");
        write_file(conf, "set -g remain-on-exit on\nset -g status off\n");
        // The pane starts with a shell that waits until the log is on.
        const std::string go = dir.file("go");
        const std::string script = "while [ ! -e " + quote(go) + " ]; do sleep 0.05; done; " + cmd + "; echo $? > " +
                                   quote(status_);
        EXPECT_EQ(run_shell(tmux_ + "-f " + quote(conf) + " new-session -d -s p -x 120 -y 30 " + quote(script)).status,
                  0);
        EXPECT_EQ(run_shell(tmux_ + "pipe-pane -t p " + quote("cat >> " + quote(log_))).status, 0);
        write_file(go, "");
    }
    ~Pane() { run_shell(tmux_ + "kill-server"); }
    Pane(const Pane &) = delete;
    Pane &operator=(const Pane &) = delete;

    // The command's exit status once it has ended; empty after 60 s.
    std::string wait_status() {
        for (int tries = 0; tries < 1200; ++tries) {
            const std::string s = std::filesystem::exists(status_) ? read_file(status_) : "";
            if (!s.empty() && s.back() == '\n') return s.substr(0, s.size() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    std::vector<std::string> screen() {
        const RunResult r = run_shell(tmux_ + "capture-pane -p -t p");
        std::vector<std::string> rows;
        size_t b = 0;
        for (size_t e; (e = r.out.find('\n', b)) != std::string::npos; b = e + 1) {
            std::string row = r.out.substr(b, e - b);
            while (!row.empty() && row.back() == ' ') row.pop_back();
            // remain-on-exit's own note is not the command's.
            if (!row.empty() && !row.starts_with("Pane is dead")) rows.push_back(row);
        }
        return rows;
    }
    std::string log() { return std::filesystem::exists(log_) ? read_file(log_) : ""; }

private:
    std::string tmux_, status_, log_;
};

std::string dump(const std::vector<std::string> &rows) {
    std::string s;
    for (const std::string &r : rows) s += r + "\n";
    return s;
}

// One reference of 60 kb with reads every 4 bases.
std::string long_bam(const TempDir &dir) {
    const std::string seq = pseudo_random_bases(5, 60000);
    std::vector<bam1Ptr> recs;
    for (int pos = 0, i = 0; pos + 100 < 60000; pos += 4, ++i)
        recs.push_back(make_bam("r" + std::to_string(i), i % 2 ? BAM_FREVERSE : 0, 0, pos, 60, "100M", -1, -1, 0,
                                seq.substr(static_cast<size_t>(pos), 100), std::string(100, 'I')));
    write_file(dir.file("ref.fa"), ">chr1\n" + seq + "\n");
    const std::string path = dir.file("long.bam");
    EXPECT_TRUE(write_bam(path, {{"chr1", 60000}}, "@SQ\tSN:chr1\tLN:60000\n", recs));
    EXPECT_EQ(run_alnkit({"index", path}).status, 0);
    EXPECT_EQ(run_alnkit({"faidx", dir.file("ref.fa")}).status, 0);
    return path;
}

// A run that stalls half-way (its input comes through a pipe that pauses)
// and ends on a cut-short input: the line was drawn while it ran, the error
// message stands on a line of its own, and nothing of the line is left.
TEST(MpileupProgress, DrawnOnATerminalAndErasedForMessagesAndAtTheEnd) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const std::string bam = long_bam(dir);
    const auto size = std::filesystem::file_size(bam);
    const std::string half = std::to_string(size / 2), cut = std::to_string(size - size / 2 - 2000);
    const std::string feed = "{ head -c " + half + " " + quote(bam) + "; sleep 1; tail -c +" +
                             std::to_string(size / 2 + 1) + " " + quote(bam) + " | head -c " + cut + "; }";
    Pane pane(dir, feed + " | " + alnkit_command_line({"mpileup", "-B", "-"}) + " > " + quote(dir.file("out.txt")));
    ASSERT_EQ(pane.wait_status(), "1");
    const std::string log = pane.log();
    EXPECT_NE(log.find("\r[mpileup] chr1:"), std::string::npos) << testing::PrintToString(log);
    EXPECT_NE(log.find(" columns/s\x1b[K"), std::string::npos);
    // Erased before the message, which starts its line.
    EXPECT_NE(log.find("\r\x1b[K[mpileup] truncated or corrupt input.\r\n"), std::string::npos) << log;
    // The screen ends with the messages, each on its own line, and shows
    // nothing of the progress line.
    const std::vector<std::string> rows = pane.screen();
    ASSERT_GE(rows.size(), 3u) << dump(rows);
    EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
              (std::vector<std::string>{"<mpileup> Set max per-file depth to 8000",
                                        "[mpileup] truncated or corrupt input.", "[mpileup] failed to read -"}))
        << dump(rows);
    for (const std::string &row : rows) EXPECT_EQ(row.find("columns/s"), std::string::npos) << dump(rows);
}

// With threads the main thread draws the line as it writes the chunks.
TEST(MpileupProgress, ThreadsDrawItToo) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const std::string bam = long_bam(dir);
    ScopedEnv env("ALNKIT_PILEUP_CHUNK", "20,4000");
    Pane pane(dir, alnkit_command_line({"mpileup", "-@", "2", "-g", "-f", dir.file("ref.fa"), bam}) + " > " +
                       quote(dir.file("out.bcf")));
    ASSERT_EQ(pane.wait_status(), "0");
    const std::string log = pane.log();
    EXPECT_NE(log.find("\r[mpileup] chr1:"), std::string::npos) << log;
    EXPECT_NE(log.find("% "), std::string::npos);
    const std::vector<std::string> rows = pane.screen();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), "<mpileup> Set max per-file depth to 8000") << dump(rows);
    for (const std::string &row : rows) EXPECT_EQ(row.find("columns/s"), std::string::npos) << dump(rows);
}

}  // namespace

// The HTML page of `alnkit tview -d H` opened in headless Chromium: the
// browser's DOM holds the rows and coloured spans, a page rendered from
// crafted names and bases holds them as text (no element, no script run),
// and a screenshot of the page is produced.
#include <gtest/gtest.h>

#include <string>

#include "support/chromium.h"
#include "support/run.h"
#include "tview/tview_fixture.h"

using namespace tview_test;

namespace {

// Renders small alignments to an HTML page with the tview command, then lets headless Chromium
// load the page and checks what the browser made of it. Each test redirects the command's output
// to a file in a temporary directory and runs Chromium on that file, either to dump the parsed DOM
// as text or to take a screenshot. Checks on the dump therefore see the page after HTML parsing
// and script execution, not the raw bytes written. Without Chromium the tests are skipped.
TEST(TviewBrowser, DomHoldsTheRowsAndSpans) {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    Fixture fx;
    const std::string page = fx.dir.file("view.html");
    const RunResult v = run_shell("COLUMNS=20 " + alnkit_command_line({"tview", "-d", "H", "-p", "chr1:11", fx.bam, fx.fa}) +
                                  " > " + page);
    ASSERT_EQ(v.status, 0) << v.err;
    const RunResult r = chromium(fx.dir, "--dump-dom", page);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<title>chr1:11</title>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<div class=\"tviewtitle\">chr1:11</div>"), std::string::npos) << r.out;
    const size_t pre = r.out.find("<pre class=\"tviewpre\">");
    ASSERT_NE(pre, std::string::npos) << r.out;
    // Cut out just the grid, so that the counts below do not include markup from elsewhere in the
    // page.
    const std::string grid = r.out.substr(pre, r.out.find("</pre>", pre) - pre);
    EXPECT_EQ(count(grid, "<br>"), 4u) << grid;
    EXPECT_EQ(count(grid, "<span"), 15u) << grid;
    for (const char *span : {"<span>11        21        </span>", "<span>GTAAACCCGGGTTTACGTAC</span>",
                             "<span class=\"tviewcu1\">KKKK</span>", "<span class=\"tviewc3\">,,</span>",
                             "<span class=\"tviewcu4\">....&gt;&gt;&gt;&gt;&gt;&gt;&gt;&gt;&gt;&gt;...</span>",
                             "<span class=\"tviewc1\">....</span>", "<span class=\"tviewc4\">..C.......</span>"})
        EXPECT_NE(grid.find(span), std::string::npos) << span << "\n" << grid;
}

// A reference name and bases written to break out into markup and script.
TEST(TviewBrowser, CraftedNamesAndBasesStayText) {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    TempDir dir;
    // The name holds no blank or tab, so it stays one field in the SAM header and one word in the
    // FASTA header.
    const std::string name = "</title><script>document.documentElement.setAttribute('data-x','pwned')</script>";
    const std::string bam = dir.file("w.bam"), fa = dir.file("w.fa"), page = dir.file("w.html");
    make_indexed_bam(dir.file("w.sam"),
                     "@SQ\tSN:" + name + "\tLN:30\nr\t0\t" + name + "\t2\t30\t5M\t*\t0\t0\tACGTA\tIIIII\n", bam);
    write_file(fa, ">" + name + "\nAC<b>bold</b>GTACGTACGTACGTAC\n");
    ASSERT_EQ(run_alnkit({"faidx", fa}).status, 0);
    // The reference line is 29 characters long, so 30 columns show it unbroken and the search for
    // the whole text below can match.
    const RunResult v = run_shell("COLUMNS=30 " + alnkit_command_line({"tview", "-d", "H", bam, fa}) + " > " + page);
    ASSERT_EQ(v.status, 0) << v.err;
    const RunResult r = chromium(dir, "--dump-dom", page);
    ASSERT_EQ(r.status, 0) << r.err;
    // The payload's text has pwned in single quotes, while a dumped attribute has double quotes.
    // Finding pwned followed by a double quote would mean the script had run.
    EXPECT_EQ(r.out.find("pwned\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("<script"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("<b>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("&lt;/title&gt;&lt;script&gt;"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("AC&lt;b&gt;bold&lt;/b&gt;GTACGTACGTACGTAC"), std::string::npos) << r.out;
}

TEST(TviewBrowser, Screenshot) {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    Fixture fx;
    const std::string page = fx.dir.file("view.html"), shot = fx.dir.file("view.png");
    ASSERT_EQ(run_shell(alnkit_command_line({"tview", "-d", "H", fx.bam, fx.fa}) + " > " + page).status, 0);
    const RunResult r = chromium(fx.dir, "--window-size=800,400 --screenshot=" + shot, page);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = read_file(shot);
    // A zero exit status does not show that an image was written, so check its size and the
    // eight-byte PNG signature.
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace

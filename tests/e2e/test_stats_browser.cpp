// The HTML report of `alnkit stats -o` opened in headless Chromium: every
// plot is drawn with its axis labels, nothing on the page reaches for the
// network or logs an error, markup in input names stays text, and a
// screenshot is kept beside the binary (test-artifacts/) to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/stats_fixture.h"
#include "support/chromium.h"
#include "support/run.h"

using namespace stats_test;

namespace {

// The URLs of the requests in a Chromium network log that a page asked
// for; the browser's own (update checks and the like, which go nowhere
// here) have no origin.
std::vector<std::string> page_requests(const std::string &net_log) {
    const json log = parse_json(net_log);
    const json &type = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"];
    EXPECT_EQ(type.kind, json::NUMBER);
    std::vector<std::string> urls;
    for (const json &e : log["events"].items)
        // The job's end has the same type and no URL.
        if (e["type"].text == type.text && !e["params"]["url"].text.empty() &&
            e["params"]["initiator"].text != "not an origin")
            urls.push_back(e["params"]["url"].text + " from " + e["params"]["initiator"].text);
    return urls;
}

// A reference name written to break out into markup and script.
const std::string kName = "chr<b>bold</b><script>document.title='pwned'</script>&amp;";

struct Page {
    TempDir dir;
    std::string html = dir.file("report.html");
    Page() {
        std::string sam = records_sam();
        for (size_t p; (p = sam.find("chr2")) != std::string::npos;) sam.replace(p, 4, kName);
        const std::string bam = make_bam_file(dir, "in<i>put&lt;", sam);
        const RunResult r = run_alnkit({"stats", "-o", html, bam});
        EXPECT_EQ(r.status, 0) << r.err;
    }
};

// The elements of each plot, in DOM order.
std::vector<std::string> plots_of(const std::string &dom) {
    std::vector<std::string> out;
    for (size_t b = dom.find("<svg"); b != std::string::npos; b = dom.find("<svg", b + 1))
        out.push_back(dom.substr(b, dom.find("</svg>", b) - b));
    return out;
}

TEST(StatsBrowser, EveryPlotIsDrawnAndNothingIsFetched) {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    Page pg;
    const std::string net_log = pg.dir.file("net.json");
    const RunResult r = chromium(pg.dir, "--dump-dom", pg.html, net_log);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> plots = plots_of(r.out);
    ASSERT_EQ(plots.size(), 8u) << r.out;
    const std::vector<std::string> ids = {"RL", "QC", "MM", "GC", "IS", "MQ", "ID", "COV"};
    const std::regex points("<polyline[^>]* points=\"([0-9.]+,[0-9.]+)( [0-9.]+,[0-9.]+)*\"");
    const std::regex label("<text class=\"([xy])label\"[^>]*>([^<]+\\([^<]+\\)|reads|pairs|indels)</text>");
    for (size_t k = 0; k < plots.size(); ++k) {
        const std::string &svg = plots[k];
        EXPECT_NE(svg.find("id=\"plot-" + ids[k] + "\""), std::string::npos) << k;
        EXPECT_TRUE(std::regex_search(svg, points)) << ids[k] << " draws no line:\n" << svg;
        EXPECT_EQ(count(svg, "class=\"xlabel\""), 1u) << ids[k];
        EXPECT_EQ(count(svg, "class=\"ylabel\""), 1u) << ids[k];
        size_t labels = 0;
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it) ++labels;
        EXPECT_EQ(labels, 2u) << ids[k] << ": an axis lacks its label or unit\n" << svg;
        EXPECT_GE(count(svg, "class=\"tick\""), 4u) << ids[k];
        EXPECT_EQ(svg.find("no data"), std::string::npos) << ids[k];
    }
    // The summary and the per-reference table are there.
    EXPECT_NE(r.out.find("<th>records</th><td class=\"n\">13</td>"), std::string::npos);
    // No console message (an error, a blocked load) and no request: the
    // network log names no URL but the page's own file.
    EXPECT_EQ(r.err.find("CONSOLE"), std::string::npos) << r.err;
    EXPECT_EQ(page_requests(read_file(net_log)), std::vector<std::string>{});
    const std::string page = read_file(pg.html);
    for (const char *fetch : {"src=", "href=", "url(", "<link", "<script", "<img", "@import"})
        EXPECT_EQ(page.find(fetch), std::string::npos) << fetch;
}

TEST(StatsBrowser, MarkupInNamesStaysText) {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    Page pg;
    const RunResult r = chromium(pg.dir, "--dump-dom", pg.html, pg.dir.file("net.json"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("<script"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("<b>bold"), std::string::npos);
    EXPECT_EQ(r.out.find("<i>put"), std::string::npos);
    EXPECT_EQ(r.out.find("pwned</title>"), std::string::npos);
    EXPECT_NE(r.out.find("<td>chr&lt;b&gt;bold&lt;/b&gt;&lt;script&gt;document.title='pwned'&lt;/script&gt;&amp;amp;</td>"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("in&lt;i&gt;put&amp;lt;.bam"), std::string::npos);
}

// Kept as build/test-artifacts/stats-report.png for a person to look at.
TEST(StatsBrowser, Screenshot) {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    Page pg;
    const std::filesystem::path dir = std::filesystem::path(ALNKIT_BIN).parent_path() / "test-artifacts";
    std::filesystem::create_directories(dir);
    const std::string shot = (dir / "stats-report.png").string();
    std::filesystem::remove(shot);
    const RunResult r = chromium(pg.dir, "--window-size=1600,2400 --screenshot=" + shot, pg.html, pg.dir.file("net.json"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = read_file(shot);
    ASSERT_GT(png.size(), 10000u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace

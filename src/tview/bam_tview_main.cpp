// alnkit tview: the alignments of an indexed BAM file against the
// reference, interactively in the terminal or once as HTML or text.
#include <cstdio>
#include <unistd.h>

#include "bam/bam_region.h"
#include "tview/bam_tview.h"

namespace {

// Parses the options, creates one front end, draws the first window and then hands over to its
// loop. Once the view exists, a failure travels as ret and draw_error, and the message and exit
// status follow after the view is destroyed.
int usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage: alnkit tview [options] <aln.bam> [ref.fasta]\n");
    std::fprintf(stderr, "Options:\n");
    std::fprintf(stderr, "   -d display      output as (H)tml or (C)urses or (T)ext \n");
    std::fprintf(stderr, "   -p chr:pos      go directly to this position\n");
    std::fprintf(stderr, "   -s STR          display only reads from this sample or group\n");
    std::fprintf(stderr, "\n\n");
    return -1;
}

// Only the first letter counts, in either case; anything else, the empty string included, means
// curses.
dipsay_mode display_of(const char *arg) {
    switch (arg[0]) {
    case 'H': case 'h': return display_html;
    case 'T': case 't': return display_text;
    default: return display_ncurses;
    }
}

// A -p region that names a reference moves the start there.
void apply_start(tview_t *tv, const char *position) {
    int tid = -1, beg = 0, end = 0;
    bam_parse_region(tv->header, position, &tid, &beg, &end);
    // Without a known reference the start stays at reference 0, position 0, from the zeroed view.
    if (tid < 0) return;
    tv->curr_tid = tid;
    tv->left_pos = tv_clamp_pos(tv, tid, beg);
}

}  // namespace

int bam_tview_main(int argc, char *argv[]) {
    dipsay_mode view_mode = display_ncurses;
    const char *samples = nullptr, *position = nullptr;
    int c;
    // getopt keeps its place in a global, which an earlier scan of other arguments may have moved.
    optind = 1;
    while ((c = getopt(argc, argv, "s:p:d:")) >= 0) {
        switch (c) {
        case 's': samples = optarg; break;
        case 'p': position = optarg; break;
        case 'd': view_mode = display_of(optarg); break;
        default: return usage();
        }
    }
    if (argc == optind) return usage();
    const char *fn = argv[optind], *fn_fa = optind + 1 < argc ? argv[optind + 1] : nullptr;

    tview_t *tv = view_mode == display_html   ? html_tv_init(fn, fn_fa, samples)
                  : view_mode == display_text ? text_tv_init(fn, fn_fa, samples)
                                              : curses_tv_init(fn, fn_fa, samples);
    if (!tv) {
        std::fprintf(stderr, "cannot create view");
        return -1;
    }
    if (position) apply_start(tv, position);
    int ret = tv->my_drawaln(tv, tv->curr_tid, tv->left_pos);
    // After a failed first draw the loop is skipped, so ret stays negative and leads to status 1.
    if (ret == 0) ret = tv->my_loop(tv);
    // The message comes once the terminal is back to normal.
    const int error = tv->draw_error;
    tv->my_destroy(tv);
    if (ret < 0) {
        tv_print_draw_error(error, fn);
        return 1;
    }
    return 0;
}

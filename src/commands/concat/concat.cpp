// concat: joins the VCF or BCF outputs of runs over consecutive regions into
// what one run over all of them gives. The first input's header is written
// once; compressed inputs have their record blocks copied as they are,
// without inflating or deflating them again.
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/concat/concat_part.h"
#include "io/bgzf_raw_copy.h"
#include "io/output_file.h"

namespace {

constexpr const char *kCmd = "concat";

int usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage: alnkit concat [-o out] in1 [in2 [...]]\n\n");
    std::fprintf(stderr, "Joins VCF, BGZF-compressed VCF or BCF files written by alnkit over consecutive\n");
    std::fprintf(stderr, "regions, given in genome order; compressed record blocks are copied unchanged.\n\n");
    std::fprintf(stderr, "Options: -o FILE  output file, complete or absent [stdout]\n\n");
    return 1;
}

// What has been joined so far.
struct concat_state {
    std::string first_path;
    concat_format format = concat_format::vcf;
    concat_header header;
    bool have_last = false;  // some input so far had records
    concat_key last;
    std::string last_path;
};

bool write_failed(const OutputFile &out) {
    std::fprintf(stderr, "[%s] failed to write %s\n", kCmd, out.name() == "-" ? "the output" : out.name().c_str());
    return false;
}

// The first input decides the output's format and header.
bool start_output(concat_part *p, const char *fn_out, OutputFile *out) {
    const output_compression c =
        p->format == concat_format::vcf ? output_compression::by_name : output_compression::bgzf;
    if (!out->open(kCmd, fn_out, c)) return false;
    if (p->format == concat_format::bcf) {
        bcf_t view{0, nullptr, out->bgzf(), -1};
        if (bcf_hdr_write(&view, p->bcf_header.get()) < 0) return write_failed(*out);
        return true;
    }
    if (!out->write(p->vcf_header) || !out->end_block()) return write_failed(*out);
    return true;
}

bool same_header(const concat_state &st, const concat_part &p) {
    if (p.format != st.format) {
        std::fprintf(stderr, "[%s] %s is %s but %s is %s\n", kCmd, st.first_path.c_str(), concat_format_name(st.format),
                     p.path.c_str(), concat_format_name(p.format));
        return false;
    }
    std::string detail;
    if (const char *what = concat_header_mismatch(st.header, p.header, &detail)) {
        std::fprintf(stderr, "[%s] %s and %s have different %s%s%s\n", kCmd, st.first_path.c_str(), p.path.c_str(),
                     what, detail.empty() ? "" : ": ", detail.c_str());
        return false;
    }
    return true;
}

// A line of a text file without its newline; false at the end. A last line
// without a newline sets *unterminated.
bool read_line(FILE *fp, std::string *line, bool *unterminated) {
    line->clear();
    int c;
    while ((c = std::getc(fp)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    if (c == EOF && !line->empty()) *unterminated = true;
    return c == '\n';
}

bool truncated_text(const concat_part &p) {
    std::fprintf(stderr, "[%s] %s is truncated: its last line has no end\n", kCmd, p.path.c_str());
    return false;
}

bool bad_record(const concat_part &p, const std::string &line) {
    std::fprintf(stderr, "[%s] %s: malformed record \"%.60s\"\n", kCmd, p.path.c_str(), line.c_str());
    return false;
}

// Copies the records of a plain VCF input, noting its first and last.
bool splice_text(concat_part *p, OutputFile *out, bool *has, concat_key *first, concat_key *last) {
    FILE *fp = p->text.get();
    std::string line;
    bool unterminated = false;
    *has = read_line(fp, &line, &unterminated);
    if (unterminated) return truncated_text(*p);
    if (!*has) return !std::ferror(fp);
    if (!concat_vcf_key(p->header, line, first)) return bad_record(*p, line);
    line += '\n';
    if (!out->write(line)) return write_failed(*out);
    // The last line is the one before the last newline; it may straddle
    // chunks.
    std::string last_line = line.substr(0, line.size() - 1), carry;
    std::vector<char> chunk(1 << 20);
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), fp)) > 0) {
        if (!out->write(chunk.data(), n)) return write_failed(*out);
        const std::string_view c(chunk.data(), n);
        const size_t nl = c.rfind('\n');
        if (nl == std::string_view::npos) {
            carry.append(c);
            continue;
        }
        const size_t before = nl > 0 ? c.rfind('\n', nl - 1) : std::string_view::npos;
        if (before == std::string_view::npos) last_line = carry + std::string(c.substr(0, nl));
        else last_line = std::string(c.substr(before + 1, nl - before - 1));
        carry.assign(c.substr(nl + 1));
    }
    if (std::ferror(fp)) {
        std::fprintf(stderr, "[%s] failed to read %s\n", kCmd, p->path.c_str());
        return false;
    }
    if (!carry.empty()) return truncated_text(*p);
    if (!concat_vcf_key(p->header, last_line, last)) return bad_record(*p, last_line);
    return true;
}

// Copies the record blocks of a BGZF input after the output's header: the
// rest of the block the header ends in, if it ends inside one, is the only
// data compressed again; every later block passes byte for byte.
bool splice_bgzf(concat_part *p, OutputFile *out, bool *has, concat_key *first, concat_key *last) {
    BGZF *in = p->bgzf.get();
    int header_block_isize = 0;
    if (in->block_length != 0 && in->block_offset < in->block_length) {
        header_block_isize = in->block_length;
        if (bgzf_copy_loaded_rest(in, out->bgzf()) != 0) return write_failed(*out);
    }
    const int64_t from = knet_tell(static_cast<knetFile *>(in->fp));
    std::vector<bgzf_block_info> blocks;
    switch (bgzf_copy_blocks(in, from, out->bgzf(), &blocks)) {
    case 0: break;
    case BGZF_COPY_WRITE_ERROR: return write_failed(*out);
    case BGZF_COPY_TRUNCATED:
        std::fprintf(stderr, "[%s] %s is truncated: its last BGZF block is cut short or missing\n", kCmd,
                     p->path.c_str());
        return false;
    case BGZF_COPY_NOT_BGZF:
        std::fprintf(stderr, "[%s] %s is corrupt: it holds bytes that are not a BGZF block\n", kCmd,
                     p->path.c_str());
        return false;
    default: std::fprintf(stderr, "[%s] failed to read %s\n", kCmd, p->path.c_str()); return false;
    }
    return concat_bgzf_first_last(p, blocks, header_block_isize, has, first, last);
}

// One input: its header checked against the first's, its records copied,
// its first record checked to come no earlier than the last record before.
bool join(concat_state &st, const char *path, const char *fn_out, OutputFile *out) {
    concat_part p;
    if (!concat_part_open(&p, path)) return false;
    if (!out->is_open()) {
        st.first_path = p.path;
        st.format = p.format;
        st.header = p.header;
        if (!start_output(&p, fn_out, out)) return false;
    } else if (!same_header(st, p)) {
        return false;
    }
    bool has = false;
    concat_key first, last;
    const bool ok = p.format == concat_format::vcf ? splice_text(&p, out, &has, &first, &last)
                                                   : splice_bgzf(&p, out, &has, &first, &last);
    if (!ok) return false;
    if (!has) return true;
    if (st.have_last && concat_key_compare(first, st.last) < 0) {
        std::fprintf(stderr, "[%s] %s starts at %s, before the end of %s at %s: the inputs are out of order\n", kCmd,
                     p.path.c_str(), concat_key_text(first).c_str(), st.last_path.c_str(),
                     concat_key_text(st.last).c_str());
        return false;
    }
    st.have_last = true;
    st.last = last;
    st.last_path = p.path;
    return true;
}

}  // namespace

int main_concat(int argc, char *argv[]) {
    const char *fn_out = "-";
    int c;
    while ((c = getopt(argc, argv, "o:")) >= 0) {
        switch (c) {
        case 'o': fn_out = optarg; break;
        default: return usage();
        }
    }
    if (optind == argc) return usage();
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write

    OutputFile out;
    concat_state st;
    for (int i = optind; i < argc; ++i)
        if (!join(st, argv[i], fn_out, &out)) return 1;  // the output is removed
    return out.commit() ? 0 : 1;
}

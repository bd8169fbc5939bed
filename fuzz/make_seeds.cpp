// Writes the seed corpus of every fuzz target, built from the example data
// and the test fixtures' record builder at build time (so no compressed
// bytes are kept in the tree). Usage: make_seeds <source-dir> <out-dir>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bai_fixture.h"
#include "bam/bam.h"
#include "index/bam_index.h"
#include "bam/sam_reader.h"
#include "index/faidx.h"
#include "io/bgzf.h"
#include "io/razf.h"
#include "support/bam_fixture.h"
#include "support/bcf_fixture.h"

namespace {

// Turns example text and hand-built records into small seed files, one directory per fuzz target
// under the output directory. main picks each input, passes it through a converter that returns
// the encoded bytes as a string, and hands them to put. The converters mostly go through a scratch
// file, because the library calls they use take file names: write, close, read back, unlink. main
// must set this directory before calling put or scratch, which both build their paths from it.
// Errors that are checked end the run through die.
std::string g_out;

// Exits with status 1. std::exit does not unwind the callers' locals, so a scratch file in use at
// that moment stays on disk.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
    std::exit(1);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the directories on demand and replaces a seed of the same name. The mkdir results are
// ignored because the directories usually exist already; one that could not be made shows up as a
// failed stream below. mkdir makes one level only, so the parent of the output directory must
// exist.
void put(const std::string &target, const std::string &name, const std::string &bytes) {
    const std::string dir = g_out + "/" + target;
    mkdir(g_out.c_str(), 0777);
    mkdir(dir.c_str(), 0777);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + dir + "/" + name);
}

// Keeps the line ends: two lines of "a\nb\nc" give "a\nb\n", with pos going 0, 2, 4. A text with
// fewer than n lines comes back whole, since pos is then npos and substr takes everything.
std::string first_lines(const std::string &text, int n) {
    size_t pos = 0;
    for (int i = 0; i < n && pos != std::string::npos; ++i) {
        pos = text.find('\n', pos);
        if (pos != std::string::npos) ++pos;
    }
    return text.substr(0, pos);
}

// The names are fixed, so two files in use at the same time need different ones. The file lies
// directly in the output directory, outside the target directories, and that directory must
// already exist; the first put in main sees to it.
std::string scratch(const std::string &name) { return g_out + "/.scratch-" + name; }

// The uncompressed bytes of a BGZF file.
std::string inflate(const std::string &path) {
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    if (!fp) die("cannot open " + path);
    std::string out;
    char buf[65536];
    int64_t n;
    while ((n = bgzf_read(fp.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string gzip(const std::string &data) {
    const std::string path = scratch("gz");
    gzFile f = gzopen(path.c_str(), "wb");
    // The order matters: gzclose writes out what zlib still buffers, so the file is complete only
    // after it and can be read back only then.
    if (!f || gzwrite(f, data.data(), static_cast<unsigned>(data.size())) != static_cast<int>(data.size()) ||
        gzclose(f) != Z_OK)
        die("gzip failed");
    std::string out = slurp(path);
    unlink(path.c_str());
    return out;
}

// SAM text read with the SAM reader and written as a BAM file.
std::string sam_to_bam(const std::string &sam, const char *mode) {
    const std::string in = scratch("sam"), out = scratch("bam");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sam_open reads it.
    std::ofstream(in, std::ios::binary) << sam;
    tamFilePtr fp(sam_open(in.c_str()));
    bamHeaderPtr h(sam_header_read(fp.get()));
    std::vector<bam1Ptr> records;
    // Each pass allocates a new record, as all of them are kept until the file is written. Any
    // negative result ends the loop, and the record allocated for that pass is freed.
    for (;;) {
        bam1Ptr b(bam_init1());
        if (sam_read1(fp.get(), h.get(), b.get()) < 0) break;
        records.push_back(std::move(b));
    }
    // Borrowed pointers in the form write_bam takes; records still owns them and must outlive the
    // call.
    std::vector<const bam1_t *> raw;
    for (const auto &b : records) raw.push_back(b.get());
    if (!write_bam(out, h.get(), raw, mode)) die("cannot write BAM");
    std::string bytes = slurp(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return bytes;
}

// Builds a B-type aux field: two tag characters, 'B', the element type, a 32-bit count and the raw
// elements. Nothing checks that n agrees with values, so the caller must keep them in step: three
// 'S' elements need 6 bytes, which makes a field of 14.
std::string aux_array(const char tag[3], char sub, const std::string &values, int32_t n) {
    std::string s = std::string(tag, 2) + 'B' + sub;
    s.append(reinterpret_cast<const char *>(&n), 4);
    return s + values;
}

// Records with every kind of aux value, written without a header: the
// record stream the record_ops target appends to its fixed header.
std::string record_stream() {
    std::vector<bam1Ptr> records;
    records.push_back(make_bam("r1", 99, 0, 10, 60, "5M2I3M", 0, 200, 300, "ACGTACGTAC", "IIIIIIIIII",
                               aux_i("NM", 2) + aux_z("RG", "g1") + aux_a("XA", 'x')));
    // Tag XF, type f, followed by the four raw bytes of the float. Other fields here give an
    // explicit length to std::string where the value holds NUL bytes, which would otherwise cut it
    // short.
    std::string f = "XFf";
    const float fv = 1.5f;
    f.append(reinterpret_cast<const char *>(&fv), 4);
    records.push_back(make_bam("r2", 147, 1, 5, 0, "3S4M1D2M", 0, 10, -300, "ACGTNNACG", "*",
                               aux_array("XB", 'S', std::string("\1\0\2\0\3\0", 6), 3) + f + aux_z("RG", "g2") +
                                   std::string("XHH0AFF\0", 8)));
    records.push_back(make_bam("u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*"));
    records.push_back(make_bam("b", 0, 0, 100, 30, "4M2B3M", -1, -1, 0, "ACGTACG", "*"));
    const std::string path = scratch("records");
    BGZF *fp = bgzf_open(path.c_str(), "wu");
    for (const auto &b : records)
        if (bam_write1(fp, b.get()) < 0) die("cannot write records");
    // Closing flushes the last block, so it has to come before inflate reads the file.
    if (bgzf_close(fp) != 0) die("cannot write records");
    std::string out = inflate(path);
    unlink(path.c_str());
    return out;
}

std::string razf_of(const std::string &data) {
    const std::string path = scratch("rz");
    RAZF *rz = razf_open(path.c_str(), "w");
    if (!rz || razf_write(rz, data.data(), static_cast<int>(data.size())) < 0 || razf_close(rz) != 0)
        die("cannot write RAZF");
    std::string out = slurp(path);
    unlink(path.c_str());
    return out;
}

std::string fai_text(const std::string &fasta) {
    const std::string path = scratch("fa");
    std::ofstream(path, std::ios::binary) << fasta;
    RazfPtr rz(razf_open(path.c_str(), "r"));
    faidx_ptr fai(rz ? fai_build_core(rz.get()) : nullptr);
    if (!fai) die("cannot index FASTA");
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    fai_save(fai.get(), out);
    // open_memstream guarantees text and len only after a flush or a close, so the stream is
    // closed before the string is copied. The buffer belongs to the caller and is freed after the
    // copy.
    std::fclose(out);
    std::string s(text, len);
    std::free(text);
    unlink(path.c_str());
    return s;
}

// A BCF file written by the record writer, as the reader sees it once
// the blocks are inflated.
std::string bcf_stream(const std::vector<std::string> &refs, const std::vector<std::string> &samples,
                       const std::vector<BcfText> &texts) {
    bcfHdrPtr h = make_bcf_header(refs, samples, "##fileformat=VCFv4.1\n##source=seed\n");
    std::vector<bcf1Ptr> records;
    std::vector<const bcf1_t *> raw;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Record i goes to reference i % refs.size() at position 100 * i, so refs must not be
        // empty. Four texts over two references give references 0, 1, 0, 1 at 0, 100, 200, 300:
        // positions rise, but references alternate.
        records.push_back(make_bcf_record(static_cast<int32_t>(i % refs.size()), static_cast<int32_t>(100 * i),
                                          texts[i], h->n_smpl));
        // Points at the record itself, not at the vector's element, so it stays valid when records
        // grows.
        raw.push_back(records.back().get());
    }
    const std::string path = scratch("bcf");
    if (!write_bcf(path, h.get(), raw, "wu")) die("cannot write BCF");
    std::string out = inflate(path);
    unlink(path.c_str());
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) die("usage: make_seeds <source-dir> <out-dir>");
    const std::string src = argv[1];
    g_out = argv[2];
    const std::string sam = slurp(src + "/examples/example.sam");
    const std::string fasta = slurp(src + "/examples/example.fa");
    const std::string sam_small = first_lines(sam, 30);
    const std::string header = first_lines(sam, 5);

    // This plain-text seed comes first for a reason: it creates the output directory, which the
    // scratch file of gzip on the next line needs.
    put("sam_reader", "example", sam_small);
    put("sam_reader", "example.gz", gzip(sam_small));
    put("sam_threads", "example", sam_small);
    put("sam_threads", "example.gz", gzip(sam_small));
    // One aux field per value type, under a read whose CIGAR takes 2+1+1 bases to match ACGT. The
    // second read is unmapped and gives its flag as letters instead of a number.
    put("sam_reader", "aux", header +
                                 "r\t0\tchr1\t5\t9\t2M1I1M\t=\t9\t10\tACGT\tIIII\tXa:A:x\tXi:i:-70000\tXf:f:1e3\t"
                                 "Xd:d:2.5\tXz:Z:hi\tXh:H:0AFF\tXb:B:s,1,-2,3\tXc:B:f,1.5\n"
                                 "u\tpu1\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");

    const std::string bam = sam_to_bam(sam_small, "w");
    const std::string bam_path = scratch("example.bam");
    // inflate reads from a path, so the BAM bytes go back to disk for it; the string itself is
    // used again for bgzf_block.
    std::ofstream(bam_path, std::ios::binary) << bam;
    put("bam_reader", "example", inflate(bam_path));
    unlink(bam_path.c_str());
    put("bam_reader", "aux", [&] {
        // Must differ from the scratch names "sam" and "bam": sam_to_bam writes and unlinks those
        // while this file is being filled.
        const std::string p = scratch("aux.bam");
        std::ofstream(p, std::ios::binary) << sam_to_bam(header + "r\t0\tchr1\t5\t9\t2M1I1M\t=\t9\t10\tACGT\tIIII\t"
                                                                  "Xb:B:s,1,-2,3\tXz:Z:hi\n", "w");
        std::string raw = inflate(p);
        unlink(p.c_str());
        return raw;
    }());
    put("record_ops", "records", record_stream());
    // stats_record appends its input to a header of chr1 (100 bases) and
    // chr2 (50): records with MD tags, clips, pairs and a reverse read.
    put("stats_record", "records", [&] {
        const std::string text = "@SQ\tSN:chr1\tLN:100\n@SQ\tSN:chr2\tLN:50\n";
        const std::string p = scratch("stats.bam");
        // Read a agrees with itself: 2S6M1I3M2D4M takes 2+6+1+3+4 = 16 bases, MD 3C5^AA4 covers
        // the 6+3 matched bases before the deletion and the 4 after it, and NM 4 is one mismatch,
        // one inserted and two deleted bases.
        std::ofstream(p, std::ios::binary)
            << sam_to_bam(text +
                              "a\t99\tchr1\t5\t60\t2S6M1I3M2D4M\t=\t40\t50\tACGTACGTACGTACGT\tIIIIIIIIIIIIIIII\t"
                              "MD:Z:3C5^AA4\tNM:i:4\n"
                              "a\t147\tchr1\t40\t60\t3H10M\t=\t5\t-50\tGGCCGGCCAA\t##########\tMD:Z:10\n"
                              "b\t16\tchr2\t1\t0\t5M5S\t*\t0\t0\tTTTTTGGGGG\t*\n"
                              "c\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n",
                          "w");
        const std::string raw = inflate(p);
        unlink(p.c_str());
        // Size of the BAM header to cut off: magic, text length, text, reference count, then for
        // each reference a name length, "chr1" or "chr2" with its NUL, and a sequence length. With
        // 37 bytes of text that is 4+4+37+4+26 = 75. A change to the @SQ lines that alters the
        // name lengths or the number of references must be carried over here.
        const size_t prefix = 4 + 4 + text.size() + 4 + 2 * (4 + 5 + 4);
        return raw.substr(prefix);
    }());
    // column_consumers draws its records from any bytes: fixed pseudo-random
    // ones of a few lengths give reads of every kind.
    for (unsigned seed : {1u, 2u, 3u}) {
        std::string bytes;
        // A linear congruential generator in wrapping unsigned arithmetic, so every build gives
        // the same bytes. Bits 16 to 23 are taken because the low bits of such a generator repeat
        // quickly. Seed 1 starts with 1103527590, whose byte is 0xc6; the lengths are 160, 320 and
        // 480.
        for (unsigned x = seed, k = 0; k < 160 * seed; ++k) bytes += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
        put("column_consumers", "random" + std::to_string(seed), bytes);
    }
    // One read each, in a buffer it fills: 10M without a sequence, 10M with
    // 8 bases, 4M with 8 bases, and 10M 16x(2^28-1)I 16M with 10 bases, whose
    // query length only matches modulo 2^32. The bytes are the target's
    // choices in the order it draws them: sorted, reference 0, position 0,
    // flags 0 0, mapped, MAPQ 60, name, CIGAR (count, then operation and
    // length byte each), sequence kind and length, seed, qualities, tags.
    const std::string head("\x01\x00\x00\x00\x00\x01\x3c\x00", 8);
    // The lengths are spelled out because the bytes include NULs, at which a plain literal would
    // end.
    put("column_consumers", "no-sequence", head + std::string("\x01\x00\x0a\x00\x00\x01\x10", 7));
    put("column_consumers", "short-sequence", head + std::string("\x01\x00\x0a\x01\x01\x05\x01\x10", 8));
    put("column_consumers", "long-sequence", head + std::string("\x01\x00\x04\x02\x03\x05\x01\x10", 8));
    std::string wrap = head + std::string("\x06\x0c\x00\x0a", 4);
    // Sixteen insertions of 2^28-1 come to 2^32-16; with the 10M before and the 16M after, the
    // query length is 2^32+10, which is 10 in 32 bits and so equals the number of bases.
    for (int i = 0; i < 16; ++i) wrap += std::string("\x01\xfa", 2);
    wrap += std::string("\x00\x10\x03\x0a\x05\x01\x10", 7);
    put("column_consumers", "query-length-past-32-bits", wrap);

    put("bgzf_block", "example.bam", bam);
    put("bgzf_block", "stored.bam", sam_to_bam(sam_small, "wu"));
    // Takes 600 lines instead of 30, so that the data spreads over more than one block.
    put("bgzf_block", "many-blocks.bam", sam_to_bam(first_lines(sam, 600), "w1"));
    put("bgzf_block", "eof-only", std::string(reinterpret_cast<const char *>(BGZF_EOF_MARKER), 28));

    // Covers names that themselves hold a colon, dash or comma, digit grouping, blanks, a missing
    // start or end, and a start past the end. The seeds are named r0 to r9 by position, so
    // inserting one renames those after it.
    const char *const regions[] = {"chr1", "chr2:100", "chr1:100-200", "chr2:1,000-2,000", "chr1:100:5-6",
                                   "a-b,c:3-4", " chr2 : 5 - 9 ", "chr1:-5", "chr1:100-50", "x:1-"};
    int k = 0;
    for (const char *r : regions) put("region", "r" + std::to_string(k++), r);
    // Mixes region strings with tab-separated intervals, plus a comment, a blank line, a track
    // line, an extra column and a CR LF line end.
    put("region_list", "mixed", "# jobs\nchr1:1-100\nchr2\t0\t50\textra\n\ntrack x\nchr1:100:5-6\r\na-b,c\t1\t3\n");
    put("region_list", "bad-bed", "chr1\t5\t1\n");

    put("header_dict", "example", header);
    // Includes a repeated sequence name with another length, an @SQ line without a name and read
    // groups with different tags.
    put("header_dict", "mixed", "@HD\tVN:1.0\n@SQ\tSN:a\tLN:10\n@SQ\tSN:a\tLN:20\n@SQ\tLN:5\n@RG\tID:x\tLB:l\tSM:s\n"
                                "@RG\tID:y\tSM:t\n@CO\tfree text: here\n@PG\tID:p\n");

    const std::string fasta_small = first_lines(fasta, 30);
    // The fai target splits its input at the first NUL, so the index text goes before it and the
    // FASTA after it.
    put("fai", "example", fai_text(fasta_small) + '\0' + fasta_small);
    put("fai", "short-lines", fai_text(">a desc\nACGT\nAC\n>b\n\n>c\nNNNNNNNN\nNN\n") + '\0' +
                                  ">a desc\nACGT\nAC\n>b\n\n>c\nNNNNNNNN\nNN\n");
    // The index is written by hand and disagrees with the FASTA: offset 3 and line width 5 fit
    // lines ending in \n, while with \r\n the bases start at 4 and a full line takes 6 bytes.
    // std::string makes + '\0' append a byte; on a bare literal it would be pointer arithmetic.
    put("fai", "crlf", std::string("s\t6\t3\t4\t5\n") + '\0' + ">s\r\nACGT\r\nAC\r\n");

    put("bed", "plain", "track name=x\nbrowser position\nchr1\t10\t20\nchr1\t15\t9000\nchr2\t0\t1\n#c\nchr1 5 6\n"
                        "chr3\t100\nchr1\t99999\t100000\n");
    put("bed", "gzip", gzip("chr1\t10\t20\nchr2\t8190\t8200\n"));

    const std::string fasta_mid = first_lines(fasta, 100);
    put("razf", "example.rz", razf_of(fasta_mid));
    put("razf", "example.gz", gzip(fasta_mid));
    put("razf", "plain", first_lines(fasta, 10));

    put("http_reply", "partial", "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n"
                                 "Content-Range: bytes 0-99/1000\r\n\r\n");
    put("http_reply", "ok", "HTTP/1.0 200 OK\r\ncontent-length: 0x10\r\n\r\n");
    put("http_reply", "range-end", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n");
    // Blanks, a sign, a hex prefix and more digits than a 64-bit long holds: strtol, against which
    // the target compares, clamps this to LONG_MIN and still consumes every digit.
    put("http_reply", "number", "  -0x7fffffffffffffff9");
    // Has dot segments in both the path and the query; the target's check for them stops at the
    // '?', so only those in the path count.
    put("http_reply", "redirect", "HTTP/1.1 302 Found\r\nLocation: ../up/./x.bam?a=/../b#f\r\n\r\n");
    put("http_reply", "redirect-absolute", "HTTP/1.1 301 Moved\r\nlocation: HTTPS://h:1//x/..\r\n\r\n");
    // Not a reply but a bare Location, which the target also tries on its whole input. It names a
    // host without a scheme and holds non-ASCII bytes, which the target does not accept in a
    // resolved URL.
    put("http_reply", "location", "//elsewhere:443/%41/\xc3\xa9?q");

    const std::string fixture_sam = scratch("bai.sam"), fixture_bam = scratch("bai.bam");
    // The || keeps the order: the index is built only once the BAM has been written.
    if (!write_bai_fixture(fixture_sam, fixture_bam) || bam_index_build(fixture_bam.c_str()) != 0)
        die("cannot index the .bai fixture");
    put("bai", "fixture", slurp(fixture_bam + ".bai"));
    for (const std::string &p : {fixture_sam, fixture_bam, fixture_bam + ".bai"}) unlink(p.c_str());

    put("bcf_reader", "samples", bcf_stream({"chr1", "chr2"}, {"a", "b", "c"},
                                           {{"", "A", "C", "", "DP=4;I16=1,2,3", "PL:DP:SP"},
                                            {".", "G", "", "", "", "PL"},
                                            {"", "T", "A,C", "", "", "GL:DV:HQ:GQ:GT"},
                                            {"", "N", "<X>", "", "", "XY:PL"}}));
    put("bcf_reader", "no-samples", bcf_stream({"chr1"}, {}, {{"", "A", "C", "", "", "PL"}}));

    // The PL counts fit the alleles: A with C and <X> makes three alleles and six genotypes, AT
    // with A makes two and three. The second sample of the last line is missing altogether.
    put("vcf_reader", "mpileup",
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100>\n##contig=<ID=chr2>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\n"
        "chr1\t5\t.\tA\tC,<X>\t.\t.\tDP=4;I16=1,2,3\tPL:DP:DV:SP\t0,3,6,9,12,15:4:1:0\t0,1,2,3,4,5:2:0:3\n"
        "chr2\t7\t.\tAT\tA\t.\t.\tINDEL;IS=2,0.5\tPL\t0,10,90\t.\n");
    put("vcf_reader", "no-samples",
        "##fileformat=VCFv4.2\n##contig=<ID=c>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "c\t1\t.\tG\t.\t.\t.\t.\n");

    put("ftp_reply", "welcome", "220 hello\r\n");
    put("ftp_reply", "multi", "230-first\r\n230-second\r\n230 done\r\n");
    // The last two numbers are the port, high byte first: 4 * 256 + 1 = 1025.
    put("ftp_reply", "pasv", "227 Entering Passive Mode (127,0,0,1,4,1)\r\n");
    put("ftp_reply", "size", "213 12345\r\n");
    // Ends without a line end, unlike the other replies.
    put("ftp_reply", "partial", "150 Open");
    return 0;
}

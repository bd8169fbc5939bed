// Writers for simulated records: SAM text, and BAM through the project's
// own codec.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "bam/bam.h"
#include "sim_genome.h"
#include "sim_reads.h"

// The SAM header lines (@HD, @SQ, @RG, @PG) of a simulated data set;
// `command_line` goes into the @PG line.
std::string sim_header_text(const SimGenome &g, bool sorted, const std::string &command_line);

class SamTextWriter {
public:
    // Opens path ("-" is standard output) and writes the header text.
    bool open(const std::string &path, const std::string &header_text);
    void write(const SimRead &r, const SimGenome &g);
    bool close();  // false if any write failed

private:
    struct Closer {
        void operator()(FILE *f) const;
    };
    bool flush_buffer();
    std::unique_ptr<FILE, Closer> f_;
    std::string buf_;
    bool ok_ = true;
};

class BamWriter {
public:
    BamWriter() = default;
    BamWriter(const BamWriter &) = delete;
    BamWriter &operator=(const BamWriter &) = delete;
    ~BamWriter() {
        if (fp_) bgzf_close(fp_);
    }
    // More than one thread compresses blocks in parallel; the bytes are the
    // same either way.
    bool open(const std::string &path, const SimGenome &g, const std::string &header_text, int level,
              int threads);
    bool write(const SimRead &r);
    bool close();  // false if the stream reported any error

private:
    BGZF *fp_ = nullptr;  // closed by close(), whose result matters
    bam1Ptr rec_{nullptr};
};

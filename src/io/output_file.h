// A command's output file, written under a temporary name in the same folder
// and renamed to its own name only when the command commits it, so that a
// run that fails leaves nothing behind under the name a pipeline waits for
// (and a reader never sees a well-formed but shorter file). "-" is standard
// output; a name that already exists and is not a regular file (a device, a
// pipe such as /dev/stdout or a process substitution) is written straight
// to, since renaming over it would be wrong.
//
// The text can go out as it is or BGZF-compressed (readable by gzip tools);
// the BGZF stream is also there for binary formats written through it: a
// BCF writer puts bgzf() into its bcf_t, writes header and records through
// it, and commits instead of calling bcf_close.
//
//   OutputFile out;
//   if (!out.open("depth", name)) return 1;   // "-" or a file; .gz compresses
//   out.write(header); out.end_block();        // header ends a BGZF block
//   ... out.write(line) ...
//   if (!out.commit()) return 1;               // renamed only now
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "io/bgzf.h"

enum class output_compression {
    none,     // plain bytes
    bgzf,     // BGZF blocks
    by_name,  // BGZF when the name ends in ".gz", plain otherwise
};

// True for a name ending in ".gz".
bool output_name_is_gz(std::string_view name);

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // Without a commit the temporary is removed.
    ~OutputFile();

    // Opens `name` for writing. `cmd` names the command in messages (null:
    // no messages, the caller reports failures itself);
    // `bgzf_mode` is the BGZF write mode ("w", "wu" for uncompressed
    // blocks, "w1".."w9" for a level). False after a message.
    bool open(const char *cmd, const char *name, output_compression compression = output_compression::by_name,
              const char *bgzf_mode = "w");
    // Compresses with n_threads (see bgzf_set_threads); a no-op for plain
    // output. Always call before the first write.
    void set_threads(int n_threads);

    bool is_open() const { return file_ != nullptr || bgzf_ != nullptr; }
    bool is_bgzf() const { return bgzf_ != nullptr; }
    const std::string &name() const { return name_; }
    // The underlying stream for writers that need it: the FILE of plain
    // output, the BGZF handle of compressed output (null otherwise). Writes
    // made through it are checked at commit.
    FILE *file() { return file_; }
    BGZF *bgzf() { return bgzf_; }

    // False once any write has failed; later writes are skipped.
    bool write(const void *data, size_t n);
    bool write(std::string_view s) { return write(s.data(), s.size()); }
    // Ends the current BGZF block, so that the next byte starts a block of
    // its own: a header ended this way lets the record blocks of several
    // files be spliced after one header. A no-op for plain output.
    bool end_block();
    bool failed() const { return failed_; }

    // Flushes and closes the stream and gives the file its name. False
    // after a message when anything failed on the way; the temporary is
    // then removed and nothing is left under the name.
    bool commit();
    // Closes and removes the temporary (what the destructor does).
    void discard();

private:
    bool close_stream();
    void fail_write();

    std::string cmd_;
    std::string name_;  // the name the output is to have
    std::string temp_;  // what is written to; empty when writing to name_ itself
    FILE *file_ = nullptr;
    BGZF *bgzf_ = nullptr;
    bool is_stdout_ = false;
    bool quiet_ = false;
    bool failed_ = false;
    bool reported_ = false;
};

// Looks inside BGZF files the way a test needs to: the data they carry, and
// the compressed blocks they are made of.
#pragma once

#include <string>
#include <vector>

// The uncompressed byte stream of a BGZF file; empty when it cannot be read.
std::string inflate_file(const std::string &path);
// The uncompressed byte stream of BGZF bytes held in memory (written to a
// scratch file and read back).
std::string inflate_bytes(const std::string &bgzf);

// Writes data as one BGZF stream through bgzf_write, so that block limits
// fall every 0xff00 bytes whatever the data are; false on failure.
bool write_bgzf_file(const std::string &path, const std::string &data, const char *mode = "w");

// The blocks of BGZF bytes, each exactly as stored, split by the size field
// of each block header. Trailing bytes that do not form a block make the
// last element shorter than its header says.
std::vector<std::string> bgzf_blocks(const std::string &bgzf);
// True when the block is the 28-byte end-of-file marker.
bool is_eof_block(const std::string &block);

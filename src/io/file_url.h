// The URL that names a local file, for headers that record which file a
// run read: file:// and the file's absolute path with symbolic links and
// "." and ".." resolved, so that every spelling of one file gives one URL.
#pragma once

#include <string>
#include <string_view>

// "file:///abs/path" for a local file, every byte outside the characters
// a path may hold in a URL percent-encoded ("%20" for a space); a name that
// is already a URL (http://, ftp://, ...) is returned as it is. Empty when
// the file cannot be resolved (it does not exist).
std::string file_url(const char *path);

// The percent-encoding of a path: letters, digits and -._~!$&'()*+,;=:@/
// pass, every other byte becomes %XX (upper-case hexadecimal).
std::string percent_encode_path(std::string_view path);

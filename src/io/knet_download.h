// Fetching a remote file (an index, typically) into the working directory.
//
// Contract of knet_download(url, check, messages, local_name):
// - The local name is the part of `url` after its last '/'. An empty name,
//   "." or ".." is refused.
// - The data go first to a new temporary file in the working directory,
//   created exclusively (O_CREAT | O_EXCL, never reusing or following an
//   existing file) under a name that starts with "." and the local name.
// - The whole remote file is copied (knet_open / knet_read in pieces of
//   1 MiB until a read delivers nothing). A read error, including a
//   connection that closes or stalls before the file's end, fails.
// - `check` is then called with the temporary file's path (the file is
//   complete and closed). It returns true to accept the data. It may open
//   and read the file but must not remove or rename it.
// - Only an accepted download is renamed to the local name, replacing any
//   file of that name atomically. On every failure the temporary file is
//   removed, an existing file of the local name is left as it was, a
//   message is printed on stderr and a negative code is returned.
// - Messages: `messages.open_failed` when the URL cannot be opened and
//   `messages.create_failed` when the temporary file cannot be made (each
//   printed as given, with no line end added; callers pass their own
//   wording); the other failures print "[download_from_remote] ..." lines.
// - On success returns 0 and, if `local_name` is given, stores the local
//   name there.
#pragma once

#include <functional>
#include <string>
#include <string_view>

enum : int {
    KNET_DL_BAD_NAME = -1,  // the URL has no usable last path component
    KNET_DL_OPEN = -2,      // the remote file could not be opened
    KNET_DL_CREATE = -3,    // the temporary file could not be created
    KNET_DL_READ = -4,      // reading the remote file failed or stopped short
    KNET_DL_WRITE = -5,     // writing the temporary file failed
    KNET_DL_CHECK = -6,     // the caller's check refused the data
    KNET_DL_RENAME = -7,    // the temporary file could not be renamed
};

struct knet_download_messages {
    std::string open_failed = "[download_from_remote] fail to open remote file.\n";
    std::string create_failed = "[download_from_remote] fail to create file in the working directory.\n";
};

// Judges a complete download, given the path of the temporary file.
using knet_download_check = std::function<bool(const std::string &path)>;

// The local name a download of `url` gets: the part after its last '/'.
std::string knet_download_name(std::string_view url);

int knet_download(const char *url, const knet_download_check &check, const knet_download_messages &messages = {},
                  std::string *local_name = nullptr);

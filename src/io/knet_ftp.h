// The FTP kind of knetFile: anonymous login, passive mode, SIZE, REST and
// RETR on a binary transfer.
#pragma once

#include <cstdint>

#include "io/knetfile.h"

// A handle for "ftp://host[:port]/path" (port 21 when none is given), not
// yet connected; null for other names or without a '/' after the host.
// A mode containing 'c' keeps the control connection across repositioning.
knetFile *kftp_parse_url(const char *fn, const char *mode);
// Opens the control connection and logs in anonymously. 0 or -1.
int kftp_connect(knetFile *ftp);
// Drops both connections and logs in again. 0 or -1.
int kftp_reconnect(knetFile *ftp);
// Starts the transfer of the file from `offset`. 0, or -1 with `fd` -1.
int kftp_connect_file(knetFile *ftp);
// Reads the next control reply into `response`: its code, 0 when none came
// within the time-out, -1 when the connection ended or the reply was overlong.
int kftp_get_response(knetFile *ftp);
// Sends a control command; with is_get, returns the reply code, else 0.
// -1 when the connection does not take the command.
int kftp_send_cmd(knetFile *ftp, const char *cmd, int is_get);

// Writing a file that replaces another only once it is complete: the text
// goes to a temporary file beside the destination, which is renamed over
// the destination when everything was written and closed. On failure, at
// exit and on a fatal signal the temporary file is removed and the old
// file stays as it was.
#pragma once

#include <cstdio>

// Opens a stream whose text will replace `dest` (mode "w"). A destination
// that exists and is not a regular file (a device, a fifo, a symbolic
// link), or a directory where no file can be added, is written in place as
// by fopen. Returns null with errno set on failure. One replacement at a
// time.
FILE *replace_file_open(const char *dest);

// Closes the stream and, when every write and the close succeeded, renames
// the temporary file to `dest`. Returns 0, or EOF with errno set (0 when the
// failure was an earlier write whose error number is gone) after removing
// the temporary file.
int replace_file_commit(FILE *stream, const char *dest);

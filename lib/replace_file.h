// Writing a file that replaces another only once it is complete: the text
// goes to a temporary file beside the destination, which is renamed over
// the destination when everything was written and closed. On failure, at
// exit and on a fatal signal the temporary file is removed and the old
// file stays as it was.
#pragma once

#include <cstdio>

// Creates the file whose text will replace `dest` and returns its
// descriptor (above 2, close-on-exec). A destination that exists and is not
// a regular file (a device, a fifo, a symbolic link), or a directory where
// no file can be added, is opened in place, truncated. Returns -1 with
// errno set on failure. A few replacements (four) may be open at a time,
// each for a different destination, which must stay valid until it is
// renamed or abandoned.
int replace_file_create(const char *dest);

// Renames the file made for `dest` over it (nothing for one opened in
// place). The descriptor need not be closed. Returns 0, or -1 with errno
// set after removing the temporary file.
int replace_file_rename(const char *dest);

// Removes the file made for `dest`, if any, and forgets it. Preserves errno.
void replace_file_abandon(const char *dest);

// The same as a stream (mode "w"): null with errno set on failure.
FILE *replace_file_open(const char *dest);

// Closes the stream and, when every write and the close succeeded, renames
// the temporary file to `dest`. Returns 0, or EOF with errno set (0 when the
// failure was an earlier write whose error number is gone) after removing
// the temporary file.
int replace_file_commit(FILE *stream, const char *dest);

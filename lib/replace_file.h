// Writing a file that replaces another only once it is complete. The new
// text goes to a file of its own in the destination's directory: where the
// system has files without names, one that gets a name only when it is
// put in place, so that no ending of the run (not even SIGKILL) leaves it
// behind; elsewhere one under a temporary name beside the destination,
// which the exit and fatal-signal clean-up remove. Put in place, it is
// renamed over the destination; on failure the old file stays as it was.
//
// The file may be made by one process and written by another: a process
// that forks a child to write the text calls replace_file_hand_over in the
// child, and puts the files in place itself once the child has succeeded.
#pragma once

#include <cstdio>

enum replace_flags {
  // Where no file can be made in the destination's directory (it takes no
  // new file), the destination itself is written in place: the old text is
  // then lost should the writing fail.
  replace_may_write_in_place = 1,
};

// Makes the file whose text will replace `dest` and returns its descriptor
// (above 2, close-on-exec, for writing). A destination that exists and is
// not a regular file (a device, a fifo, a symbolic link) is opened in
// place, not truncated yet. Returns -1 with errno set on failure, and
// keeps the failure for replace_file_start to report. A few replacements
// (four) may be under way at a time, each for a different destination,
// which must stay valid until it is put in place or abandoned.
int replace_file_create(const char *dest, int flags);

// The descriptor to which the new text of `dest` is written from its
// start: the one replace_file_create made (or -1 with the errno of its
// failure), else one made now. A destination written in place is
// truncated here. The descriptor stays the replacement's own.
int replace_file_start(const char *dest, int flags);

// Whether `dest` is written in place rather than replaced by a new file.
bool replace_file_in_place(const char *dest);

// Puts the file made for `dest` in place (nothing for one written in
// place) and closes its descriptor. Returns 0, or -1 with errno set after
// removing the new file.
int replace_file_rename(const char *dest);

// Removes the file made for `dest`, if any, and forgets it. Preserves errno.
void replace_file_abandon(const char *dest);

// replace_file_start as a stream (mode "w") on a descriptor of its own:
// null with errno set on failure.
FILE *replace_file_open(const char *dest, int flags);

// Closes the stream and, when every write and the close succeeded, puts
// the file in place. Returns 0, or EOF with errno set (0 when the failure
// was an earlier write whose error number is gone) after removing the new
// file.
int replace_file_commit(FILE *stream, const char *dest);

// In a child that writes files its parent made: from now on this process
// neither puts them in place nor removes them, at exit, on a signal or when
// told to; replace_file_rename and replace_file_commit only close.
void replace_file_hand_over();

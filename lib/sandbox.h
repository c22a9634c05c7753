// Confinement for running templates of unknown origin: opening a file only
// beneath a given directory.  The wall that the kernel puts around the
// process is kernel_wall.h.
#pragma once

#include <string>
#include <vector>

// Opens `name`, relative to the directory open on `dirfd`, for reading with
// close-on-exec, following symbolic links only while every step stays
// beneath that directory.  An absolute name, or a resolution that leaves the
// directory, fails with EXDEV; other failures keep the system's errno.  Uses
// the kernel's own beneath-resolution where it has one, so that no component
// swapped for a link while the name is resolved can lead outside.  Like
// open_file_only, it opens only a regular file or a directory, and never
// waits.
int open_beneath(int dirfd, const char *name);

// Opens `name` for reading with close-on-exec, only when it is a regular
// file or a directory: anything else (a FIFO, a device, a socket) fails
// with EPERM, unopened where the system can look at a file without opening
// it.  The open itself never waits (a FIFO with no writer); the descriptor
// returned blocks as usual.
int open_file_only(const char *name);
// The same for `name` relative to the directory open on `dirfd` (links and
// ".." followed as by openat).
int open_file_only_at(int dirfd, const char *name);

// The same resolution done step by step in the program, with one openat per
// component and never following a link that the program has not read and
// checked itself: the fallback of open_beneath, exposed for its tests.
int open_beneath_portable(int dirfd, const char *name);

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
// swapped for a link while the name is resolved can lead outside.
int open_beneath(int dirfd, const char *name);

// The same resolution done step by step in the program, with one openat per
// component and never following a link that the program has not read and
// checked itself: the fallback of open_beneath, exposed for its tests.
int open_beneath_portable(int dirfd, const char *name);

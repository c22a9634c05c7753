// Opening streams that never take the place of standard input, output or
// error.
#pragma once

#include <cstdio>

// fopen whose descriptor is never 0, 1 or 2.
FILE *fopen_safer(const char *name, const char *mode);
// Moves a descriptor above 2 (closing the original); -1 on failure.
int fd_safer(int fd);

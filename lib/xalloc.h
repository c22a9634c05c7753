// Allocation that never returns null: running out of memory ends the run
// with "memory exhausted".
#pragma once

#include <cstddef>
#include <cstdlib>

#include "error.h"  // xalloc_die, xalloc_set_die_text

void *xmalloc(size_t n);
void *xcalloc(size_t n, size_t size);
void *xrealloc(void *p, size_t n);
char *xstrdup(const char *s);
char *xmemdup0(const void *p, size_t n);

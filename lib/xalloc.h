// Allocation that never returns null: running out of memory ends the run
// with "memory exhausted".
#pragma once

#include <cstddef>
#include <cstdlib>

// Prints "PROGRAM: memory exhausted" without allocating and exits with
// exit_failure. Also installed as the handler of failing operator new.
[[noreturn]] void xalloc_die();
// Replaces "memory exhausted" in that message (the text is kept, not
// copied): a run under a memory limit names the limit.
void xalloc_set_die_text(const char *text);
void *xmalloc(size_t n);
void *xcalloc(size_t n, size_t size);
void *xrealloc(void *p, size_t n);
char *xstrdup(const char *s);
char *xmemdup0(const void *p, size_t n);

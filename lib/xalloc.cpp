// Checked allocation.
#include "xalloc.h"

#include <cstring>

// Wraps malloc, calloc and realloc so that a null result ends in xalloc_die; zero sizes are raised
// to 1, because those calls may return null for an empty request.
void *xmalloc(size_t n) {
  void *p = malloc(n ? n : 1);
  if (!p) xalloc_die();
  return p;
}

void *xcalloc(size_t n, size_t size) {
  void *p = calloc(n ? n : 1, size ? size : 1);
  if (!p) xalloc_die();
  return p;
}

void *xrealloc(void *p, size_t n) {
  p = realloc(p, n ? n : 1);
  if (!p) xalloc_die();
  return p;
}

char *xstrdup(const char *s) {
  return xmemdup0(s, strlen(s));
}

char *xmemdup0(const void *p, size_t n) {
  char *r = static_cast<char *>(xmalloc(n + 1));
  if (n) memcpy(r, p, n);
  r[n] = '\0';
  return r;
}

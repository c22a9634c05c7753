// Checked allocation.
#include "xalloc.h"

#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "error.h"

namespace {

bool dying = false;
const char *die_text = "memory exhausted";

}  // namespace

// Memory is gone, so nothing here may allocate: the message is written with
// one writev from the program name and a constant text. The at-exit
// handlers then remove the temporary files; should one of them run out of
// memory again, the run ends at once.
void xalloc_die() {
  if (dying) _exit(exit_failure);
  dying = true;
  sync_stdout_buffer();
  if (fcntl(STDOUT_FILENO, F_GETFD) >= 0) fflush(stdout);
  static char colon[] = ": ";
  static char newline[] = "\n";
  struct iovec parts[4];
  parts[0].iov_base = const_cast<char *>(program_name);
  parts[0].iov_len = strlen(program_name);
  parts[1].iov_base = colon;
  parts[1].iov_len = 2;
  parts[2].iov_base = const_cast<char *>(die_text);
  parts[2].iov_len = strlen(die_text);
  parts[3].iov_base = newline;
  parts[3].iov_len = 1;
  ssize_t r = writev(STDERR_FILENO, parts, 4);
  (void)r;
  exit(exit_failure);
}

void xalloc_set_die_text(const char *text) {
  die_text = text;
}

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

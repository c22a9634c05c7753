// Opening streams away from the standard descriptors.
#include "fopen_safer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Both routines use F_DUPFD with a minimum of 3, then close the low original, keeping the errno of
// a failure across the clean-up.
int fd_safer(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int f = fcntl(fd, F_DUPFD, 3);
  int e = errno;
  close(fd);
  errno = e;
  return f;
}

FILE *fopen_safer(const char *name, const char *mode) {
  FILE *fp = fopen(name, mode);
  if (!fp) return nullptr;
  int fd = fileno(fp);
  if (fd < 0 || fd > 2) return fp;
  int f = fcntl(fd, F_DUPFD, 3);
  if (f < 0) {
    int e = errno;
    fclose(fp);
    errno = e;
    return nullptr;
  }
  // The duplicate keeps the file open, and fdopen does not truncate it again.
  fclose(fp);
  FILE *r = fdopen(f, mode);
  if (!r) {
    int e = errno;
    close(f);
    errno = e;
  }
  return r;
}

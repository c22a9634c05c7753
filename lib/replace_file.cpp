// Replacing a file atomically. The name of the temporary file is published
// before the file is made, with the fatal signals blocked, so that the
// clean-up that runs on a fatal signal or at exit finds every file made.
#include "replace_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "fatal_signal.h"
#include "fopen_safer.h"
#include "xalloc.h"

namespace {

// The temporary file being written, or null.
std::atomic<char *> pending{nullptr};
bool cleanup_installed = false;
bool in_place = false;

// Also a fatal-signal action: only unlink.
void remove_pending() {
  char *name = pending.exchange(nullptr);
  if (name) unlink(name);
}

void drop_pending() {
  char *name = pending.exchange(nullptr);
  if (name) {
    int e = errno;
    unlink(name);
    free(name);
    errno = e;
  }
}

mode_t creation_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

FILE *replace_file_open(const char *dest) {
  in_place = false;
  struct stat st;
  bool exists = lstat(dest, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    in_place = true;
    return fopen_safer(dest, "w");
  }
  if (!cleanup_installed) {
    atexit(remove_pending);
    at_fatal_signal(remove_pending);
    cleanup_installed = true;
  }

  size_t n = strlen(dest);
  char *name = static_cast<char *>(xmalloc(n + 8));
  memcpy(name, dest, n);
  memcpy(name + n, ".XXXXXX", 8);
  block_fatal_signals();
  pending.store(name);
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0 && fd <= 2) {
    fd = fd_safer(fd);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      unlink(name);
      errno = e;
    }
  }
  if (fd < 0) pending.store(nullptr);
  unblock_fatal_signals();
  if (fd < 0) {
    int e = errno;
    free(name);
    // A directory that takes no new file may still let the file itself be
    // rewritten.
    if (e == EACCES || e == EPERM) {
      in_place = true;
      return fopen_safer(dest, "w");
    }
    errno = e;
    return nullptr;
  }
  // The file gets the mode the old one had, or the one a new file gets.
  fchmod(fd, exists ? st.st_mode & 07777 : creation_mode());
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    int e = errno;
    close(fd);
    drop_pending();
    errno = e;
  }
  return fp;
}

int replace_file_commit(FILE *stream, const char *dest) {
  if (in_place) return close_stream(stream);
  if (close_stream(stream) != 0) {
    drop_pending();
    return EOF;
  }
  char *name = pending.load();
  if (rename(name, dest) != 0) {
    drop_pending();
    return EOF;
  }
  pending.store(nullptr);
  free(name);
  return 0;
}

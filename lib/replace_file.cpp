// Replacing files atomically. The name of a temporary file is published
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

// One replacement under way. `dest` is null in a free slot; `temp` is the
// temporary file, null for a destination opened in place. The clean-up
// reads only `temp`.
struct replacement {
  const char *dest;
  std::atomic<char *> temp;
};

constexpr int max_replacements = 4;
replacement slots[max_replacements];
bool cleanup_installed = false;

// At exit and as a fatal-signal action: only unlink.
void remove_all() {
  for (replacement &r : slots) {
    char *name = r.temp.exchange(nullptr);
    if (name) unlink(name);
  }
}

replacement *find(const char *dest) {
  for (replacement &r : slots)
    if (r.dest && strcmp(r.dest, dest) == 0) return &r;
  return nullptr;
}

// Removes the temporary file of `r` and frees the slot; preserves errno.
void drop(replacement *r) {
  int e = errno;
  char *name = r->temp.exchange(nullptr);
  if (name) {
    unlink(name);
    free(name);
  }
  r->dest = nullptr;
  errno = e;
}

mode_t creation_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Moves `fd` above 2 and marks it close-on-exec; -1 on failure, with the
// descriptor closed.
int safe_descriptor(int fd) {
  if (fd >= 0 && fd <= 2) {
    fd = fd_safer(fd);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

int open_in_place(replacement *r, const char *dest) {
  int fd = safe_descriptor(open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd < 0)
    drop(r);
  else
    r->dest = dest;
  return fd;
}

}  // namespace

int replace_file_create(const char *dest) {
  if (find(dest)) {
    errno = EEXIST;
    return -1;
  }
  replacement *r = nullptr;
  for (replacement &s : slots)
    if (!r && !s.dest) r = &s;
  if (!r) {
    errno = EMFILE;
    return -1;
  }
  struct stat st;
  bool exists = lstat(dest, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return open_in_place(r, dest);
  if (!cleanup_installed) {
    atexit(remove_all);
    at_fatal_signal(remove_all);
    cleanup_installed = true;
  }

  size_t n = strlen(dest);
  char *name = static_cast<char *>(xmalloc(n + 8));
  memcpy(name, dest, n);
  memcpy(name + n, ".XXXXXX", 8);
  block_fatal_signals();
  r->temp.store(name);
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0 && fd <= 2) {
    fd = safe_descriptor(fd);
    if (fd < 0) {
      int e = errno;
      unlink(name);
      errno = e;
    }
  }
  if (fd < 0) r->temp.store(nullptr);
  unblock_fatal_signals();
  if (fd < 0) {
    int e = errno;
    free(name);
    // A directory that takes no new file may still let the file itself be
    // rewritten.
    if (e == EACCES || e == EPERM) return open_in_place(r, dest);
    errno = e;
    return -1;
  }
  r->dest = dest;
  // The file gets the mode the old one had, or the one a new file gets.
  fchmod(fd, exists ? st.st_mode & 07777 : creation_mode());
  return fd;
}

int replace_file_rename(const char *dest) {
  replacement *r = find(dest);
  if (!r) return 0;
  char *name = r->temp.load();
  if (name && rename(name, dest) != 0) {
    drop(r);
    return -1;
  }
  r->temp.store(nullptr);
  free(name);
  r->dest = nullptr;
  return 0;
}

void replace_file_abandon(const char *dest) {
  replacement *r = find(dest);
  if (r) drop(r);
}

FILE *replace_file_open(const char *dest) {
  int fd = replace_file_create(dest);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    int e = errno;
    close(fd);
    replace_file_abandon(dest);
    errno = e;
  }
  return fp;
}

int replace_file_commit(FILE *stream, const char *dest) {
  if (close_stream(stream) != 0) {
    replace_file_abandon(dest);
    return EOF;
  }
  return replace_file_rename(dest) == 0 ? 0 : EOF;
}

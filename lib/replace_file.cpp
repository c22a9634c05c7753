// Replacing files atomically. A name that the clean-up must remove (a
// temporary file, or the name an unnamed file is linked to on its way into
// place) is published before it exists, with the fatal signals blocked, so
// that the clean-up that runs on a fatal signal or at exit finds it.
#include "replace_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "fatal_signal.h"
#include "fopen_safer.h"
#include "platform.h"
#include "xalloc.h"

namespace {

// One replacement under way. `dest` is null in a free slot. `fd` is the
// new file, or the destination itself when `in_place`; -1 when it could
// not be made, `error` saying why. The clean-up reads only `temp`.
struct replacement {
  const char *dest;
  int fd;
  int error;
  bool in_place;
  bool unnamed;
  bool started;  // handed to a writer by replace_file_start
  // What a new file was given when it was made, given again before it is
  // put in place: the process that wrote it may have changed it.
  mode_t mode;
  long uid, gid;
  std::atomic<char *> temp;
};

constexpr int max_replacements = 4;
replacement slots[max_replacements];
bool cleanup_installed = false;
bool handed_over = false;

// At exit and as a fatal-signal action: only unlink.
void remove_all() {
  for (replacement &r : slots) {
    char *name = r.temp.exchange(nullptr);
    if (name) unlink(name);
  }
}

void install_cleanup() {
  if (cleanup_installed) return;
  atexit(remove_all);
  at_fatal_signal(remove_all);
  cleanup_installed = true;
}

replacement *find(const char *dest) {
  for (replacement &r : slots)
    if (r.dest && strcmp(r.dest, dest) == 0) return &r;
  return nullptr;
}

// Closes the file of `r`, removes its temporary name (unless another
// process owns it) and frees the slot; preserves errno.
void drop(replacement *r) {
  int e = errno;
  char *name = r->temp.exchange(nullptr);
  if (name) {
    if (!handed_over) unlink(name);
    free(name);
  }
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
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

std::string directory_of(const char *name) {
  const char *slash = strrchr(name, '/');
  if (!slash) return ".";
  if (slash == name) return "/";
  return std::string(name, static_cast<size_t>(slash - name));
}

// `dest` followed by ".XXXXXX", in an allocated string.
char *temp_template(const char *dest) {
  size_t n = strlen(dest);
  char *name = static_cast<char *>(xmalloc(n + 8));
  memcpy(name, dest, n);
  memcpy(name + n, ".XXXXXX", 8);
  return name;
}

// Replaces the six X at the end of `name` by letters and digits that differ
// from call to call.
void fill_template(char *name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t state;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  state += static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
           0x9E3779B97F4A7C15ULL;
  uint64_t x = state;
  char *p = name + strlen(name) - 6;
  for (int i = 0; i < 6; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = letters[x % 62];
  }
}

// A temporary name beside `dest` under which the new file is made; the
// descriptor, or -1 with errno set. The name is in `r->temp` while the
// file exists.
int make_named(replacement *r, const char *dest) {
  install_cleanup();
  char *name = temp_template(dest);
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
    errno = e;
  }
  return fd;
}

int open_in_place(const char *dest) {
  return safe_descriptor(open(dest, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
}

// Links the unnamed file of `r` to a fresh name beside its destination
// and renames that over the destination.
int put_unnamed_in_place(replacement *r) {
  install_cleanup();
  char *name = temp_template(r->dest);
  int result = -1;
  for (int tries = 0; tries < 100; tries++) {
    fill_template(name);
    block_fatal_signals();
    r->temp.store(name);
    result = link_unnamed_file(r->fd, name);
    if (result != 0) r->temp.store(nullptr);
    unblock_fatal_signals();
    if (result == 0 || errno != EEXIST) break;
  }
  if (result != 0) {
    int e = errno;
    free(name);
    errno = e;
    return -1;
  }
  return rename(name, r->dest);
}

// Gives the new file of `r` back the owner and mode it was made with,
// which also clears set-user-ID and set-group-ID bits that were not
// there, and drops file capabilities: a writer that was taken over can
// leave no more in the file than its text.
void settle_metadata(replacement *r) {
  restore_file_owner(r->fd, r->uid, r->gid);
  fchmod(r->fd, r->mode);
}

}  // namespace

int replace_file_create(const char *dest, int flags) {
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
  r->in_place = false;
  r->unnamed = false;
  r->started = false;
  struct stat st;
  bool exists = lstat(dest, &st) == 0;
  int fd;
  if (exists && !S_ISREG(st.st_mode)) {
    r->in_place = true;
    fd = open_in_place(dest);
  } else {
    fd = safe_descriptor(open_linkable_unnamed_file(directory_of(dest).c_str(), 0600));
    r->unnamed = fd >= 0;
    if (fd < 0 && errno == EOPNOTSUPP) fd = make_named(r, dest);
    // A directory that takes no new file may still let the file itself be
    // rewritten, where the caller accepts that.
    if (fd < 0 && (errno == EACCES || errno == EPERM) && (flags & replace_may_write_in_place)) {
      r->in_place = true;
      fd = open_in_place(dest);
    }
    // The file gets the mode the old one had, or the one a new file gets.
    if (fd >= 0 && !r->in_place) {
      r->mode = exists ? st.st_mode & 07777 : creation_mode();
      fchmod(fd, r->mode);
      struct stat made;
      fstat(fd, &made);
      r->uid = made.st_uid;
      r->gid = made.st_gid;
    }
  }
  r->dest = dest;
  r->fd = fd;
  r->error = fd < 0 ? errno : 0;
  return fd;
}

int replace_file_start(const char *dest, int flags) {
  replacement *r = find(dest);
  if (!r) {
    replace_file_create(dest, flags);
    r = find(dest);
    if (!r) return -1;
  }
  if (r->fd < 0) {
    int e = r->error;
    drop(r);
    errno = e;
    return -1;
  }
  // One writer per replacement: a second one for the same destination is
  // another file of the command line under the same name.
  if (r->started) {
    errno = EEXIST;
    return -1;
  }
  r->started = true;
  struct stat st;
  if (r->in_place && fstat(r->fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(r->fd, 0) != 0) {
    int e = errno;
    drop(r);
    errno = e;
    return -1;
  }
  return r->fd;
}

bool replace_file_in_place(const char *dest) {
  replacement *r = find(dest);
  return r && r->in_place;
}

int replace_file_rename(const char *dest) {
  replacement *r = find(dest);
  if (!r) return 0;
  int result = 0;
  if (!handed_over && !r->in_place && r->fd >= 0) {
    settle_metadata(r);
    char *name = r->temp.load();
    if (r->unnamed)
      result = put_unnamed_in_place(r);
    else if (name)
      result = rename(name, dest);
  }
  if (result != 0) {
    drop(r);
    return -1;
  }
  // In place: the name is the destination's now.
  free(r->temp.exchange(nullptr));
  int e = errno;
  close(r->fd);
  errno = e;
  r->fd = -1;
  r->dest = nullptr;
  return 0;
}

void replace_file_abandon(const char *dest) {
  replacement *r = find(dest);
  if (r) drop(r);
}

FILE *replace_file_open(const char *dest, int flags) {
  int fd = replace_file_start(dest, flags);
  if (fd < 0) return nullptr;
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  FILE *fp = own >= 0 ? fdopen(own, "w") : nullptr;
  if (!fp) {
    int e = errno;
    if (own >= 0) close(own);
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

void replace_file_hand_over() {
  handed_over = true;
  for (replacement &r : slots) free(r.temp.exchange(nullptr));
}

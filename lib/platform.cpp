// The system-specific side of the program: each function uses the
// interface the build found on the system (the QX_HAVE_* definitions set
// by the build's probes) and falls back to POSIX otherwise.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#define QX_HAVE_FREMOVEXATTR 1
#endif
#endif

extern char **environ;

#if QX_HAVE_STDIO_EXT
#include <stdio_ext.h>
#endif
#if QX_HAVE_MALLOPT
#include <malloc.h>
#endif
#if QX_HAVE_CLOSE_RANGE
#include <sys/syscall.h>
#endif
#include <dirent.h>
#include <sys/time.h>
#include <vector>
#if QX_HAVE_TIMER_CREATE
#include <csignal>
#include <ctime>
#endif

#ifndef QX_SHELL
#define QX_SHELL "/bin/sh"
#endif

void platform_start(int *, char ***) {}

bool is_absolute_file_name(const char *name) {
  return name[0] == '/';
}

char path_list_separator() {
  return ':';
}

size_t drive_prefix_length(const char *) {
  return 0;
}

const char *system_temp_dir() {
  return nullptr;
}

bool stream_writing(FILE *stream) {
#if QX_HAVE_STDIO_EXT
  return __fwriting(stream) != 0;
#else
  (void)stream;
  return false;
#endif
}

bool stream_line_buffered(FILE *stream) {
#if QX_HAVE_STDIO_EXT
  return __flbf(stream) != 0;
#else
  (void)stream;
  return true;
#endif
}

size_t stream_buffer_size(FILE *stream) {
#if QX_HAVE_STDIO_EXT
  return __fbufsize(stream);
#else
  (void)stream;
  return 0;
#endif
}

size_t stream_pending(FILE *stream) {
#if QX_HAVE_STDIO_EXT
  return __fpending(stream);
#else
  (void)stream;
  return 0;
#endif
}

bool stream_has_pending(FILE *stream, int *flush_errno) {
  *flush_errno = 0;
#if QX_HAVE_STDIO_EXT
  return __fpending(stream) != 0;
#else
  if (fflush(stream) == 0) return false;
  *flush_errno = errno;
  return true;
#endif
}

void stream_discard(FILE *stream) {
#if QX_HAVE_STDIO_EXT
  __fpurge(stream);
#elif QX_HAVE_FPURGE
  fpurge(stream);
#else
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  int fd = fileno(stream);
  if (fd >= 0 && fd != null_fd) dup2(null_fd, fd);
  if (fd != null_fd) close(null_fd);
#endif
}

size_t stream_read(void *data, size_t size, size_t count, FILE *stream) {
#if QX_HAVE_UNLOCKED_STDIO
  return fread_unlocked(data, size, count, stream);
#else
  return fread(data, size, count, stream);
#endif
}

size_t stream_write(const void *data, size_t size, size_t count, FILE *stream) {
#if QX_HAVE_UNLOCKED_STDIO
  return fwrite_unlocked(data, size, count, stream);
#else
  return fwrite(data, size, count, stream);
#endif
}

int stream_flush(FILE *stream) {
#if QX_HAVE_UNLOCKED_STDIO
  return fflush_unlocked(stream);
#else
  return fflush(stream);
#endif
}

size_t stream_write_past_buffer(const void *data, size_t n, FILE *stream) {
  int fd = fileno(stream);
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t k = write(fd, p + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    done += static_cast<size_t>(k);
  }
  return done;
}

size_t stream_write_two_past_buffer(const void *data1, size_t n1, const void *data2, size_t n2,
                                    FILE *stream) {
  int fd = fileno(stream);
  size_t done = 0;
  while (done < n1) {
    struct iovec v[2];
    v[0].iov_base = const_cast<char *>(static_cast<const char *>(data1) + done);
    v[0].iov_len = n1 - done;
    v[1].iov_base = const_cast<void *>(data2);
    v[1].iov_len = n2;
    ssize_t k = writev(fd, v, 2);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return done;
    done += static_cast<size_t>(k);
  }
  return n1 +
         stream_write_past_buffer(static_cast<const char *>(data2) + (done - n1), n2 - (done - n1),
                                  stream) +
         (done - n1);
}

const void *find_last_byte(const void *s, int c, size_t n) {
#if QX_HAVE_MEMRCHR
  return memrchr(s, c, n);
#else
  const unsigned char *p = static_cast<const unsigned char *>(s) + n;
  while (n-- > 0)
    if (*--p == static_cast<unsigned char>(c)) return p;
  return nullptr;
#endif
}

int pipe_cloexec(int fd[2]) {
#if QX_HAVE_PIPE2
  return pipe2(fd, O_CLOEXEC);
#else
  if (pipe(fd) != 0) return -1;
  if (fcntl(fd[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd[1], F_SETFD, FD_CLOEXEC) != 0) {
    int saved_errno = errno;
    close(fd[0]);
    close(fd[1]);
    errno = saved_errno;
    return -1;
  }
  return 0;
#endif
}

int start_wall_clock_timers(unsigned seconds, unsigned backstop) {
  struct itimerval alarm_at;
  memset(&alarm_at, 0, sizeof alarm_at);
  alarm_at.it_value.tv_sec = static_cast<time_t>(seconds);
  if (setitimer(ITIMER_REAL, &alarm_at, nullptr) != 0) return -1;
#if QX_HAVE_TIMER_CREATE
  struct sigevent event;
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGKILL;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return 0;
  struct itimerspec kill_at;
  memset(&kill_at, 0, sizeof kill_at);
  kill_at.it_value.tv_sec = static_cast<time_t>(seconds) + static_cast<time_t>(backstop);
  timer_settime(timer, 0, &kill_at, nullptr);
#else
  (void)backstop;
#endif
  return 0;
}

void close_inherited_descriptors() {
#if QX_HAVE_CLOSE_RANGE
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
#if QX_HAVE_CLOSEFROM && !defined(__linux__)
  closefrom(3);
  return;
#endif
  // The numbers are gathered before any is closed, so that the listing's
  // own descriptor goes last.
#ifdef __linux__
  DIR *listing = opendir("/proc/self/fd");
#else
  DIR *listing = opendir("/dev/fd");
#endif
  if (listing) {
    std::vector<int> open_fds;
    bool saw_itself = false;
    int self = dirfd(listing);
    while (const dirent *e = readdir(listing)) {
      char *end;
      long fd = strtol(e->d_name, &end, 10);
      if (*end != '\0' || end == e->d_name) continue;
      if (fd == self)
        saw_itself = true;
      else if (fd > 2)
        open_fds.push_back(static_cast<int>(fd));
    }
    closedir(listing);
    // /dev/fd of some systems lists only the standard descriptors: the
    // listing is trusted when it showed its own descriptor.
    if (saw_itself) {
      for (int fd : open_fds) close(fd);
      return;
    }
  }
  struct rlimit rl;
  long limit = sysconf(_SC_OPEN_MAX);
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY &&
      static_cast<long>(rl.rlim_max) > limit)
    limit = static_cast<long>(rl.rlim_max);
  if (limit < 0 || limit > (1L << 20)) limit = 1L << 20;
  for (long fd = 3; fd < limit; fd++) close(static_cast<int>(fd));
}

void tune_allocator() {
#if QX_HAVE_MALLOPT
  // The heap grows in steps of 1 MiB rather than 128 KiB, one system call
  // each, and blocks up to 32 MiB (such as the symbol index as it doubles)
  // come from the heap, where a block let go is used again, rather than
  // from mappings of fresh pages of their own.
  mallopt(M_TOP_PAD, 1 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

uint64_t monotonic_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

const char *shell_path() {
  return QX_SHELL;
}

bool main_stack_bounds(uintptr_t *low, size_t *size) {
  uintptr_t top = 0;
  size_t n = 0;
#if QX_HAVE_PTHREAD_GET_STACKADDR_NP
  // The address is the top of the stack, which grows down.
  top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
  n = pthread_get_stacksize_np(pthread_self());
#endif
  struct rlimit rl;
  bool limited = getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
  if (top == 0 && limited) {
    // The strings of the environment lie at the top of the main stack,
    // which may grow to the limit below them.  (musl's pthread_getattr_np
    // finds the main stack by probing it page by page, which takes
    // minutes under an emulator.)
    volatile char here = 0;
    top = reinterpret_cast<uintptr_t>(&here);
    for (char **e = environ; e && *e; e++) {
      uintptr_t end = reinterpret_cast<uintptr_t>(*e + strlen(*e) + 1);
      if (end > top) top = end;
    }
  }
#if QX_HAVE_PTHREAD_GETATTR_NP
  if (top == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *addr;
      if (pthread_attr_getstack(&attr, &addr, &n) == 0) top = reinterpret_cast<uintptr_t>(addr) + n;
      pthread_attr_destroy(&attr);
    }
  }
#endif
  if (limited && rl.rlim_cur < static_cast<rlim_t>(top) && static_cast<size_t>(rl.rlim_cur) > n)
    n = static_cast<size_t>(rl.rlim_cur);
  if (top == 0 || n == 0 || n > top) return false;
  *low = top - n;
  *size = n;
  return true;
}

int open_unnamed_file(int dir_fd) {
#if QX_HAVE_O_TMPFILE
  int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Not every file system can make a file without a name.
  if (fd < 0 && (errno == EISDIR || errno == EINVAL || errno == ENOENT)) errno = EOPNOTSUPP;
  return fd;
#else
  (void)dir_fd;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

void release_file_space(int fd, uint64_t offset, uint64_t length) {
#if QX_HAVE_PUNCH_HOLE
  fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
            static_cast<off_t>(length));
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

int open_linkable_unnamed_file(const char *dir, int mode) {
#if QX_HAVE_O_TMPFILE && defined(__linux__)
  int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EISDIR || errno == EINVAL || errno == ENOENT || errno == ENOTDIR)
      errno = EOPNOTSUPP;
    return -1;
  }
  // The name is given later through the process's own view of its
  // descriptors; without /proc it cannot be, and the caller makes a named
  // file instead.
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  struct stat by_path, by_fd;
  if (stat(path, &by_path) != 0 || fstat(fd, &by_fd) != 0 || by_path.st_dev != by_fd.st_dev ||
      by_path.st_ino != by_fd.st_ino) {
    close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
#else
  (void)dir;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int link_unnamed_file(int fd, const char *name) {
#if QX_HAVE_O_TMPFILE && defined(__linux__)
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
#else
  (void)fd;
  (void)name;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

void end_with_parent(long parent) {
#if defined(__linux__) && defined(PR_SET_PDEATHSIG)
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (static_cast<long>(getppid()) != parent) _exit(1);
#else
  (void)parent;
#endif
}

void restore_file_owner(int fd, long uid, long gid) {
  struct stat st;
  if (fstat(fd, &st) == 0 &&
      (static_cast<long>(st.st_uid) != uid || static_cast<long>(st.st_gid) != gid)) {
    // Should that fail, the caller's mode still clears the set-ID bits.
    int ignored = fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    (void)ignored;
  }
#if QX_HAVE_FREMOVEXATTR
  fremovexattr(fd, "security.capability");
#endif
}

// The POSIX face of Windows: the part of POSIX that qx uses and that the
// Windows C library (mingw-w64 over msvcrt) lacks or gives other meanings,
// carried by the program itself.  The Windows build puts this header in
// front of every unit (compiler option -include), and the empty headers of
// lib/platform_windows/ stand for <spawn.h>, <sys/uio.h>, <sys/wait.h> and
// <sys/resource.h>, so that the units written for POSIX build unchanged.
//
// What it does, in short:
// - File names are UTF-8 inside qx; every call that takes a name turns it
//   into UTF-16 and uses the wide interface of the system.  Files are
//   opened with sharing for reading, writing and deleting, so that a file
//   open here can still be renamed or removed, as on POSIX.  Every stream
//   and descriptor is binary: no CR/LF translation anywhere.
// - rename replaces an existing file (MoveFileExW with REPLACE_EXISTING and
//   WRITE_THROUGH); mkstemp and mkdtemp create exclusively.
// - Directories can be opened as descriptors (a handle opened with backup
//   semantics), and the *at functions resolve names against them.
// - Signals: a table of actions and a process mask.  Ctrl-C and Ctrl-Break
//   arrive as SIGINT, closing the console as SIGHUP, log-off and shut-down
//   as SIGTERM; faults arrive through the C library as SIGSEGV, SIGILL and
//   SIGFPE.  raise of a signal whose action is the default ends the
//   process (status 0xC000013A, as Windows gives a program ended by Ctrl-C,
//   for the console's signals; 3, as the C library's abort, otherwise).
// - Processes: posix_spawn starts the program with CreateProcessW, giving
//   the child only its three standard handles; waitpid waits for it; the
//   status is the child's exit code (WEXITSTATUS gives all of it, no
//   signal is ever reported).  kill ends the child with TerminateProcess.
// - Resource limits: RLIMIT_AS through a Job Object's memory limit (an
//   allocation beyond it fails), RLIMIT_CPU through a thread that watches
//   the process's processor time and delivers SIGXCPU.
#pragma once

// The C library's own printf family (C99 conversions and flags, the same
// rounding and exponents as elsewhere) and 64-bit file offsets.
#ifndef __USE_MINGW_ANSI_STDIO
#define __USE_MINGW_ANSI_STDIO 1
#endif
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// ---------------------------------------------------------------- files

// Flags of open beyond those of the C library.  O_CLOEXEC is the C
// library's "not inherited"; children get only their standard handles in
// any case.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#define O_DIRECTORY 0x01000000
#define O_NOFOLLOW 0x02000000
#define O_NONBLOCK 0x04000000
#define O_NOCTTY 0

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_DUPFD_CLOEXEC 1030
#define FD_CLOEXEC 1

#define AT_FDCWD -100
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200

#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&0xF000) == S_IFLNK)
#endif

// The status of a file; st_dev and st_ino (the volume's serial number and
// the file's index) together name one file.
struct qx_w_stat {
  uint64_t st_dev;
  uint64_t st_ino;
  unsigned st_mode;
  unsigned st_nlink;
  unsigned st_uid;
  unsigned st_gid;
  int64_t st_size;
  int64_t st_mtime;
};

int qx_w_open(const char *name, int flags, ...);
FILE *qx_w_fopen(const char *name, const char *mode);
FILE *qx_w_fdopen(int fd, const char *mode);
int qx_w_fstat(int fd, struct qx_w_stat *st);
int qx_w_stat(const char *name, struct qx_w_stat *st);
int qx_w_lstat(const char *name, struct qx_w_stat *st);
int qx_w_rename(const char *from, const char *to);
int qx_w_unlink(const char *name);
int qx_w_rmdir(const char *name);
int qx_w_mkdir(const char *name, int mode);
int qx_w_access(const char *name, int mode);
char *qx_w_getenv(const char *name);
int qx_w_fcntl(int fd, int cmd, ...);
int qx_w_mkstemp(char *templ);
int qx_w_fchmod(int fd, int mode);
// A console is a terminal; other character devices (NUL) are not.
int qx_w_isatty(int fd);

int openat(int dirfd, const char *name, int flags, ...);
int unlinkat(int dirfd, const char *name, int flags);
int renameat(int from_dirfd, const char *from, int to_dirfd, const char *to);
int fstatat(int dirfd, const char *name, struct qx_w_stat *st, int flags);
ssize_t readlinkat(int dirfd, const char *name, char *buf, size_t size);
int mkostemp(char *templ, int flags);
char *mkdtemp(char *templ);
ssize_t pread(int fd, void *buf, size_t count, int64_t offset);
ssize_t pwrite(int fd, const void *buf, size_t count, int64_t offset);

#undef stat
#undef fstat
#undef lstat
#define open qx_w_open
#define fopen qx_w_fopen
#define fdopen qx_w_fdopen
#define stat qx_w_stat
#define fstat qx_w_fstat
#define lstat qx_w_lstat
#define rename qx_w_rename
#define unlink qx_w_unlink
#define rmdir qx_w_rmdir
#define mkdir qx_w_mkdir
#define access qx_w_access
#define getenv qx_w_getenv
#define fcntl qx_w_fcntl
#define mkstemp qx_w_mkstemp
#define fchmod qx_w_fchmod
#define isatty qx_w_isatty

struct iovec {
  void *iov_base;
  size_t iov_len;
};
ssize_t writev(int fd, const struct iovec *parts, int count);

// Files have no owner here: every file is this user's.
inline unsigned geteuid() {
  return 0;
}
inline unsigned getuid() {
  return 0;
}

pid_t qx_w_getpid();
#define getpid qx_w_getpid

#define _SC_PAGESIZE 30
long sysconf(int name);

#include <ctime>
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
typedef int clockid_t;
int clock_gettime(clockid_t clock, struct timespec *ts);

// The program has one thread that uses streams.
#define getc_unlocked(f) getc(f)
#define putc_unlocked(c, f) putc(c, f)

void *memmem(const void *haystack, size_t n, const void *needle, size_t m);
int vasprintf(char **result, const char *format, va_list ap);
int asprintf(char **result, const char *format, ...);

// ---------------------------------------------------------------- signals

#define SIGHUP 1
#define SIGQUIT 3
#define SIGTRAP 5
#define SIGBUS 7
#define SIGKILL 9
#define SIGUSR1 10
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGCHLD 17
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGSYS 31

typedef uint64_t sigset_t;

struct siginfo_t {
  int si_signo;
  int si_code;
  void *si_addr;
};

struct sigaction {
  void (*sa_handler)(int);
  void (*sa_sigaction)(int, siginfo_t *, void *);
  sigset_t sa_mask;
  int sa_flags;
};

#define SA_NOCLDSTOP 0x1
#define SA_NOCLDWAIT 0x2
#define SA_SIGINFO 0x4
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000

#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

int sigaction(int sig, const struct sigaction *act, struct sigaction *old);
int sigprocmask(int how, const sigset_t *set, sigset_t *old);
int sigemptyset(sigset_t *set);
int sigfillset(sigset_t *set);
int sigaddset(sigset_t *set, int sig);
int sigdelset(sigset_t *set, int sig);
int sigismember(const sigset_t *set, int sig);
char *strsignal(int sig);

typedef void (*qx_w_handler)(int);
qx_w_handler qx_w_signal(int sig, qx_w_handler handler);
int qx_w_raise(int sig);
int kill(pid_t pid, int sig);
#define signal qx_w_signal
#define raise qx_w_raise

// ---------------------------------------------------------------- processes

struct qx_w_spawn_action {
  int kind;  // 0 dup2, 1 close, 2 open
  int fd;
  int source;
  int flags;
  char *path;
};
struct posix_spawn_file_actions_t {
  qx_w_spawn_action *actions;
  int count;
};
struct posix_spawnattr_t {
  short flags;
  sigset_t mask;
};
#define POSIX_SPAWN_SETSIGMASK 0x08

int posix_spawn_file_actions_init(posix_spawn_file_actions_t *fa);
int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *fa);
int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *fa, int fd, int target);
int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t *fa, int fd);
int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *fa, int fd, const char *path,
                                     int flags, int mode);
int posix_spawnattr_init(posix_spawnattr_t *attr);
int posix_spawnattr_destroy(posix_spawnattr_t *attr);
int posix_spawnattr_setsigmask(posix_spawnattr_t *attr, const sigset_t *mask);
int posix_spawnattr_setflags(posix_spawnattr_t *attr, short flags);
int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
#define posix_spawnp posix_spawn

#define WNOHANG 1
#define WIFEXITED(s) 1
#define WEXITSTATUS(s) (s)
#define WIFSIGNALED(s) 0
#define WTERMSIG(s) 0
#define WIFSTOPPED(s) 0
pid_t waitpid(pid_t pid, int *status, int options);

// ---------------------------------------------------------------- limits

typedef uint64_t rlim_t;
struct rlimit {
  rlim_t rlim_cur;
  rlim_t rlim_max;
};
#define RLIM_INFINITY (~static_cast<rlim_t>(0))
#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_STACK 3
#define RLIMIT_NOFILE 7
#define RLIMIT_AS 9
int getrlimit(int resource, struct rlimit *rl);
int setrlimit(int resource, const struct rlimit *rl);

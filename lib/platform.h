// What differs between the systems qx runs on, in one place.  Every other
// unit uses the C++ standard library, POSIX and these functions; each one
// below says what it stands for and what it does where the system lacks
// the interface it prefers.  The build probes the system for each of
// those interfaces; a build without the probes gets every fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Called first thing in main: where the system holds the arguments in
// another form (UTF-16 on Windows) they are replaced by their UTF-8 text,
// and the standard streams are put in binary mode; nothing elsewhere.
void platform_start(int *argc, char ***argv);

// File names: whether `name` starts at a root, so that the include path
// is not searched for it (a slash; on Windows also a backslash or a drive
// letter and a colon), and the character between the directories of
// QXPATH (a colon; a semicolon on Windows, where a colon follows a drive
// letter).
bool is_absolute_file_name(const char *name);
char path_list_separator();
// The length of the drive letter and colon that start `name` on Windows
// ("C:"), which make and ninja there read as part of the name; 0 elsewhere.
size_t drive_prefix_length(const char *name);
// The system's own temporary directory, taken after TMPDIR and before
// /var/tmp and /tmp: on Windows the one GetTempPath names (from TMP, TEMP
// or the user's profile); null elsewhere.
const char *system_temp_dir();

// The state of a stream's buffer, as the GNU C library and musl report it
// (__fwriting, __flbf, __fbufsize, __fpending of <stdio_ext.h>).  Where the
// system cannot tell, a stream is never "writing" and has no buffer, so
// that callers leave the buffering to the stream itself.

// Whether the last operation on `stream` was a write (or it only writes).
bool stream_writing(FILE *stream);
// Whether `stream` is line buffered; true where the system cannot tell.
bool stream_line_buffered(FILE *stream);
// The size of the buffer of `stream`; 0 when it has none yet, and where
// the system cannot tell.
size_t stream_buffer_size(FILE *stream);
// The bytes written to `stream` and held in its buffer; only meaningful
// when stream_buffer_size is not 0.
size_t stream_pending(FILE *stream);
// Whether `stream`, about to be closed, holds written bytes that did not
// reach the system.  Where the system cannot tell, the stream is flushed
// and the answer is whether that failed, with the reason in `*flush_errno`
// (left 0 otherwise).
bool stream_has_pending(FILE *stream, int *flush_errno);

// Drops the bytes written to `stream` and not yet handed to the system
// (__fpurge, or fpurge on the BSDs and macOS).  Elsewhere the stream's
// descriptor is pointed at /dev/null, where they go when it is flushed.
void stream_discard(FILE *stream);

// Block reads and writes of a stream without taking its lock (the
// *_unlocked functions of the GNU C library, musl and the BSDs); the
// locking functions elsewhere.  The program has one thread.
size_t stream_read(void *data, size_t size, size_t count, FILE *stream);
size_t stream_write(const void *data, size_t size, size_t count, FILE *stream);
int stream_flush(FILE *stream);
// Writes the `n` bytes at `data` to the descriptor of `stream` past its
// buffer, which the caller has seen empty; returns how many were written,
// fewer when a write failed (errno tells why), and 0 where the stream
// changes what it writes (Windows text mode), so that the caller writes
// the rest through the stream.
size_t stream_write_past_buffer(const void *data, size_t n, FILE *stream);
// The same for two blocks, `n1` bytes at `data1` and then `n2` at `data2`,
// in as few writes as the system allows.
size_t stream_write_two_past_buffer(const void *data1, size_t n1, const void *data2, size_t n2,
                                    FILE *stream);

// The last byte `c` among the `n` bytes at `s`, or null (memrchr of the GNU
// C library, musl and the BSDs; a backward loop elsewhere).
const void *find_last_byte(const void *s, int c, size_t n);

// A pipe whose two descriptors are close-on-exec: pipe2 with O_CLOEXEC,
// elsewhere pipe and then fcntl on each end (the program starts no child
// between the two).  Returns 0, or -1 with errno set.
int pipe_cloexec(int fd[2]);

// A file without a name in the directory open as `dir_fd`, for reading and
// writing and close-on-exec (O_TMPFILE of Linux); -1 with errno set, and
// errno EOPNOTSUPP where the system has no such files, for the caller to
// make a named file and unlink it.
int open_unnamed_file(int dir_fd);

// A new file without a name in the directory `dir`, open for writing and
// close-on-exec, made to be given a name later by link_unnamed_file: the
// text that is to replace a file waits there, so that no ending of the run,
// not even SIGKILL, leaves a half-written file under any name (O_TMPFILE
// of Linux, named through /proc/self/fd).  -1 with errno set; errno
// EOPNOTSUPP where the system or the file system has no such files or
// cannot name them later, for the caller to make a named file instead.
int open_linkable_unnamed_file(const char *dir, int mode);

// Gives the file of open_linkable_unnamed_file open as `fd` the name
// `name`, which must not exist (EEXIST otherwise).  0, or -1 with errno set.
int link_unnamed_file(int fd, const char *name);

// Gives the file open as `fd` back the owner `uid` and group `gid` (as
// fstat told them) where another process changed them, and removes the
// capabilities attached to it (the security.capability attribute of
// Linux), which would give a program run from it privileges. Nothing
// where files have no such owners (Windows).
void restore_file_owner(int fd, long uid, long gid);

// Makes the calling process, a child just forked from the process
// `parent`, end by SIGKILL when its parent ends (PR_SET_PDEATHSIG of
// Linux), and ends it at once should the parent be gone already; nothing
// elsewhere.
void end_with_parent(long parent);

// Gives the space of `length` bytes at `offset` of a file back to the file
// system, the file keeping its size and reading there as zero bytes
// (fallocate's hole punching on Linux); nothing elsewhere, and nothing
// where the file system cannot do it.
void release_file_space(int fd, uint64_t offset, uint64_t length);

// Delivers SIGALRM once `seconds` of wall-clock time have passed
// (setitimer's ITIMER_REAL), and has the process killed `backstop` seconds
// later by a timer that no signal mask or handler can stop: a POSIX timer
// that sends SIGKILL; nothing more where the system has no such timers or
// refuses one.  Returns 0, or -1 with errno set when the first timer cannot
// be set.
int start_wall_clock_timers(unsigned seconds, unsigned backstop);

// Closes every descriptor above 2 that the process holds: close_range on
// Linux, closefrom on the BSDs; elsewhere, and on kernels without
// close_range, each descriptor that the system lists in /proc/self/fd or
// /dev/fd, or failing that every number below the descriptor limit.
void close_inherited_descriptors();

// Tunes the allocator for a run that keeps most of what it allocates to
// its end (mallopt of the GNU C library); nothing elsewhere.
void tune_allocator();

// Nanoseconds of a clock that only goes forward and is not set (POSIX's
// CLOCK_MONOTONIC, read through the vDSO where Linux has one: no system
// call), for measuring how long things take.  Safe in a signal handler.
uint64_t monotonic_ns();

// The processor's time-stamp counter, read in a few cycles without the
// clock's arithmetic, for timing very short intervals: x86-64's counter
// where the processor says it runs at a constant rate whatever the
// processor's state (timestamp_counter_usable); elsewhere 0 and false, and
// callers use monotonic_ns.  Counts become time by comparing them with
// monotonic_ns over an interval.
inline uint64_t timestamp_counter() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  return __builtin_ia32_rdtsc();
#else
  return 0;
#endif
}
inline bool timestamp_counter_usable() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // CPUID leaf 0x80000007: bit 8 of EDX, the invariant counter.
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000u), "c"(0));
  if (a < 0x80000007u) return false;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000007u), "c"(0));
  return (d >> 8) & 1;
#else
  return false;
#endif
}

// The shell run by syscmd and esyscmd: the path the build configured,
// /bin/sh when it configured none.
const char *shell_path();

// The lowest address and the size of the main thread's stack: below the
// top that macOS reports (pthread_get_stackaddr_np), or else the top of the
// environment strings, as far as the stack limit (RLIMIT_STACK) lets it
// grow; without a limit, as the thread attributes tell (pthread_getattr_np).
// False when nothing tells a size.
bool main_stack_bounds(uintptr_t *low, size_t *size);

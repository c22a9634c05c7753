// The plain error routine, the program name it prints, the message of
// exhausted memory (which the allocation routines of xalloc.h call), and
// the checks that standard streams and written streams really reached the
// system.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

extern const char *program_name;
// Status for exits that the support routines make on their own.
extern int exit_failure;

// Prints "PROGRAM: TEXT[: SYSTEM ERROR]\n" on standard error after flushing
// standard output; exits with `status` when it is non-zero.
void error(int status, int errnum, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Prints "PROGRAM:FILE:LINE: TEXT[: SYSTEM ERROR]\n" (without the location
// when `line` is 0) on standard error, after flushing standard output.
void print_message(const char *file, int line, int errnum, const char *text);

// Formats a message into `buf` when it fits, else into a new allocation
// that is stored in *heap for the caller to free (*heap is null otherwise).
// Returns the text, or null with errno set when formatting fails. Short
// messages thus need no memory, which matters when memory is exhausted.
const char *format_message(char *buf, size_t size, char **heap, const char *format, va_list ap);

// Closes a stream; 0 on success, EOF when an earlier write or the close
// failed (a never-open standard stream with nothing pending is fine).
int close_stream(FILE *stream);

// The at-exit checks of standard input and output.
void close_stdout();
// Names the file that standard output was put on (or none, with null), for
// the message of a write error. When `is_new_file`, the file is one made to
// replace another and abandoned on failure: the reason of a failed write
// whose error number the stream lost is then found by writing to it again.
void set_stdout_file(const char *name, bool is_new_file);
void close_stdin();
// Set by the input unit: re-synchronises a seekable standard input with
// what was consumed; false on failure.
extern bool (*close_stdin_sync)();
// Set by the output unit: hands standard output the bytes written to a
// buffer of the output unit's own, before anything else uses the stream.
extern void (*stdout_sync)();
inline void sync_stdout_buffer() {
  if (stdout_sync) stdout_sync();
}

// Set by the driver under an output limit: called with the stream and the
// size of every message and every debug or trace text before it is
// written (by print_message, xprintf and xfprintf here, and by the
// program's other writers of standard error and the debug stream), to
// count it, or to end the run when it goes beyond the limit.  Null
// otherwise, which costs those writers one test.
extern void (*stream_charge)(FILE *stream, size_t bytes);

// Set by the driver under --sandbox: the text written to standard error
// (messages, errprint, the debug stream while it is standard error) shows
// its control bytes escaped, so that no text of the input can steer the
// terminal.  Off otherwise: every byte goes out as it is.
extern bool escape_stderr_controls;

// The bytes to write to standard error for the `*n` bytes at `s`: `s`
// itself, or, under escape_stderr_controls and when they hold a control
// byte, their copy in `*buf` with each control byte shown as a backslash
// and three octal digits (`*n` then updated).  Control bytes: those below
// 32 but tab and newline, 127, and the UTF-8 forms of the C1 controls
// (0xC2 followed by 0x80 to 0x9F), which some terminals obey as well.
const char *stderr_text(const char *s, size_t *n, std::string *buf);

// Prints "PROGRAM: memory exhausted" without allocating and exits with
// exit_failure. Also installed as the handler of failing operator new.
[[noreturn]] void xalloc_die();
// Replaces "memory exhausted" in that message (the text is kept, not
// copied): a run under a memory limit names the limit.
void xalloc_set_die_text(const char *text);

// Formatted output that ends the run when formatting itself fails.
int xprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int xfprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The message routines and the exit status they keep.  Every unit reports
// through qx_error or qx_error_at_line; a message carries the program name
// and the current input location, and standard output is flushed first.
#pragma once

extern int retcode;          // exit status of a normal end of run
extern int warning_status;   // status of warnings: 1 under -E -E
extern bool fatal_warnings;  // -E once: any message fails the run

// A message located at the current input position; exits when `status` is
// non-zero.
void qx_error(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void qx_error_at_line(int status, int errnum, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Reports an internal inconsistency and aborts.
[[noreturn]] void qx_internal_error(const char *text);

// The message routines: every message of the run (warnings, errors, fatal
// errors and internal errors) goes through qx_error or qx_error_at_line,
// which add the program name and the input location and keep the exit
// status.  This unit sits below every other unit of the program.
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "../lib/error.h"
#include "../lib/xalloc.h"
#include "common.h"

int retcode;
int warning_status;
bool fatal_warnings;

namespace {

void verror_at_line(int status, int errnum, const char *file, int line, const char *format,
                    va_list ap) {
  char buf[1024];
  char *heap;
  const char *text = format_message(buf, sizeof buf, &heap, format, ap);
  if (!text) {
    if (errno == ENOMEM) xalloc_die();
    error(0, errno, "%s", "unable to display error message");
    abort();
  }
  print_message(file, line, errnum, text);
  free(heap);
  if (status) exit(status);
  if (fatal_warnings && !retcode) retcode = 1;
}

}  // namespace

void qx_error(int status, int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  verror_at_line(status, errnum, current_file, current_line, format, ap);
  va_end(ap);
}

void qx_error_at_line(int status, int errnum, const char *file, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  verror_at_line(status, errnum, file, line, format, ap);
  va_end(ap);
}

void qx_internal_error(const char *text) {
  qx_error(warning_status, 0, "%s", text);
  abort();
}

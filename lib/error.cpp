// The plain error routine, the message of exhausted memory and the close
// checks of written streams.
#include "error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform.h"

const char *program_name = "qx";
int exit_failure = 1;
bool (*close_stdin_sync)() = nullptr;
void (*stdout_sync)() = nullptr;
void (*stream_charge)(FILE *, size_t) = nullptr;
bool escape_stderr_controls = false;

namespace {

bool dying = false;
const char *die_text = "memory exhausted";

const char *stdout_file;
bool stdout_file_is_new;

// Why the system refuses more of standard output's file: one byte written
// at its end, where the failed write went, tells it; 0 when it takes the
// byte, or the file is not a regular one.
int stdout_write_errno() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char byte = 0;
  return pwrite(STDOUT_FILENO, &byte, 1, st.st_size) < 0 ? errno : 0;
}

}  // namespace

// Memory is gone, so nothing here may allocate: the message is written with
// one writev from the program name and a constant text. The at-exit
// handlers then remove the temporary files; should one of them run out of
// memory again, the run ends at once.
void xalloc_die() {
  if (dying) _exit(exit_failure);
  dying = true;
  sync_stdout_buffer();
  // The fcntl call fails when descriptor 1 is closed, and the flush is then skipped.
  if (fcntl(STDOUT_FILENO, F_GETFD) >= 0) fflush(stdout);
  static char colon[] = ": ";
  static char newline[] = "\n";
  struct iovec parts[4];
  parts[0].iov_base = const_cast<char *>(program_name);
  parts[0].iov_len = strlen(program_name);
  parts[1].iov_base = colon;
  parts[1].iov_len = 2;
  parts[2].iov_base = const_cast<char *>(die_text);
  parts[2].iov_len = strlen(die_text);
  parts[3].iov_base = newline;
  parts[3].iov_len = 1;
  ssize_t r = writev(STDERR_FILENO, parts, 4);
  (void)r;
  exit(exit_failure);
}

void xalloc_set_die_text(const char *text) {
  die_text = text;
}

namespace {

// The length of the control byte or C1 pair at `p`, 0 when there is none.
size_t control_at(const unsigned char *p, const unsigned char *end) {
  if ((*p < 32 && *p != '\t' && *p != '\n') || *p == 127) return 1;
  if (*p == 0xc2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9f) return 2;
  return 0;
}

}  // namespace

const char *stderr_text(const char *s, size_t *n, std::string *buf) {
  if (!escape_stderr_controls) return s;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  const unsigned char *end = p + *n;
  const unsigned char *first = p;
  while (first < end && !control_at(first, end)) first++;
  if (first == end) return s;
  buf->assign(s, static_cast<size_t>(first - p));
  for (const unsigned char *q = first; q < end;) {
    size_t k = control_at(q, end);
    if (!k) {
      *buf += static_cast<char>(*q++);
      continue;
    }
    for (; k; k--, q++) {
      char code[5] = {'\\', static_cast<char>('0' + (*q >> 6)),
                      static_cast<char>('0' + ((*q >> 3) & 7)), static_cast<char>('0' + (*q & 7)),
                      '\0'};
      *buf += code;
    }
  }
  *n = buf->size();
  return buf->c_str();
}

void print_message(const char *file, int line, int errnum, const char *text) {
  // Under the sandbox the name of the input file and the text, both of
  // which the input may have made, are shown with their control bytes
  // escaped.
  std::string shown_file, shown_text;
  if (escape_stderr_controls) {
    size_t n = strlen(text);
    text = stderr_text(text, &n, &shown_text);
    if (line) {
      n = strlen(file);
      file = stderr_text(file, &n, &shown_file);
    }
  }
  const char *system_text = nullptr;
  if (errnum) {
    system_text = strerror(errnum);
    if (!system_text) system_text = "Unknown system error";
  }
  if (stream_charge) {
    int where = line ? snprintf(nullptr, 0, "%s:%s:%d: ", program_name, file, line)
                     : snprintf(nullptr, 0, "%s: ", program_name);
    size_t n = (where > 0 ? static_cast<size_t>(where) : 0) + strlen(text) + 1;
    if (system_text) n += 2 + strlen(system_text);
    stream_charge(stderr, n);
  }
  sync_stdout_buffer();
  if (fcntl(STDOUT_FILENO, F_GETFD) >= 0) fflush(stdout);
  if (line)
    fprintf(stderr, "%s:%s:%d: ", program_name, file, line);
  else
    fprintf(stderr, "%s: ", program_name);
  fputs(text, stderr);
  if (system_text) fprintf(stderr, ": %s", system_text);
  putc('\n', stderr);
  fflush(stderr);
}

const char *format_message(char *buf, size_t size, char **heap, const char *format, va_list ap) {
  *heap = nullptr;
  va_list again;
  // The first formatting pass uses up `ap`, so a second pass needs its own copy.
  va_copy(again, ap);
  int r = vsnprintf(buf, size, format, ap);
  // The result leaves out the terminating null: with 1024 bytes, a text of 1023 fits and one of
  // 1024 goes to the heap.
  if (r >= 0 && static_cast<size_t>(r) >= size) {
    r = vasprintf(heap, format, again);
    if (r < 0) *heap = nullptr;
  }
  va_end(again);
  if (r < 0) return nullptr;
  return *heap ? *heap : buf;
}

void error(int status, int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[1024];
  char *heap;
  const char *text = format_message(buf, sizeof buf, &heap, format, ap);
  va_end(ap);
  if (!text) {
    if (errno == ENOMEM) xalloc_die();
    print_message(nullptr, 0, errno, "unable to display error message");
    abort();
  }
  print_message(nullptr, 0, errnum, text);
  free(heap);
  if (status) exit(status);
}

int close_stream(FILE *stream) {
  int flush_errno;
  // Must be asked before fclose, after which the stream may not be touched.
  bool some_pending = stream_has_pending(stream, &flush_errno);
  bool prev_fail = ferror(stream) != 0;
  bool fclose_fail = fclose(stream) != 0;
  // A close failing with EBADF is forgiven when nothing was pending and no earlier error was
  // recorded.
  if (prev_fail || (fclose_fail && (some_pending || errno != EBADF))) {
    // A successful fclose leaves no useful errno; a flush_errno of 0 makes the message omit the
    // system error.
    if (!fclose_fail) errno = flush_errno;
    return EOF;
  }
  return 0;
}

void set_stdout_file(const char *name, bool is_new_file) {
  stdout_file = name;
  stdout_file_is_new = name && is_new_file;
}

void close_stdout() {
  sync_stdout_buffer();
  // Asked while the descriptor is open, and used only when the stream
  // lost the reason.
  int reason = stdout_file_is_new && ferror(stdout) ? stdout_write_errno() : 0;
  if (close_stream(stdout) != 0) {
    int e = errno;
    if (!stdout_file)
      error(0, e, "%s", "write error");
    else
      error(0, e ? e : reason, "write error: `%s'", stdout_file);
    _exit(exit_failure);
  }
  if (close_stream(stderr) != 0) _exit(exit_failure);
}

void close_stdin() {
  bool fail = false;
  if (close_stdin_sync && !close_stdin_sync()) fail = true;
  if (close_stream(stdin) != 0) fail = true;
  int e = errno;
  if (fail) error(0, e, "%s", "error closing file");
  // Runs even after a failure on input, so that pending output is written before _exit, which
  // flushes nothing.
  close_stdout();
  if (fail) _exit(exit_failure);
}

static int check_formatted(int r, FILE *stream) {
  // A stream error stays recorded in the stream, where close_stream finds it later; only a failure
  // of the formatting itself ends the run here.
  if (r < 0 && !ferror(stream)) error(exit_failure, errno, "%s", "cannot perform formatted output");
  return r;
}

// Under an output limit the text is formatted first, so that it is counted
// before any of it is written; under the sandbox, text for standard error
// is formatted first to be shown with its control bytes escaped.
static int charged_vfprintf(FILE *stream, const char *format, va_list ap) {
  char buf[1024];
  char *heap;
  const char *text = format_message(buf, sizeof buf, &heap, format, ap);
  if (!text) return -1;
  size_t n = strlen(text);
  std::string shown;
  if (stream == stderr) text = stderr_text(text, &n, &shown);
  if (stream_charge) stream_charge(stream, n);
  // A failed write is left in the stream's error indicator, for the close.
  size_t written = fwrite(text, 1, n, stream);
  (void)written;
  free(heap);
  return static_cast<int>(n);
}

int xprintf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  sync_stdout_buffer();
  int r = stream_charge ? charged_vfprintf(stdout, format, ap) : vfprintf(stdout, format, ap);
  va_end(ap);
  return check_formatted(r, stdout);
}

int xfprintf(FILE *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (stream == stdout) sync_stdout_buffer();
  int r = stream_charge || (escape_stderr_controls && stream == stderr)
              ? charged_vfprintf(stream, format, ap)
              : vfprintf(stream, format, ap);
  va_end(ap);
  return check_formatted(r, stream);
}

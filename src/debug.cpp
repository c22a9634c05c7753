// Debugging and tracing: the debug flags, the debug stream, and the trace
// lines written for macro calls.
#include "debug.h"

#include "../lib/error.h"
#include "../lib/obstack.h"
#include "common.h"
#include "messages.h"
#include "input.h"
#include "symtab.h"
#include "macro.h"
#include "builtin.h"
#include "number_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../lib/fopen_safer.h"
#include "../lib/xalloc.h"

// Owns the stream that debug output goes to and builds the trace lines sent there. A line grows
// piece by piece in the shared obstack through trace_format and leaves it in trace_flush;
// trace_pre may leave it unfinished for trace_post to complete, depending on debug_level.
// debug_init has to run before any tracing. Files opened early are kept in a table that
// debug_set_output consults before opening a name itself. A null stream means that output is
// discarded.
FILE *debug;

namespace {

obstack trace;  // the trace line being built

// Takes over `fp` and closes the stream it replaces, except stdout and stderr, which stay open for
// the rest of the program. A failed close only warns and sets retcode, and the switch still
// happens.
void debug_set_file(FILE *fp) {
  if (debug && debug != stderr && debug != stdout) {
    if (close_stream(debug) != 0) {
      qx_error(warning_status, errno, "%s", "error writing to debug stream");
      retcode = 1;
    }
  }
  debug = fp;
  if (debug && debug != stdout) {
    struct stat out, dbg;
    // When device and inode show that the new stream is the same file as standard output, stdout
    // is used for both. Two separate buffers on one file would mix up the order of the text.
    if (fstat(STDOUT_FILENO, &out) == 0 && fstat(fileno(debug), &dbg) == 0 &&
        out.st_ino == dbg.st_ino && out.st_dev == dbg.st_dev && out.st_ino != 0) {
      if (debug != stderr && close_stream(debug) != 0) {
        qx_error(warning_status, errno, "%s", "error writing to debug stream");
        retcode = 1;
      }
      debug = stdout;
    }
  }
}

// Appends to the trace line: %s a string, %S a string cut at the length
// limit, %d an int, %l and %r the quotes under flag q.
void trace_format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  for (const char *f = fmt; *f; f++) {
    if (*f != '%') {
      obstack_1grow(&trace, *f);
      continue;
    }
    switch (*++f) {
      case 's':
        obstack_str_grow(&trace, va_arg(ap, const char *));
        break;
      case 'S': {
        const char *s = va_arg(ap, const char *);
        size_t len = strlen(s);
        size_t max = static_cast<size_t>(max_debug_argument_length);
        // A limit of 0 means no cut. With a limit of 4, `abcdef' becomes `abcd...'.
        if (max && len >= max) {
          obstack_grow(&trace, s, max);
          obstack_grow(&trace, "...", 3);
        } else {
          obstack_grow(&trace, s, len);
        }
        break;
      }
      case 'd':
        obstack_str_grow(&trace, ntoa(va_arg(ap, int), 10));
        break;
      // Like %r, this takes no argument from the list, so callers pass nothing for it.
      case 'l':
        if (debug_level & debug_trace_quote) obstack_grow(&trace, lquote.string, lquote.length);
        break;
      case 'r':
        if (debug_level & debug_trace_quote) obstack_grow(&trace, rquote.string, rquote.length);
        break;
      case '\0':
        // A lone % at the end: steps back so that the loop's increment lands on the NUL again
        // instead of passing it.
        f--;
        break;
      default:
        break;
    }
  }
  va_end(ap);
}

// Appends the decimal text of the number of a call.
void grow_call_id(uint64_t id) {
  // Digits are written backwards from the end of the buffer. The largest 64-bit number has 20
  // digits, so 24 bytes are enough; the do loop makes 0 come out as "0".
  char buf[24];
  char *end = buf + sizeof buf;
  char *s = end;
  do {
    *--s = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id);
  obstack_grow(&trace, s, end - s);
}

void trace_header(uint64_t id) {
  trace_format("qxtrace:");
  if (current_line) {
    if (debug_level & debug_trace_file) trace_format("%s:", current_file);
    if (debug_level & debug_trace_line) trace_format("%d:", current_line);
  }
  trace_format(" -%d- ", expansion_level);
  if (debug_level & debug_trace_callid) {
    trace_format("id ");
    grow_call_id(id);
    trace_format(": ");
  }
}

// Ends the line and empties the obstack even when there is no debug stream, so that the next line
// starts from nothing.
void trace_flush() {
  obstack_1grow(&trace, '\0');
  char *line = static_cast<char *>(obstack_finish(&trace));
  if (debug) xfprintf(debug, "%s\n", line);
  obstack_free(&trace, line);
}

}  // namespace

void debug_init() {
  debug_set_file(stderr);
  obstack_init(&trace);
}

// Returns the flags without storing them in debug_level: "fl" gives 0x020 | 0x010 = 0x030. An
// unknown letter gives -1.
int debug_decode(const char *text) {
  if (!text || !*text) return debug_trace_default;
  int level = 0;
  for (const char *p = text; *p; p++) {
    switch (*p) {
      case 'a':
        level |= debug_trace_args;
        break;
      case 'e':
        level |= debug_trace_expansion;
        break;
      case 'q':
        level |= debug_trace_quote;
        break;
      case 't':
        level |= debug_trace_all;
        break;
      case 'l':
        level |= debug_trace_line;
        break;
      case 'f':
        level |= debug_trace_file;
        break;
      case 'p':
        level |= debug_trace_path;
        break;
      case 'c':
        level |= debug_trace_call;
        break;
      case 'i':
        level |= debug_trace_input;
        break;
      case 'x':
        level |= debug_trace_callid;
        break;
      case 'V':
        level |= debug_trace_verbose;
        break;
      default:
        return -1;
    }
  }
  // A trace line begun under the old flags is dropped.
  if (obstack_object_size(&trace)) obstack_free(&trace, obstack_base(&trace));
  return level;
}

namespace {

// The debug files opened ahead of their use: the descriptor, or -1 and
// the reason it could not be opened.
struct early_file {
  // The pointer is stored, not a copy, so the caller's string has to outlive the table.
  const char *name;
  int fd;
  int error;
};
early_file *early_files;
size_t early_count;

// The result points into an array that debug_open_early may move, so it must not be kept across a
// call of that function.
early_file *find_early(const char *name) {
  for (size_t i = 0; i < early_count; i++)
    if (strcmp(early_files[i].name, name) == 0) return &early_files[i];
  return nullptr;
}

// A stream on a descriptor of its own of the early file `f`.
FILE *open_early(const early_file *f) {
  if (f->fd < 0) {
    // Brings back the errno of the early attempt, so that the caller can report the original
    // reason.
    errno = f->error;
    return nullptr;
  }
  // The duplicate lets the stream be closed while the table's descriptor stays open for a later
  // switch to the same name. Starting at 3 keeps it off the standard descriptors.
  int fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 3);
  FILE *fp = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!fp && fd >= 0) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return fp;
}

}  // namespace

void debug_open_early(const char *name) {
  if (find_early(name)) return;
  early_files =
      static_cast<early_file *>(xrealloc(early_files, (early_count + 1) * sizeof(early_file)));
  // The table is enlarged before this, so nothing comes between the open and the saving of its
  // errno.
  int fd = fd_safer(open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  early_files[early_count++] = {name, fd, fd < 0 ? errno : 0};
}

// Null selects stderr, an empty name turns the output off, and any other name is appended to. On
// false the current stream is left in place.
bool debug_set_output(const char *name) {
  if (!name) {
    debug_set_file(stderr);
    return true;
  }
  if (!*name) {
    debug_set_file(nullptr);
    return true;
  }
  const early_file *early = find_early(name);
  FILE *fp = early ? open_early(early) : fopen_safer(name, "a");
  if (!fp) return false;
  int fd = fileno(fp);
  // Keeps commands started later from inheriting the debug file; failing to set the flag is only a
  // warning.
  if (fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC) == -1)
    qx_error(warning_status, errno, "%s", "Warning: cannot protect debug file across forks");
  debug_set_file(fp);
  return true;
}

void debug_flush_files() {
  sync_stdout_buffer();
  fflush(stdout);
  fflush(stderr);
  if (debug && debug != stdout && debug != stderr) fflush(debug);
  if (close_stdin_sync) close_stdin_sync();
}

// The caller must make sure that debug is not null, since the stream is written without a test.
void debug_message_prefix() {
  xfprintf(debug, "qxdebug:");
  if (current_line) {
    if (debug_level & debug_trace_file) xfprintf(debug, "%s:", current_file);
    if (debug_level & debug_trace_line) xfprintf(debug, "%d:", current_line);
  }
  // Accounts for the one byte that the putc below writes.
  if (stream_charge) stream_charge(debug, 1);
  putc(' ', debug);
}

void trace_prepre(const char *name, uint64_t id) {
  trace_header(id);
  trace_format("%s ...", name);
  trace_flush();
}

void trace_pre(const char *name, uint64_t id, int argc, token_value **argv) {
  trace_header(id);
  trace_format("%s", name);
  if (argc > 1 && (debug_level & debug_trace_args)) {
    trace_format("(");
    for (int i = 1; i < argc; i++) {
      if (i > 1) trace_format(", ");
      switch (argv[i]->kind) {
        case value_text:
          trace_format("%l%S%r", argv[i]->text);
          break;
        case value_builtin: {
          const builtin *bp = find_builtin_by_addr(argv[i]->handler);
          if (!bp)
            qx_internal_error("INTERNAL ERROR: builtin not found in builtin table! (trace_pre ())");
          trace_format("<%s>", bp->name);
          break;
        }
        default:
          qx_internal_error("INTERNAL ERROR: bad token data type (trace_pre ())");
      }
    }
    trace_format(")");
  }
  // Under flag c the line goes out before the expansion is known; otherwise it stays open in the
  // obstack for trace_post.
  if (debug_level & debug_trace_call) {
    trace_format(" -> ???");
    trace_flush();
  }
}

// Under flag c trace_pre has already written its line, so a new one is started, with "(...)" in
// place of the arguments. Otherwise the text is added to the line left open.
void trace_post(const char *name, uint64_t id, int argc, const char *expansion) {
  if (debug_level & debug_trace_call) {
    trace_header(id);
    trace_format("%s%s", name, argc > 1 ? "(...)" : "");
  }
  if (expansion && (debug_level & debug_trace_expansion)) trace_format(" -> %l%S%r", expansion);
  trace_flush();
}

void set_trace(symbol *sym, void *data) {
  // Only whether `data' is null matters; it is never read through.
  sym->traced = data != nullptr;
  if (!data && sym->value.kind == value_void) {
    // A placeholder kept only for its trace mark goes with the mark.
    remove_symbol(sym);
  }
}

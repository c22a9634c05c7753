// The output: every byte goes to the current diversion, which is standard
// output (diversion 0), a held diversion in memory or in a spill file, or
// nothing (a negative diversion).  Sync lines are inserted here, and held
// diversions move to spill files when memory runs past the budget.
#include "output.h"

#include "../lib/error.h"
#include "../lib/obstack.h"
#include "../lib/platform.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "number_text.h"
#include "fast_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "../lib/clean_temp.h"

diversion *output_diversion;
FILE *output_file;
char *output_cursor;
int output_unused;
int output_current_line;
int current_diversion;
diversion div0;

namespace {

constexpr int buffer_budget = 524288;
constexpr int initial_buffer_size = 512;

typedef std::map<int, diversion *> diversion_map;
diversion_map *diversion_table;

// The order in which a spill looks at the other diversions: the most text
// first, and of those holding the same the lowest number.
struct more_text {
  bool operator()(const diversion *a, const diversion *b) const {
    return a->used != b->used ? a->used > b->used : a->number < b->number;
  }
};
// The diversions other than the current one that hold a buffer in memory,
// the only ones a spill can choose besides the current one (one without a
// buffer counts at most one byte used). The first is the one a spill
// takes; a record's `used` is never changed while it is in here.
typedef std::set<diversion *, more_text> diversion_ranking;
diversion_ranking *ranked_diversions;
diversion *free_list;
obstack diversion_storage;
int total_buffer_size;
bool start_of_output_line = true;
// The stream whose buffer size is known, and that size.
FILE *room_stream;
size_t room_size;

// Standard output's own buffer.  While `own_stdout` holds, diversion 0 is
// written like a memory diversion into `stdout_buffer`, which has the size
// of the stream's buffer and goes to the stream one full buffer at a time,
// when the next byte comes: the system sees the writes it would see if the
// stream were written directly, whose own buffer stays empty meanwhile.
// Whatever else uses the stream first hands it the bytes held here.
bool stdout_claim_allowed;  // the driver asked for it, and the stream can have it
// The first byte written to standard output, when it comes through
// output_byte, is the moment to claim the stream: once it holds bytes it
// can no longer be claimed.  Later bytes go on the way they go.
bool first_byte_claims = true;
bool own_stdout;
char *stdout_buffer;
size_t stdout_size;
size_t stdout_used;  // the bytes held while diversion 0 is not current

// The output limit.  Without one none of this is looked at outside the
// slow paths.  With one, standard output is written through its stream, so
// that every byte sent to a stream passes `charge`, and the room of a
// buffer in memory is cut down to what the limit leaves: the inline copies
// into it stop at the limit, and what they wrote is counted when the room
// is next set up (`limit_scope`).
bool output_limited;
unsigned long long output_left;  // bytes still allowed, beyond those written into the room
const char *output_limit_text;   // the limit, as the message names it
int room_start;                  // output_unused when the room was last counted
int hidden_room;                 // room beyond the limit, kept out of output_unused
int limit_depth;                 // nesting of limit_scope
bool charge_paused;              // text moved from one diversion into another

[[noreturn, gnu::cold, gnu::noinline]] void output_limit_exceeded() {
  error(1, 0, "output limit of %s exceeded", output_limit_text);
  abort();
}

// Counts `n` bytes about to be written; ends the run if they go beyond the
// limit.
inline void charge(size_t n) {
  if (!output_limited || charge_paused) return;
  if (n > output_left) output_limit_exceeded();
  output_left -= n;
}

// Around the code that sets up the room of the current diversion: on entry
// the bytes copied into the old room are counted and its whole room is
// uncovered, on leaving the new room is cut down to the limit.
struct limit_scope {
  limit_scope() {
    if (!output_limited || limit_depth++) return;
    unsigned long long used = static_cast<unsigned long long>(room_start - output_unused);
    output_left -= used < output_left ? used : output_left;
    output_unused += hidden_room;
    hidden_room = 0;
  }
  ~limit_scope() {
    if (!output_limited || --limit_depth) return;
    if (static_cast<unsigned long long>(output_unused) > output_left) {
      hidden_room = output_unused - static_cast<int>(output_left);
      output_unused = static_cast<int>(output_left);
    }
    room_start = output_unused;
  }
};

}  // namespace

// ---------------------------------------------------------------- spill files

int tmp_file1_owner, tmp_file2_owner;

namespace {

temp_dir *output_temp_dir;
char *spill_name;  // holds one spill name at a time
size_t spill_name_size;
FILE *tmp_file1, *tmp_file2;
bool tmp_file2_recent;

void set_cloexec(FILE *fp, int status, const char *text) {
  int fd = fileno(fp);
  if (fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC) == -1)
    qx_error(status, errno, "%s", text);
}

const char *qx_tmpname(int n) {
  if (!spill_name) {
    spill_name_size =
        static_cast<size_t>(snprintf(nullptr, 0, "%s/qx-%d", output_temp_dir->path, INT_MAX)) + 1;
    spill_name = static_cast<char *>(obstack_alloc(&diversion_storage, spill_name_size));
  }
  snprintf(spill_name, spill_name_size, "%s/qx-%d", output_temp_dir->path, n);
  return spill_name;
}

// The exit handler: closes spill streams still open and removes the
// private directory with everything in it.
void cleanup_tmpfile() {
  bool fail = false;
  if (diversion_table) {
    for (auto &entry : *diversion_table) {
      diversion *d = entry.second;
      if (!d->capacity && d->u.file) {
        FILE *f = d->u.file;
        d->u.file = nullptr;
        if (close_stream_temp(f) != 0) {
          qx_error(0, errno, "%s", "cannot clean temporary file for diversion");
          fail = true;
        }
      }
    }
  }
  if (output_temp_dir && cleanup_temp_dir(output_temp_dir) != 0) fail = true;
  output_temp_dir = nullptr;
  if (fail) _exit(exit_failure);
}

}  // namespace

const char *output_temp_dir_path() {
  if (!output_temp_dir) {
    output_temp_dir = create_temp_dir("qx-", nullptr, true);
    if (!output_temp_dir) qx_error(1, errno, "%s", "cannot create temporary file for diversion");
    atexit(cleanup_tmpfile);
  }
  return output_temp_dir->path;
}

FILE *qx_tmpfile(int n) {
  output_temp_dir_path();
  const char *name = qx_tmpname(n);
  register_temp_file(output_temp_dir, name);
  FILE *fp = open_temp_file(output_temp_dir, name, true);
  if (!fp) {
    int e = errno;
    // A name taken by something planted in the private directory stays
    // registered, so that the clean-up removes it with the rest.
    if (e != EEXIST) unregister_temp_file(output_temp_dir, name);
    qx_error(1, e, "%s", "cannot create temporary file for diversion");
  }
  set_cloexec(fp, warning_status, "Warning: cannot protect diversion across forks");
  return fp;
}

FILE *qx_tmpopen(int n, bool reread) {
  if (tmp_file1_owner == n || tmp_file2_owner == n) {
    bool second = tmp_file2_owner == n;
    FILE *fp = second ? tmp_file2 : tmp_file1;
    if (reread && fseeko(fp, 0, SEEK_SET) != 0)
      qx_error(1, errno, "%s", "cannot seek within diversion");
    tmp_file2_recent = second;
    return fp;
  }
  FILE *fp = open_temp_file(output_temp_dir, qx_tmpname(n), false);
  if (!fp) qx_error(1, errno, "%s", "cannot create temporary file for diversion");
  set_cloexec(fp, 0, "cannot protect diversion across forks");
  if (!reread && fseeko(fp, 0, SEEK_END) != 0)
    qx_error(1, errno, "%s", "cannot seek within diversion");
  return fp;
}

int qx_tmpclose(FILE *stream, int n) {
  if (tmp_file1_owner == n || tmp_file2_owner == n) return 0;
  FILE **slot = tmp_file2_recent ? &tmp_file1 : &tmp_file2;
  int *owner = tmp_file2_recent ? &tmp_file1_owner : &tmp_file2_owner;
  int result = 0;
  if (*owner) result = close_stream_temp(*slot);
  *slot = stream;
  *owner = n;
  return result;
}

int qx_tmpremove(int n) {
  if (tmp_file1_owner == n) {
    int r = close_stream_temp(tmp_file1);
    tmp_file1_owner = 0;
    tmp_file1 = nullptr;
    if (r != 0) return r;
  } else if (tmp_file2_owner == n) {
    int r = close_stream_temp(tmp_file2);
    tmp_file2_owner = 0;
    tmp_file2 = nullptr;
    if (r != 0) return r;
  }
  return cleanup_temp_file(output_temp_dir, qx_tmpname(n));
}

FILE *qx_tmprename(int from, int to) {
  char *old = xstrdup(qx_tmpname(from));
  const char *name = qx_tmpname(to);
  register_temp_file(output_temp_dir, name);
  if (tmp_file1_owner == from)
    tmp_file1_owner = to;
  else if (tmp_file2_owner == from)
    tmp_file2_owner = to;
  if (rename_temp_file(output_temp_dir, old, name) != 0)
    qx_error(1, errno, "%s", "cannot create temporary file for diversion");
  unregister_temp_file(output_temp_dir, old);
  free(old);
  return qx_tmpopen(to, false);
}

// ---------------------------------------------------------------- output stream

namespace {

// A write to a spill stream failed: the run ends with the system's reason,
// after dropping what could not be written, so that closing the stream at
// exit does not fail a second time.
[[gnu::cold, gnu::noinline]] void spill_stream_failed(FILE *stream, int e) {
  stream_discard(stream);
  clearerr(stream);
  qx_error(1, e, "%s", "ERROR: cannot flush diversion to temporary file");
}

// A write to the current diversion's stream failed. Standard output, and
// the frozen file that is written as diversion 0, keep the error for the
// check when they are closed; text of a held diversion would be lost.
[[gnu::cold, gnu::noinline]] void spill_write_failed() {
  if (output_diversion != &div0) spill_stream_failed(output_file, errno);
}

diversion *lookup_diversion(int n) {
  auto it = diversion_table->lower_bound(n);
  if (it == diversion_table->end() || it->first != n) return nullptr;
  return it->second;
}

// `d` is left, or made current: it is ranked while it holds a buffer and
// is not current.
void rank(diversion *d) {
  if (d->capacity > 0) ranked_diversions->insert(d);
}
void unrank(diversion *d) {
  if (d->capacity > 0) ranked_diversions->erase(d);
}

void release_to_free_list(diversion *d) {
  diversion_table->erase(d->number);
  d->u.next = free_list;
  free_list = d;
}

// Holds `d` in its spill file instead of memory.
void spill(diversion *d) {
  char *buffer = d->u.buffer;
  total_buffer_size -= d->capacity;
  d->capacity = 0;
  d->u.file = nullptr;
  d->u.file = qx_tmpfile(d->number);
  if (d->used > 0 && fwrite(buffer, static_cast<size_t>(d->used), 1, d->u.file) != 1)
    spill_stream_failed(d->u.file, errno);
  free(buffer);
  d->used = 1;
}

// Takes the writes of standard output into the own buffer, when that is
// allowed, the stream is fully buffered and it holds no bytes.
bool claim_stdout() {
  if (!stdout_claim_allowed) return false;
  if (!stream_writing(stdout) || stream_pending(stdout) != 0) return false;
  size_t size = stream_buffer_size(stdout);
  if (size == 0) return false;  // no buffer yet
  if (stream_line_buffered(stdout) || size < 128 || size > INT_MAX / 2) {
    stdout_claim_allowed = false;
    return false;
  }
  if (size != stdout_size) {
    free(stdout_buffer);
    stdout_buffer = static_cast<char *>(xmalloc(size));
    stdout_size = size;
  }
  own_stdout = true;
  stdout_used = 0;
  if (output_diversion == &div0) {
    output_file = nullptr;
    output_cursor = stdout_buffer;
    output_unused = static_cast<int>(size);
  }
  return true;
}

bool first_claim() {
  first_byte_claims = false;
  return claim_stdout();
}

// Puts `n` bytes, no more than a buffer, into the empty buffer of standard
// output without writing them: the first byte through putc, which sets up
// a stream never written yet, the rest fit.
void hand_to_stdout(const char *data, size_t n) {
  if (n == 0) return;
  putc_unlocked(static_cast<unsigned char>(data[0]), stdout);
  if (n > 1) stream_write(data + 1, n - 1, 1, stdout);
}

// Hands the bytes of the own buffer to standard output, which then holds
// them as if they had been written to it; writes go to the stream again.
void sync_stdout() {
  if (!own_stdout) return;
  bool current = output_diversion == &div0 && !output_file;
  size_t n = current ? static_cast<size_t>(output_cursor - stdout_buffer) : stdout_used;
  own_stdout = false;
  stdout_used = 0;
  if (current) {
    output_file = stdout;
    output_cursor = nullptr;
    output_unused = 0;
  }
  hand_to_stdout(stdout_buffer, n);
}

// Writes `n` bytes, whole buffers, to standard output at once; false when
// the stream failed (it then drops what it held, as the own buffer does).
bool push_stdout(const char *data, size_t n) {
  if (stream_write(data, n, 1, stdout) != 1) return false;
  return stream_flush(stdout) == 0;
}

// The own buffer is full and byte `c` comes: the buffer is written, then
// holds `c`; when the write fails, `c` is dropped, as putc drops it, and
// the stream keeps the error for the check at exit.
void put_stdout_full(int c) {
  bool ok = push_stdout(stdout_buffer, stdout_size);
  output_cursor = stdout_buffer;
  output_unused = static_cast<int>(stdout_size);
  if (!ok) return;
  *output_cursor++ = static_cast<char>(c);
  output_unused--;
}

// A block longer than the room of the own buffer goes to the stream in one
// write call after the bytes held, as it would have gone without the own
// buffer: the stream fills its buffer, writes it and writes the whole
// buffers of the rest at once.  Only the part the stream would then hold
// is kept back, in the own buffer, so that the stream is left empty.
void write_stdout_block(const char *text, size_t length) {
  size_t held = stdout_size - static_cast<size_t>(output_unused);
  size_t tail = (length - static_cast<size_t>(output_unused)) % stdout_size;
  hand_to_stdout(stdout_buffer, held);
  output_cursor = stdout_buffer;
  output_unused = static_cast<int>(stdout_size);
  // With the own buffer full, a block shorter than a buffer leaves no
  // whole buffer to write after the held bytes.
  size_t whole = length - tail;
  if ((whole > 0 && stream_write(text, whole, 1, stdout) != 1) || stream_flush(stdout) != 0)
    qx_error(1, errno, "%s", "ERROR: copying inserted file");
  memcpy(output_cursor, text + length - tail, tail);
  output_cursor += tail;
  output_unused -= static_cast<int>(tail);
}

}  // namespace

void output_claim_stdout() {
  stdout_claim_allowed = fast_paths && !output_limited;
}

void output_set_limit(unsigned long long bytes, const char *text) {
  output_limited = true;
  output_left = bytes;
  output_limit_text = text;
  stdout_claim_allowed = false;
  room_start = output_unused;
}

void make_room_for(size_t length) {
  diversion *cur = output_diversion;
  cur->used = cur->capacity - output_unused;
  // Grow in size_t so that a huge request cannot overflow.
  size_t wanted = static_cast<size_t>(cur->capacity);
  size_t need = static_cast<size_t>(cur->used) + static_cast<size_t>(length);
  while (wanted < need) wanted = wanted ? wanted * 2 : initial_buffer_size;

  diversion *victim = nullptr;
  if (static_cast<size_t>(total_buffer_size - cur->capacity) + wanted > buffer_budget ||
      wanted > INT32_MAX / 2) {
    // The diversion with the most text moves; the current one, counting
    // the bytes it is about to write, wins a tie.
    victim = cur;
    if (!ranked_diversions->empty()) {
      diversion *first = *ranked_diversions->begin();
      if (static_cast<size_t>(first->used) > need) {
        victim = first;
        ranked_diversions->erase(ranked_diversions->begin());
      }
    }
    spill(victim);
    if (victim == cur) {
      output_file = cur->u.file;
      output_cursor = nullptr;
      output_unused = 0;
      return;
    }
    FILE *f = victim->u.file;
    victim->u.file = nullptr;
    if (qx_tmpclose(f, victim->number) != 0)
      qx_error(1, errno, "%s", "cannot close temporary file for diversion");
  }
  char *buffer = static_cast<char *>(xmalloc(wanted));
  if (cur->used) memcpy(buffer, cur->u.buffer, static_cast<size_t>(cur->used));
  if (cur->capacity) free(cur->u.buffer);
  total_buffer_size += static_cast<int>(wanted) - cur->capacity;
  cur->u.buffer = buffer;
  cur->capacity = static_cast<int>(wanted);
  output_cursor = buffer + cur->used;
  output_unused = cur->capacity - cur->used;
}

void output_character_helper(int c) {
  limit_scope scope;
  charge(1);
  if (output_diversion == &div0) {
    put_stdout_full(c);
    return;
  }
  make_room_for(1);
  if (output_file) {
    if (putc_unlocked(c, output_file) == EOF) spill_write_failed();
  } else {
    *output_cursor++ = static_cast<char>(c);
    output_unused--;
  }
}

namespace {

inline void output_byte(int c) {
  if (output_file &&
      !(output_file == stdout && first_byte_claims && stdout_claim_allowed && first_claim())) {
    if (output_limited) charge(1);
    if (putc_unlocked(c, output_file) == EOF) spill_write_failed();
  } else if (output_unused == 0)
    output_character_helper(c);
  else {
    *output_cursor++ = static_cast<char>(c);
    output_unused--;
  }
}

void output_sync_line(int line) {
  const char *num = ntoa(line, 10);
  for (const char *p = "#line "; *p; p++) output_byte(*p);
  for (const char *p = num; *p; p++) output_byte(*p);
  if (output_current_line < 1 && current_file[0] != '\0') {
    output_byte(' ');
    output_byte('"');
    for (const char *p = current_file; *p; p++) output_byte(*p);
    output_byte('"');
  }
  output_byte('\n');
}

}  // namespace

void output_init() {
  diversion_table = new diversion_map;
  ranked_diversions = new diversion_ranking;
  div0.u.file = stdout;
  output_diversion = &div0;
  output_file = stdout;
  obstack_init(&diversion_storage);
  stdout_sync = sync_stdout;
}

void output_exit() {
  sync_stdout();
  stdout_claim_allowed = false;
  free(stdout_buffer);
  stdout_buffer = nullptr;
  stdout_size = 0;
  if (tmp_file1_owner) qx_tmpremove(tmp_file1_owner);
  if (tmp_file2_owner) qx_tmpremove(tmp_file2_owner);
  diversion_map *t = diversion_table;
  diversion_table = nullptr;
  delete t;
  delete ranked_diversions;
  ranked_diversions = nullptr;
  obstack_free(&diversion_storage, nullptr);
}

// The free space in the buffer of a fully buffered stream that is being
// written; 0 for a line-buffered or unbuffered stream, which writes at
// once, and for a stream that has no buffer yet.
size_t output_file_room(FILE *stream) {
  if (stream == stdout && stdout_claim_allowed && output_file == stdout && claim_stdout())
    return static_cast<size_t>(output_unused);
  if (stream == room_stream) return room_size - stream_pending(stream);
  if (!stream_writing(stream) || stream_line_buffered(stream)) return 0;
  size_t size = stream_buffer_size(stream);
  if (size <= 1) return 0;
  // Standard output only writes, and keeps its buffer and its buffering
  // until they are set again: its size is asked for once.
  if (stream == stdout) {
    room_stream = stream;
    room_size = size;
  }
  return size - stream_pending(stream);
}

void output_buffering_changed() {
  room_stream = nullptr;
}

void output_text_1(const char *text, size_t length) {
  if (!output_diversion || length == 0) return;
  limit_scope scope;
  if (output_limited && !charge_paused && length > output_left) {
    // What fits goes out first.
    output_text_1(text, static_cast<size_t>(output_left));
    output_limit_exceeded();
  }
  charge(length);
  if (output_file == stdout && stdout_claim_allowed) claim_stdout();
  if (!output_file && static_cast<size_t>(output_unused) < length) {
    if (output_diversion == &div0) {
      write_stdout_block(text, length);
      return;
    }
    make_room_for(length);
  }
  if (output_file) {
    // A short block goes byte by byte through the stream's inline putc,
    // a longer one through fwrite; either way a block that fits the
    // stream's buffer is only copied there.
    FILE *fp = output_file;
    if (length <= 32) {
      for (size_t i = 0; i < length; i++)
        if (putc_unlocked(static_cast<unsigned char>(text[i]), fp) == EOF) {
          spill_write_failed();
          qx_error(1, errno, "%s", "ERROR: copying inserted file");
        }
    } else if (stream_write(text, length, 1, fp) != 1) {
      spill_write_failed();
      qx_error(1, errno, "%s", "ERROR: copying inserted file");
    }
  } else {
    memcpy(output_cursor, text, length);
    output_cursor += length;
    output_unused -= static_cast<int>(length);
  }
}

void shipout_text(obstack *obs, const char *text, size_t length, int line) {
  if (obs) {
    obstack_grow(obs, text, length);
    return;
  }
  if (!output_diversion) return;
  if (!sync_output) {
    if (length > 8) {
      output_text(text, length);
    } else {
      for (size_t i = 0; i < length; i++) output_byte(static_cast<unsigned char>(text[i]));
    }
    return;
  }
  if (start_of_output_line) {
    start_of_output_line = false;
    output_current_line++;
    if (output_current_line != line) {
      output_sync_line(line);
      output_current_line = line;
    }
  }
  if (fast_paths && length > 8 && length <= output_room()) {
    // The bytes fit without growing, spilling or flushing: one block, and
    // the counter advances once for each newline followed by a byte.
    int newlines = 0;
    for (const char *p = text, *end = text + length - 1;
         (p = static_cast<const char *>(memchr(p, '\n', end - p))); p++)
      newlines++;
    output_text(text, length);
    output_current_line += newlines;
    start_of_output_line = text[length - 1] == '\n';
    return;
  }
  for (size_t i = 0; i < length; i++) {
    if (start_of_output_line) {
      start_of_output_line = false;
      output_current_line++;
    }
    output_byte(static_cast<unsigned char>(text[i]));
    if (text[i] == '\n') start_of_output_line = true;
  }
}

size_t shipout_sync_lines(const char *text, size_t length, int *line, int step) {
  const char *x = text, *end = text + length;
  while (x < end) {
    bool due = start_of_output_line && output_current_line + 1 != *line;
    if (step && start_of_output_line && !due) {
      // The counter is in step with the lines of a file, and every line
      // that follows stays so: no sync line is due in the rest, and the
      // whole lines that fit go out in one block.
      const char *e = end;
      size_t room = output_room();
      if (static_cast<size_t>(end - x) > room) {
        e = static_cast<const char *>(find_last_byte(x, '\n', room));
        if (!e) break;
        e++;
      }
      int newlines = 0;
      for (const char *y = x; (y = static_cast<const char *>(memchr(y, '\n', e - y))); y++)
        newlines++;
      output_text(x, e - x);
      start_of_output_line = e[-1] == '\n';
      output_current_line = *line + newlines - (start_of_output_line ? 1 : 0);
      *line += newlines;
      x = e;
      continue;
    }
    auto *e = static_cast<const char *>(memchr(x, '\n', end - x));
    e = e ? e + 1 : end;
    size_t need = static_cast<size_t>(e - x);
    if (due) {
      need += 7 + strlen(ntoa(*line, 10));
      if (output_current_line + 1 < 1 && current_file[0] != '\0') need += 3 + strlen(current_file);
    }
    if (need > output_room()) break;
    if (start_of_output_line) {
      start_of_output_line = false;
      output_current_line++;
      if (due) {
        output_sync_line(*line);
        output_current_line = *line;
      }
    }
    output_text(x, e - x);
    if (e[-1] == '\n') {
      start_of_output_line = true;
      *line += step;
    }
    x = e;
  }
  return x - text;
}

// ---------------------------------------------------------------- diversions

void make_diversion(int n) {
  if (n == current_diversion) return;
  limit_scope scope;
  if (output_diversion) {
    diversion *d = output_diversion;
    if (d != &div0) {
      if (!d->capacity && !d->u.file) {
        release_to_free_list(d);
      } else if (d->capacity) {
        d->used = d->capacity - output_unused;
        rank(d);
      } else if (d->used) {
        FILE *f = d->u.file;
        d->u.file = nullptr;
        if (qx_tmpclose(f, d->number) != 0)
          qx_error(1, errno, "%s", "cannot close temporary file for diversion");
      }
    } else if (own_stdout && !output_file) {
      stdout_used = static_cast<size_t>(output_cursor - stdout_buffer);
    }
    output_diversion = nullptr;
    output_file = nullptr;
    output_cursor = nullptr;
    output_unused = 0;
  }
  current_diversion = n;
  if (n < 0) return;
  diversion *d;
  if (n == 0) {
    d = &div0;
  } else {
    d = lookup_diversion(n);
    if (!d) {
      if (free_list) {
        d = free_list;
        free_list = d->u.next;
      } else {
        d = static_cast<diversion *>(obstack_alloc(&diversion_storage, sizeof(diversion)));
        d->capacity = 0;
        d->used = 0;
      }
      d->u.file = nullptr;
      d->number = n;
      (*diversion_table)[n] = d;
    }
  }
  output_diversion = d;
  unrank(d);
  if (d == &div0 && own_stdout) {
    output_cursor = stdout_buffer + stdout_used;
    output_unused = static_cast<int>(stdout_size - stdout_used);
  } else if (d->capacity) {
    output_cursor = d->u.buffer + d->used;
    output_unused = d->capacity - d->used;
  } else {
    if (!d->u.file && d->used) d->u.file = qx_tmpopen(d->number, false);
    output_file = d->u.file;
  }
  output_current_line = -1;
}

void insert_file(FILE *stream) {
  static char buffer[16384];
  if (!output_diversion) return;
  while (true) {
    size_t n = fread(buffer, 1, sizeof buffer, stream);
    if (ferror(stream)) qx_error(1, errno, "%s", "error reading inserted file");
    if (n == 0) break;
    output_text(buffer, n);
  }
}

static void insert_diversion_helper(diversion *d) {
  // The text was counted when it went into the diversion.
  limit_scope scope;
  bool paused = charge_paused;
  charge_paused = true;
  unrank(d);
  if (output_diversion) {
    diversion *cur = output_diversion;
    bool cur_empty = cur != &div0 && !cur->u.file && !cur->capacity;
    if (d->capacity && cur_empty) {
      cur->u.buffer = d->u.buffer;
      cur->capacity = d->capacity;
      output_cursor = d->u.buffer + d->used;
      output_unused = d->capacity - d->used;
      d->u.buffer = nullptr;
    } else if (d->capacity) {
      total_buffer_size -= d->capacity;
      output_text(d->u.buffer, static_cast<size_t>(d->used));
    } else if (cur_empty) {
      cur->u.file = qx_tmprename(d->number, cur->number);
      cur->used = 1;
      output_file = cur->u.file;
      d->u.file = nullptr;
      d->capacity = 1;
    } else {
      if (!d->u.file) d->u.file = qx_tmpopen(d->number, true);
      insert_file(d->u.file);
    }
    output_current_line = -1;
  }
  if (d->capacity) {
    if (!output_diversion) total_buffer_size -= d->capacity;
    free(d->u.buffer);
    d->u.buffer = nullptr;
    d->capacity = 0;
  } else {
    if (d->u.file) {
      FILE *f = d->u.file;
      d->u.file = nullptr;
      if (qx_tmpclose(f, d->number) != 0)
        qx_error(1, errno, "%s", "cannot clean temporary file for diversion");
    }
    if (qx_tmpremove(d->number) != 0)
      qx_error(1, errno, "%s", "cannot clean temporary file for diversion");
  }
  d->used = 0;
  release_to_free_list(d);
  charge_paused = paused;
}

void insert_diversion(int n) {
  if (n <= 0 || n == current_diversion) return;
  diversion *d = lookup_diversion(n);
  if (d) insert_diversion_helper(d);
}

void undivert_all() {
  for (auto it = diversion_table->begin(); it != diversion_table->end();) {
    diversion *d = it->second;
    ++it;
    if (d->number != current_diversion) insert_diversion_helper(d);
  }
}

void freeze_diversions(FILE *stream) {
  int saved = current_diversion;
  int last = 0;
  make_diversion(0);
  sync_stdout();
  output_file = stream;
  for (auto it = diversion_table->begin(); it != diversion_table->end();) {
    diversion *d = it->second;
    ++it;
    if (!d->capacity && !d->used) continue;
    if (d->capacity) {
      xfprintf(stream, "D%d,%d\n", d->number, d->used);
    } else {
      d->u.file = qx_tmpopen(d->number, true);
      struct stat st;
      if (fstat(fileno(d->u.file), &st) != 0) qx_error(1, errno, "%s", "cannot stat diversion");
      if (st.st_size < 0) qx_error(1, 0, "%s", "diversion too large");
      xfprintf(stream, "D%d,%lu\n", d->number, static_cast<unsigned long>(st.st_size));
    }
    insert_diversion_helper(d);
    putc('\n', stream);
    last = d->number;
  }
  if (saved != last) xfprintf(stream, "D%d,0\n\n", saved);
}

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
#include "spill.h"
#include "scan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <climits>
#include <unistd.h>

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
// slow paths.  With one, every byte sent to a stream passes `charge`, and
// the room of a buffer (a diversion in memory, or standard output's own
// buffer) is cut down to what the limit leaves: the inline copies into it
// stop at the limit, and what they wrote is counted when the room is next
// set up (`limit_scope`, around every change of the room).
bool output_limited;
unsigned long long output_left;  // bytes still allowed, beyond those written into the room
const char *output_limit_text;   // the limit, as the message names it
int room_start;                  // output_unused when the room was last counted
int hidden_room;                 // room beyond the limit, kept out of output_unused
int limit_depth;                 // nesting of limit_scope
bool charge_paused;              // text moved from one diversion into another

[[noreturn, gnu::cold, gnu::noinline]] void output_limit_exceeded() {
  // The message itself is not counted, nor anything after it.
  output_limited = false;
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

// ---------------------------------------------------------------- output stream

namespace {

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

// Whether `d` is held in the spill store.
inline bool spilled(const diversion *d) {
  return !d->capacity && d->used;
}

// Holds `d` in the spill store instead of memory.
void spill(diversion *d) {
  char *buffer = d->u.buffer;
  total_buffer_size -= d->capacity;
  d->capacity = 0;
  d->u.buffer = nullptr;
  spill_text *t = spill_new();
  spill_append(t, buffer, static_cast<size_t>(d->used));
  d->u.spill = t;
  free(buffer);
  d->used = 1;
}

// The current diversion, held in the spill store, is written in place in
// the store's write buffer.
void begin_spilled(diversion *d) {
  size_t room;
  output_cursor = spill_begin(d->u.spill, &room);
  output_unused = static_cast<int>(room);
}

void spilled_block(const char *text, size_t length) {
  size_t room;
  output_cursor = spill_write(output_cursor, text, length, &room);
  output_unused = static_cast<int>(room);
}

void output_sink(const char *text, size_t length) {
  output_text(text, length);
}

// Takes the writes of standard output into the own buffer, when that is
// allowed, the stream is fully buffered and it holds no bytes.
bool claim_stdout() {
  if (!stdout_claim_allowed) return false;
  limit_scope scope;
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
  limit_scope scope;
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
// While the stream holds nothing and has seen no error, the bytes go to
// its descriptor past its buffer, as the stream itself would write a full
// buffer, without being copied there first; a write that fails is done
// again through the stream, which then keeps the error for the check at
// exit.
bool push_stdout(const char *data, size_t n) {
  size_t done = 0;
  if (!ferror(stdout) && stream_pending(stdout) == 0)
    done = stream_write_past_buffer(data, n, stdout);
  if (done == n) return true;
  if (stream_write(data + done, n - done, 1, stdout) != 1) return false;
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

size_t output_write_through(const char *text, size_t length) {
  // A block of half a buffer or more goes out at once even when it fits:
  // copied, it would make the next block the one that goes out, copied or
  // not, so that half of the text would be copied.
  if (output_diversion != &div0 || output_file || !own_stdout || output_limited ||
      (length <= static_cast<size_t>(output_unused) && length < stdout_size / 2) ||
      ferror(stdout) || stream_pending(stdout) != 0)
    return 0;
  size_t held = stdout_size - static_cast<size_t>(output_unused);
  size_t done = stream_write_two_past_buffer(stdout_buffer, held, text, length, stdout);
  if (done == held + length) {
    output_cursor = stdout_buffer;
    output_unused = static_cast<int>(stdout_size);
    return length;
  }
  if (done < held) {
    // The own buffer keeps what did not go out; the block goes on the way
    // it goes without this.
    memmove(stdout_buffer, stdout_buffer + done, held - done);
    output_cursor = stdout_buffer + (held - done);
    output_unused = static_cast<int>(stdout_size - (held - done));
    return 0;
  }
  // Part of the block went out: the rest goes through the stream, which
  // keeps the error of its write for the check at exit.
  output_cursor = stdout_buffer;
  output_unused = static_cast<int>(stdout_size);
  size_t sent = done - held;
  if (stream_write(text + sent, length - sent, 1, stdout) == 1) stream_flush(stdout);
  return length;
}

void output_claim_stdout() {
  stdout_claim_allowed = fast_paths;
}

void output_set_limit(unsigned long long bytes, const char *text) {
  output_limited = true;
  output_left = bytes;
  output_limit_text = text;
  room_start = output_unused;
}

void output_charge(size_t bytes) {
  if (!output_limited) return;
  limit_scope scope;
  if (bytes > output_left) output_limit_exceeded();
  output_left -= bytes;
}

void make_room_for(size_t length) {
  diversion *cur = output_diversion;
  if (spilled(cur)) {
    size_t room;
    output_cursor = spill_flush(output_cursor, &room);
    output_unused = static_cast<int>(room);
    return;
  }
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
      begin_spilled(cur);
      return;
    }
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
  *output_cursor++ = static_cast<char>(c);
  output_unused--;
}

namespace {

inline void output_byte(int c) {
  if (output_file &&
      !(output_file == stdout && first_byte_claims && stdout_claim_allowed && first_claim())) {
    if (output_limited) charge(1);
    putc_unlocked(c, output_file);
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
    if (static_cast<size_t>(output_unused) < length) {
      // The current diversion is spilled, the block larger than the room.
      spilled_block(text, length);
      return;
    }
  }
  if (output_file) {
    // A short block goes byte by byte through the stream's inline putc,
    // a longer one through fwrite; either way a block that fits the
    // stream's buffer is only copied there.
    FILE *fp = output_file;
    if (length <= 32) {
      for (size_t i = 0; i < length; i++)
        if (putc_unlocked(static_cast<unsigned char>(text[i]), fp) == EOF)
          qx_error(1, errno, "%s", "ERROR: copying inserted file");
    } else if (stream_write(text, length, 1, fp) != 1) {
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
    int newlines = static_cast<int>(scan_newlines_in(text, length - 1));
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
      int newlines = static_cast<int>(scan_newlines_in(x, e - x));
      output_text(x, e - x);
      start_of_output_line = e[-1] == '\n';
      output_current_line = *line + newlines - (start_of_output_line ? 1 : 0);
      *line += newlines;
      x = e;
      continue;
    }
    const char *e = scan_find_char(x, end - x, '\n');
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
      if (!d->capacity && !d->used) {
        release_to_free_list(d);
      } else if (d->capacity) {
        d->used = d->capacity - output_unused;
        rank(d);
      } else {
        spill_end(output_cursor);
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
  } else if (d->used) {
    begin_spilled(d);
  } else {
    output_file = d->u.file;  // standard output, or nothing yet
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
    bool cur_empty = cur != &div0 && !cur->used && !cur->capacity;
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
      cur->u.spill = d->u.spill;
      cur->used = 1;
      begin_spilled(cur);
      d->u.spill = nullptr;
    } else {
      spill_read(d->u.spill, output_sink);
    }
    output_current_line = -1;
  }
  if (d->capacity) {
    if (!output_diversion) total_buffer_size -= d->capacity;
    free(d->u.buffer);
    d->u.buffer = nullptr;
    d->capacity = 0;
  } else if (d->u.spill) {
    spill_free(d->u.spill);
    d->u.spill = nullptr;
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
      xfprintf(stream, "D%d,%llu\n", d->number,
               static_cast<unsigned long long>(spill_size(d->u.spill)));
    }
    insert_diversion_helper(d);
    putc('\n', stream);
    last = d->number;
  }
  if (saved != last) xfprintf(stream, "D%d,0\n\n", saved);
}

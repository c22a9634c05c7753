// The profiler: the statistics of every definition called, the stack of
// calls and files being read (frames), the time-trace events written as
// frames end, and the reports written when the run ends.
//
// Time.  Each profiled call reads the clock twice, once as its name has
// been read and once as it ends; a file frame reads it as it is pushed and
// popped.  The clock is the processor's time-stamp counter where it runs at
// a constant rate (x86-64), else the monotonic clock.  A call's inclusive time covers the
// collection of its arguments (with the calls inside them) and the macro itself; its expansion is
// read after the call has ended, so the calls made there are calls of their own.  Self time is the
// inclusive time less that of the calls inside the arguments; the time of a call inside another
// call of the same definition is part of the outer one's inclusive time only.
//
// Files.  A file pushed while a call runs (include) is read only once the
// call has ended: its frame begins then.  A file read to its end while
// calls begun in it run on (their arguments go on below it) ends with the
// last of them; a call that ends while a file pushed inside its arguments
// is still being read cuts the file's frame there and the rest of the file
// goes on in a frame of its own.  So frames always nest, as the events of
// a trace must.
//
// Ending.  The report is written by profile_finish at the normal end of the
// run, by an at-exit handler when the run ends through exit (qxexit, a
// fatal error, a limit reached in the program), and by an action of the
// fatal-signal layer when a signal ends it (a signal from outside, the
// limit on processor time).  That last one runs in a signal handler: the
// reports are therefore made without allocating and without the standard
// streams, with write(2) from buffers of this unit, and every array the
// report reads grows by copying into a new array that replaces the old one
// only once complete (the old one is not freed), so a report made from a
// signal handler reads consistent memory.  A signal that comes while an
// event is being added to the trace's buffer loses that event.
#include "profile.h"

#include "../lib/error.h"
#include "../lib/fatal_signal.h"
#include "../lib/platform.h"
#include "../lib/xalloc.h"
#include "builtin.h"
#include "debug.h"
#include "forward.h"
#include "macro.h"
#include "messages.h"
#include "symtab.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "../lib/fopen_safer.h"

namespace {

// ---------------------------------------------------------------- settings

bool profile_wanted;       // --profile
const char *profile_name;  // its file; null: standard error
int profile_format;        // 0: not given, 't' table, 'f' folded
const char *trace_name;    // --time-trace
// Events shorter than this are left out of the trace.  At 50 us a run of
// a library of tens of thousands of definitions and millions of calls
// keeps its file to a few megabytes, while every call that costs enough to
// look at is there.
uint64_t granularity_ns = 50000;
bool running;
bool finished;

// ---------------------------------------------------------------- arrays

// An array that grows by copying into a new one, which replaces the old
// one only once complete; the old one is never freed (all of them
// together are smaller than the last), so a signal handler reading the
// array never reads freed memory.
template <typename T>
struct stable_array {
  T *items = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;
  // Makes room for one more item.
  void reserve_one() {
    if (count < room) return;
    uint32_t grown = room ? 2 * room : 64;
    T *bigger = static_cast<T *>(xcalloc(grown, sizeof(T)));
    if (count) memcpy(static_cast<void *>(bigger), items, count * sizeof(T));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    items = bigger;
    room = grown;
  }
  // Adds `v`; it is counted only once written.
  uint32_t add(const T &v) {
    reserve_one();
    items[count] = v;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return count++;
  }
};

// ---------------------------------------------------------------- records

// What the profiler knows of one definition.  A text macro's definition is
// told by its name and the place where it was made (a loop redefining a
// macro at one place makes one definition); a builtin's by its name and
// handler.
struct definition {
  const char *name;
  size_t name_len;
  const char *file;  // where it was made; null for a builtin
  int line;
  builtin_handler *handler;
  uint64_t calls;
  uint64_t arg_bytes;
  uint64_t expansion_bytes;
  uint64_t inclusive;  // ticks, of calls not inside another call of it
  uint64_t self;       // ticks
  int deepest;
  int active;  // its calls now running
};

enum frame_kind : unsigned char {
  frame_call,
  frame_input,
  frame_include,
  frame_reload,
  frame_freeze
};

// A call running or a file being read.
struct frame {
  uint64_t start;
  uint64_t child_calls;    // ticks of the calls inside its arguments (calls)
  uint64_t child_all;      // ticks of every frame directly inside it
  uint32_t def;            // calls: the definition
  uint32_t file;           // files: the name, in `files`
  uint32_t node;           // in the call tree, for folded stacks
  int parent_call;         // the call frame below it, or -1
  const void *source;      // files: the input source
  const char *where_file;  // calls: where the name was read
  int where_line;
  frame_kind kind;
  bool outermost;  // calls: no other call of its definition below it
  bool popped;     // files: read to the end, calls begun in it still run
};

// A file pushed while a call runs, whose frame begins when that call ends.
struct pending_file {
  const void *source;
  uint32_t file;
  uint32_t depth;  // the number of frames when it was pushed
};

// A node of the call tree: the stack of frames from the root to it.
struct tree_node {
  uint32_t parent;
  uint32_t key;   // a definition, or a file with key_file set
  uint64_t self;  // ticks
};
constexpr uint32_t key_file = 0x80000000u;

stable_array<definition> defs;  // [0] unused
stable_array<frame> frames;
stable_array<const char *> files;  // names of files read, each once
stable_array<tree_node> nodes;     // [0] the root
stable_array<uint32_t> order;      // room to sort the definitions in
stable_array<uint32_t> path;       // room for a path of the tree
pending_file pending[64];
int pending_count;
int top_call = -1;  // the topmost call frame
// Time: clock readings are in ticks, of the time-stamp counter where it
// can be used (cheaper to read than the clock, which is most of what a
// profiled call costs) or else nanoseconds of the monotonic clock; they
// become nanoseconds with one rate, measured against the clock at the
// start, so that the times of nested frames stay nested.
bool use_counter;
double ns_per_tick = 1;
uint64_t granularity_ticks;
uint64_t t0;

inline uint64_t clock_now() {
  return use_counter ? timestamp_counter() : monotonic_ns();
}

uint64_t ns_of(uint64_t ticks) {
  return static_cast<uint64_t>(static_cast<double>(ticks) * ns_per_tick);
}

// Measures the rate of the time-stamp counter against the clock over a
// fifth of a millisecond (a reading of each takes some 20 ns: the rate is
// good to 2 in 10,000); the counter is used only when that gives a likely
// rate.
void choose_clock() {
  if (!timestamp_counter_usable()) return;
  uint64_t ns0 = monotonic_ns(), c0 = timestamp_counter(), ns1, c1;
  do {
    ns1 = monotonic_ns();
    c1 = timestamp_counter();
  } while (ns1 - ns0 < 200000);
  if (c1 <= c0) return;
  double rate = static_cast<double>(ns1 - ns0) / static_cast<double>(c1 - c0);
  if (rate < 0.01 || rate > 100) return;
  use_counter = true;
  ns_per_tick = rate;
}

// ---------------------------------------------------------------- hashing

uint64_t hash_bytes(const void *p, size_t n, uint64_t h = 1469598103934665603ull) {
  auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

uint64_t hash_pointer(const void *p) {
  uint64_t x = reinterpret_cast<uintptr_t>(p);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

// An open-addressing table of 32-bit values (0: empty) under 64-bit keys
// that the caller compares; used in the main path only.
struct index_table {
  uint32_t *slots = nullptr;
  uint64_t *hashes = nullptr;
  uint32_t mask = 0;
  uint32_t used = 0;
};

void index_grow(index_table *t) {
  uint32_t size = t->mask ? 2 * (t->mask + 1) : 1024;
  auto *slots = static_cast<uint32_t *>(xcalloc(size, sizeof(uint32_t)));
  auto *hashes = static_cast<uint64_t *>(xcalloc(size, sizeof(uint64_t)));
  for (uint32_t i = 0; t->mask && i <= t->mask; i++) {
    if (!t->slots[i]) continue;
    uint32_t j = static_cast<uint32_t>(t->hashes[i]) & (size - 1);
    while (slots[j]) j = (j + 1) & (size - 1);
    slots[j] = t->slots[i];
    hashes[j] = t->hashes[i];
  }
  free(t->slots);
  free(t->hashes);
  t->slots = slots;
  t->hashes = hashes;
  t->mask = size - 1;
}

// The slot of the value under `h` for which `same` holds, or the empty
// slot where it goes.
template <typename Same>
uint32_t *index_find(index_table *t, uint64_t h, Same same) {
  if (2 * (t->used + 1) > t->mask + 1) index_grow(t);
  uint32_t j = static_cast<uint32_t>(h) & t->mask;
  while (t->slots[j] && !(t->hashes[j] == h && same(t->slots[j]))) j = (j + 1) & t->mask;
  if (!t->slots[j]) t->hashes[j] = h;
  return &t->slots[j];
}

index_table def_index;   // definitions by name and place
index_table sym_index;   // symbol records
index_table file_index;  // file names
index_table node_index;  // tree nodes by parent and key

// The definition in force of each symbol record that has had one.
struct symbol_entry {
  const symbol *sym;
  uint32_t def;
};
stable_array<symbol_entry> sym_entries;  // [0] unused

// The definitions of the symbols called lately, by the bits of their
// addresses: most calls find theirs here.
struct cached_symbol {
  const symbol *sym;
  uint32_t def;
};
cached_symbol sym_cache[256];

inline cached_symbol &cache_slot(const symbol *sym) {
  return sym_cache[(reinterpret_cast<uintptr_t>(sym) >> 4) & 255];
}

uint32_t definition_of(const char *name, size_t len, builtin_handler *handler, const char *file,
                       int line) {
  uint64_t h = hash_bytes(name, len);
  h = hash_bytes(&handler, sizeof handler, h);
  if (file) h = hash_bytes(file, strlen(file), h);
  h = hash_bytes(&line, sizeof line, h);
  uint32_t *slot = index_find(&def_index, h, [&](uint32_t d) {
    const definition &x = defs.items[d];
    return x.name_len == len && memcmp(x.name, name, len) == 0 && x.handler == handler &&
           x.line == line && (x.file == file || (x.file && file && strcmp(x.file, file) == 0));
  });
  if (*slot) return *slot;
  definition d = {};
  char *copy = static_cast<char *>(xmalloc(len + 1));
  memcpy(copy, name, len);
  copy[len] = '\0';
  d.name = copy;
  d.name_len = len;
  d.file = file ? xstrdup(file) : nullptr;
  d.line = line;
  d.handler = handler;
  *slot = defs.add(d);
  def_index.used++;
  order.add(0);
  return *slot;
}

// A definition of `sym` as it stands, made where the input is now.
uint32_t current_definition(const symbol *sym) {
  if (sym->value.kind == value_builtin)
    return definition_of(sym->name, sym->name_len, sym->value.handler, nullptr, 0);
  return definition_of(sym->name, sym->name_len, nullptr, current_file, current_line);
}

// The entry of `sym` in sym_entries, made when it has none.
uint32_t symbol_entry_of(const symbol *sym) {
  uint32_t *slot = index_find(&sym_index, hash_pointer(sym),
                              [&](uint32_t e) { return sym_entries.items[e].sym == sym; });
  if (!*slot) {
    *slot = sym_entries.add(symbol_entry{sym, 0});
    sym_index.used++;
  }
  return *slot;
}

uint32_t definition_of_symbol(const symbol *sym) {
  cached_symbol &c = cache_slot(sym);
  if (c.sym == sym) return c.def;
  uint32_t entry = symbol_entry_of(sym);
  symbol_entry &e = sym_entries.items[entry];
  // A record that got its value before the profiler started.
  if (!e.def) e.def = current_definition(sym);
  c.sym = sym;
  c.def = e.def;
  return e.def;
}

uint32_t file_id(const char *name) {
  size_t len = strlen(name);
  uint32_t *slot = index_find(&file_index, hash_bytes(name, len),
                              [&](uint32_t f) { return strcmp(files.items[f], name) == 0; });
  if (!*slot) {
    if (files.count == 0) files.add(nullptr);
    *slot = files.add(xstrdup(name));
    file_index.used++;
  }
  return *slot;
}

// The child of tree node `parent` for `key`.
uint32_t tree_child(uint32_t parent, uint32_t key) {
  uint64_t h =
      hash_pointer(reinterpret_cast<const void *>((static_cast<uint64_t>(parent) << 32) | key));
  uint32_t *slot = index_find(&node_index, h, [&](uint32_t n) {
    return nodes.items[n].parent == parent && nodes.items[n].key == key;
  });
  if (!*slot) {
    *slot = nodes.add(tree_node{parent, key, 0});
    node_index.used++;
  }
  return *slot;
}

// ---------------------------------------------------------------- output

// A buffered writer on a descriptor, with write(2) only.  `committed` is
// where the last whole record of the buffer ends.
struct writer {
  int fd = -1;
  const char *name = nullptr;  // null: standard error
  char *buf = nullptr;
  size_t size = 0;
  size_t len = 0;
  size_t committed = 0;
  bool failed = false;
  int error = 0;
};

writer profile_out;
writer trace_out;
char profile_buffer[1 << 14];
char trace_buffer[1 << 18];
bool trace_first = true;

void flush(writer *w) {
  size_t done = 0;
  while (done < w->len && !w->failed) {
    ssize_t n = write(w->fd, w->buf + done, w->len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w->failed = true;
      w->error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  w->len = w->committed = 0;
}

void put(writer *w, const char *p, size_t n) {
  while (n) {
    if (w->len == w->size) flush(w);
    size_t k = n < w->size - w->len ? n : w->size - w->len;
    memcpy(w->buf + w->len, p, k);
    w->len += k;
    p += k;
    n -= k;
  }
}

void put(writer *w, const char *s) {
  put(w, s, strlen(s));
}

void put_char(writer *w, char c) {
  put(w, &c, 1);
}

// `v` in decimal, right-aligned in `width` columns.
void put_u64(writer *w, uint64_t v, int width = 0) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = n; i < width; i++) put_char(w, ' ');
  while (n) put_char(w, digits[--n]);
}

// `v` / 10^`decimals` with that many decimals, right-aligned.
void put_fixed(writer *w, uint64_t v, int decimals, int width = 0) {
  uint64_t scale = 1;
  for (int i = 0; i < decimals; i++) scale *= 10;
  put_u64(w, v / scale, width - decimals - 1);
  put_char(w, '.');
  for (uint64_t d = scale / 10; d; d /= 10)
    put_char(w, static_cast<char>('0' + v % scale / d % 10));
}

// The length of the UTF-8 sequence at `p` (at most `n` bytes), or 0 when
// it is not a well-formed one.
size_t utf8_length(const unsigned char *p, size_t n) {
  unsigned c = p[0];
  size_t len;
  unsigned low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (n < len || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < len; i++)
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  return len;
}

// `n` bytes at `p` as a JSON string: well-formed UTF-8 as it is, quotes,
// backslashes and control bytes escaped, and any other byte as the
// character of the same number.
void put_json(writer *w, const char *p, size_t n, const char *prefix = "") {
  static const char hex[] = "0123456789abcdef";
  auto *b = reinterpret_cast<const unsigned char *>(p);
  put_char(w, '"');
  put(w, prefix);
  for (size_t i = 0; i < n;) {
    unsigned c = b[i];
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      put_char(w, static_cast<char>(c));
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8_length(b + i, n - i);
      if (len) {
        put(w, p + i, len);
        i += len;
        continue;
      }
    }
    if (c == '"' || c == '\\') {
      char e[2] = {'\\', static_cast<char>(c)};
      put(w, e, 2);
    } else if (c == '\n') {
      put(w, "\\n", 2);
    } else if (c == '\t') {
      put(w, "\\t", 2);
    } else {
      char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      put(w, e, 6);
    }
    i++;
  }
  put_char(w, '"');
}

// ns as microseconds with three decimals, the unit of trace events.
void put_us(writer *w, uint64_t ns) {
  put_fixed(w, ns, 3);
}

// The first bytes of the arguments of a call, joined by ", ", into `out`
// (at most `max`); returns their number.
size_t argument_detail(const profile_call &call, char *out, size_t max) {
  size_t n = 0;
  for (int i = 1; i < call.argc && n < max; i++) {
    if (i > 1) {
      size_t k = max - n < 2 ? max - n : 2;
      memcpy(out + n, ", ", k);
      n += k;
    }
    const token_value *v = call.argv[i];
    if (v->kind == value_builtin) {
      const builtin *bp = find_builtin_by_addr(v->handler);
      const char *name = bp ? bp->name : "";
      size_t len = strlen(name);
      for (const char *part : {"<", name, ">"}) {
        size_t k = part == name ? len : 1;
        if (k > max - n) k = max - n;
        memcpy(out + n, part, k);
        n += k;
      }
    } else if (v->marked) {
      size_t flat = forward_flat_copy(v->text, v->len, out + n, max - n);
      n += flat < max - n ? flat : max - n;
    } else {
      size_t k = v->len < max - n ? v->len : max - n;
      memcpy(out + n, v->text, k);
      n += k;
    }
  }
  return n;
}

const char *const kind_names[] = {"call", "input", "include", "reload", "freeze"};

// The trace event of frame `f`, which ended at `end`.
void trace_event(const frame &f, uint64_t end, const profile_call *call) {
  writer *w = &trace_out;
  if (w->len + 8192 > w->size) flush(w);
  put(w, trace_first ? "\n" : ",\n");
  trace_first = false;
  put(w, "{\"pid\":1,\"tid\":0,\"ph\":\"X\",\"ts\":");
  put_us(w, ns_of(f.start - t0));
  put(w, ",\"dur\":");
  put_us(w, ns_of(end - t0) - ns_of(f.start - t0));
  put(w, ",\"name\":");
  if (f.kind == frame_call) {
    const definition &d = defs.items[f.def];
    put_json(w, d.name, d.name_len);
    put(w, ",\"args\":{\"file\":");
    put_json(w, f.where_file, strlen(f.where_file));
    put(w, ",\"line\":");
    put_u64(w, static_cast<uint64_t>(f.where_line < 0 ? 0 : f.where_line));
    if (call && call->argc > 1) {
      char detail[64];
      size_t n = argument_detail(*call, detail, sizeof detail);
      put(w, ",\"detail\":");
      put_json(w, detail, n);
    }
    put(w, "}}");
  } else {
    const char *name = files.items[f.file];
    put_json(w, name, strlen(name));
    put(w, ",\"args\":{\"detail\":\"");
    put(w, kind_names[f.kind]);
    put(w, "\"}}");
  }
  w->committed = w->len;
}

// ---------------------------------------------------------------- frames

void open_file_frame(const void *source, uint32_t file, frame_kind kind, uint64_t now) {
  frame f = {};
  f.start = now;
  f.file = file;
  f.source = source;
  f.kind = kind;
  f.parent_call = top_call;
  if (profile_format == 'f')
    f.node = tree_child(frames.count ? frames.items[frames.count - 1].node : 0, file | key_file);
  frames.add(f);
}

// Ends the top frame at `now`; `call` tells about a call ending normally.
void close_top(uint64_t now, const profile_call *call) {
  frame &f = frames.items[frames.count - 1];
  uint64_t dur = now - f.start;
  if (f.kind == frame_call) {
    definition &d = defs.items[f.def];
    d.active--;
    if (f.outermost) d.inclusive += dur;
    d.self += dur - f.child_calls;
    if (call) {
      uint64_t bytes = 0;
      for (int i = 1; i < call->argc; i++) {
        const token_value *v = call->argv[i];
        if (v->kind == value_builtin) continue;
        bytes += v->marked ? forward_flat_copy(v->text, v->len, nullptr, 0) : v->len;
      }
      d.arg_bytes += bytes;
      d.expansion_bytes += call->expansion_text ? forward_flat_copy(call->expansion_text,
                                                                    call->expansion, nullptr, 0)
                                                : call->expansion;
    }
    if (f.parent_call >= 0) frames.items[f.parent_call].child_calls += dur;
    top_call = f.parent_call;
  }
  if (frames.count > 1) frames.items[frames.count - 2].child_all += dur;
  if (profile_format == 'f') nodes.items[f.node].self += dur - f.child_all;
  if (trace_out.fd >= 0 && (f.kind != frame_call || dur >= granularity_ticks))
    trace_event(f, now, call);
  frames.count--;
}

// Ends the file frames on top that were read to their end.
void close_popped(uint64_t now) {
  while (frames.count && frames.items[frames.count - 1].kind != frame_call &&
         frames.items[frames.count - 1].popped)
    close_top(now, nullptr);
}

// ---------------------------------------------------------------- reports

// Where definition `d` was made, for the table.
void put_place(writer *w, const definition &d) {
  if (d.handler) {
    const builtin *bp = find_builtin_by_addr(d.handler);
    put(w, "builtin");
    if (bp && (strlen(bp->name) != d.name_len || memcmp(bp->name, d.name, d.name_len) != 0)) {
      put_char(w, ' ');
      put(w, bp->name);
    }
  } else if (d.line > 0 && d.file) {
    put(w, d.file);
    put_char(w, ':');
    put_u64(w, static_cast<uint64_t>(d.line));
  } else {
    put(w, "-");
  }
}

// Whether definition a goes before b: more self time, then more calls,
// then by name.
bool table_before(uint32_t a, uint32_t b) {
  const definition &x = defs.items[a], &y = defs.items[b];
  if (x.self != y.self) return x.self > y.self;
  if (x.calls != y.calls) return x.calls > y.calls;
  size_t n = x.name_len < y.name_len ? x.name_len : y.name_len;
  int c = memcmp(x.name, y.name, n);
  if (c) return c < 0;
  if (x.name_len != y.name_len) return x.name_len < y.name_len;
  return a < b;
}

// Sorts order[0, n) with table_before: a heap sort, which needs no memory
// of its own.
void sort_order(uint32_t *v, uint32_t n) {
  auto sift = [&](uint32_t i, uint32_t size) {
    while (true) {
      uint32_t worst = i, l = 2 * i + 1, r = l + 1;
      if (l < size && table_before(v[worst], v[l])) worst = l;
      if (r < size && table_before(v[worst], v[r])) worst = r;
      if (worst == i) return;
      uint32_t t = v[i];
      v[i] = v[worst];
      v[worst] = t;
      i = worst;
    }
  };
  for (uint32_t i = n / 2; i-- > 0;) sift(i, n);
  for (uint32_t end = n; end > 1; end--) {
    uint32_t t = v[0];
    v[0] = v[end - 1];
    v[end - 1] = t;
    sift(0, end - 1);
  }
}

void write_table(writer *w, uint64_t now) {
  uint32_t n = 0;
  uint64_t calls = 0, self = 0, args = 0, expansion = 0;
  for (uint32_t d = 1; d < defs.count && n < order.count; d++) {
    const definition &x = defs.items[d];
    if (!x.calls) continue;
    order.items[n++] = d;
    calls += x.calls;
    self += x.self;
    args += x.arg_bytes;
    expansion += x.expansion_bytes;
  }
  sort_order(order.items, n);
  put(w, "qx profile: ");
  put_u64(w, calls);
  put(w, " calls of ");
  put_u64(w, n);
  put(w, n == 1 ? " definition, " : " definitions, ");
  put_fixed(w, ns_of(self) / 1000, 3);
  put(w, " ms in calls of a run of ");
  put_fixed(w, ns_of(now - t0) / 1000, 3);
  put(w,
      " ms\n"
      "  calls      number of calls\n"
      "  incl ms    inclusive time: from the name read to the end of the call, with the\n"
      "             calls in its arguments (a call within one of the same definition is\n"
      "             counted once, in the outer one); its expansion is read after it\n"
      "  self ms    the inclusive time less that of the calls in its arguments\n"
      "  self%      share of the time in calls\n"
      "  args       bytes of arguments collected\n"
      "  expansion  bytes of expansion produced\n"
      "  depth      deepest nesting (1: not in the arguments of another call)\n"
      "  defined    where a text macro was defined, or the builtin it is\n"
      "Rows are definitions: a macro redefined elsewhere has a row for each.\n"
      "\n"
      "     calls     incl ms     self ms  self%          args     expansion  depth  name  "
      "defined\n");
  for (uint32_t i = 0; i < n; i++) {
    const definition &x = defs.items[order.items[i]];
    put_u64(w, x.calls, 10);
    put_fixed(w, ns_of(x.inclusive) / 1000, 3, 12);
    put_fixed(w, ns_of(x.self) / 1000, 3, 12);
    put_fixed(w, self ? x.self * 1000 / self : 0, 1, 7);
    put_char(w, '%');
    put_u64(w, x.arg_bytes, 14);
    put_u64(w, x.expansion_bytes, 14);
    put_u64(w, static_cast<uint64_t>(x.deepest), 7);
    put(w, "  ");
    put(w, x.name, x.name_len);
    put(w, "  ");
    put_place(w, x);
    put_char(w, '\n');
  }
  put_u64(w, calls, 10);
  put(w, "            ");
  put_fixed(w, ns_of(self) / 1000, 3, 12);
  put(w, "  100.0%");
  put_u64(w, args, 14);
  put_u64(w, expansion, 14);
  put(w, "         total\n");
}

// A name as a frame of a folded stack: the separators ";" and newlines
// become "_".
void put_frame_name(writer *w, const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    put_char(w, c == ';' || c == '\n' || c == '\r' ? '_' : c);
  }
}

void write_folded(writer *w) {
  for (uint32_t i = 1; i < nodes.count; i++) {
    if (!nodes.items[i].self) continue;
    uint32_t depth = 0;
    for (uint32_t k = i; k && depth < path.count; k = nodes.items[k].parent)
      path.items[depth++] = k;
    while (depth) {
      uint32_t key = nodes.items[path.items[--depth]].key;
      if (key & key_file) {
        const char *name = files.items[key & ~key_file];
        put_frame_name(w, name, strlen(name));
      } else {
        put_frame_name(w, defs.items[key].name, defs.items[key].name_len);
      }
      put_char(w, depth ? ';' : ' ');
    }
    put_u64(w, ns_of(nodes.items[i].self));
    put_char(w, '\n');
  }
}

void write_trace_end() {
  writer *w = &trace_out;
  // The totals of each definition, longest first, each on a row of its own.
  uint32_t n = 0;
  for (uint32_t d = 1; d < defs.count && n < order.count; d++)
    if (defs.items[d].calls) order.items[n++] = d;
  // Sorted by inclusive time, the order of the totals.
  for (uint32_t i = 1; i < n; i++) {
    uint32_t v = order.items[i], j = i;
    while (j > 0 && defs.items[order.items[j - 1]].inclusive < defs.items[v].inclusive) {
      order.items[j] = order.items[j - 1];
      j--;
    }
    order.items[j] = v;
    if (i > 4096) break;  // enough rows; the rest keep their place
  }
  for (uint32_t i = 0; i < n; i++) {
    const definition &d = defs.items[order.items[i]];
    if (w->len + 8192 > w->size) flush(w);
    put(w, trace_first ? "\n" : ",\n");
    trace_first = false;
    put(w, "{\"pid\":1,\"tid\":");
    put_u64(w, i + 1);
    put(w, ",\"ph\":\"X\",\"ts\":0,\"dur\":");
    put_us(w, ns_of(d.inclusive));
    put(w, ",\"name\":");
    put_json(w, d.name, d.name_len, "Total ");
    put(w, ",\"args\":{\"count\":");
    put_u64(w, d.calls);
    put(w, ",\"avg ms\":");
    put_fixed(w, ns_of(d.inclusive) / d.calls / 1000, 3);
    put(w, "}}");
    w->committed = w->len;
  }
  put(w, trace_first ? "\n" : ",\n");
  put(w,
      "{\"cat\":\"\",\"pid\":1,\"tid\":0,\"ts\":0,\"ph\":\"M\",\"name\":\"process_name\","
      "\"args\":{\"name\":\"qx\"}},\n"
      "{\"cat\":\"\",\"pid\":1,\"tid\":0,\"ts\":0,\"ph\":\"M\",\"name\":\"thread_name\","
      "\"args\":{\"name\":\"qx\"}}\n],\n\"beginningOfTime\":0\n}\n");
  flush(w);
}

// Ends every frame and writes the reports.  From a signal handler
// (`in_signal`), the trace's buffer drops an event being added.
void finish(bool in_signal) {
  if (finished || !running) return;
  finished = true;
  if (in_signal) trace_out.len = trace_out.committed;
  uint64_t now = clock_now();
  while (frames.count) close_top(now, nullptr);
  if (trace_out.fd >= 0) write_trace_end();
  if (profile_out.fd >= 0) {
    if (profile_format == 'f')
      write_folded(&profile_out);
    else
      write_table(&profile_out, now);
    flush(&profile_out);
  }
}

// Reports a failed write of the files; true when there was one.
bool report_failures() {
  bool failed = false;
  for (writer *w : {&trace_out, &profile_out}) {
    if (w->fd < 0 || !w->failed || !w->name) continue;
    error(0, w->error, "error writing `%s'", w->name);
    failed = true;
  }
  return failed;
}

void finish_at_exit() {
  if (finished || !running) return;
  if (profile_out.fd == STDERR_FILENO) {
    sync_stdout_buffer();
    fflush(stdout);
  }
  finish(false);
  report_failures();
}

void finish_at_signal() {
  finish(true);
}

int open_output(const char *name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) fd = fd_safer(fd);
  if (fd < 0) error(1, errno, "cannot open `%s'", name);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool has_suffix(const char *name, const char *suffix) {
  size_t n = strlen(name), k = strlen(suffix);
  return n >= k && strcmp(name + n - k, suffix) == 0;
}

}  // namespace

bool profile_option(int kind, const char *value) {
  switch (kind) {
    case 'p':
      profile_wanted = true;
      profile_name = value && *value ? value : nullptr;
      return true;
    case 'f':
      if (strcmp(value, "table") == 0)
        profile_format = 't';
      else if (strcmp(value, "folded") == 0)
        profile_format = 'f';
      else
        return false;
      return true;
    case 't':
      if (!*value) return false;
      trace_name = value;
      return true;
    case 'g': {
      if (*value < '0' || *value > '9') return false;
      uint64_t us = 0;
      for (; *value >= '0' && *value <= '9'; value++) {
        if (us > 1000000000000ull) return false;
        us = us * 10 + static_cast<unsigned>(*value - '0');
      }
      if (*value) return false;
      granularity_ns = us * 1000;
      return true;
    }
    default:
      return false;
  }
}

void profile_start() {
  if (!profile_wanted && !trace_name) return;
  if (profile_wanted) {
    if (!profile_format)
      profile_format = profile_name && has_suffix(profile_name, ".folded") ? 'f' : 't';
    profile_out.name = profile_name;
    profile_out.fd = profile_name ? open_output(profile_name) : STDERR_FILENO;
    profile_out.buf = profile_buffer;
    profile_out.size = sizeof profile_buffer;
  } else {
    profile_format = 't';
  }
  if (trace_name) {
    trace_out.name = trace_name;
    trace_out.fd = open_output(trace_name);
    trace_out.buf = trace_buffer;
    trace_out.size = sizeof trace_buffer;
    put(&trace_out, "{\"traceEvents\":[");
    trace_out.committed = trace_out.len;
  }
  defs.add(definition{});
  sym_entries.add(symbol_entry{});
  nodes.add(tree_node{});
  path.add(0);
  choose_clock();
  granularity_ticks = static_cast<uint64_t>(static_cast<double>(granularity_ns) / ns_per_tick);
  t0 = clock_now();
  running = true;
  debug_level |= debug_profile;
  atexit(finish_at_exit);
  at_fatal_signal(finish_at_signal);
}

void profile_finish() {
  if (!running || finished) return;
  if (profile_out.fd == STDERR_FILENO) {
    sync_stdout_buffer();
    fflush(stdout);
  }
  finish(false);
  if (report_failures()) retcode = 1;
}

void profile_call_begin(const symbol *sym) {
  uint32_t def = definition_of_symbol(sym);
  definition &d = defs.items[def];
  uint32_t node = 0;
  if (profile_format == 'f') {
    node = tree_child(frames.count ? frames.items[frames.count - 1].node : 0, def);
    if (path.count < frames.count + 2) path.add(0);
  }
  // Written in place; counted once complete.
  frames.reserve_one();
  frame &f = frames.items[frames.count];
  f.child_calls = f.child_all = 0;
  f.def = def;
  f.node = node;
  f.where_file = current_file;
  f.where_line = current_line;
  f.kind = frame_call;
  f.popped = false;
  f.outermost = d.active++ == 0;
  f.parent_call = top_call;
  d.calls++;
  if (expansion_level + 1 > d.deepest) d.deepest = expansion_level + 1;
  f.start = clock_now();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  top_call = static_cast<int>(frames.count++);
}

void profile_call_end(const profile_call &call) {
  uint64_t now = clock_now();
  if (top_call < 0) return;
  // File frames above the call, pushed inside its arguments: cut there,
  // and what is still to be read goes on in frames of their own.
  uint32_t call_index = static_cast<uint32_t>(top_call);
  frame reopen[8];
  int reopened = 0;
  while (frames.count > call_index + 1) {
    frame f = frames.items[frames.count - 1];
    close_top(now, nullptr);
    if (!f.popped && reopened < 8) reopen[reopened++] = f;
  }
  close_top(now, &call);
  while (reopened) {
    const frame &f = reopen[--reopened];
    open_file_frame(f.source, f.file, f.kind, now);
  }
  // Files the call pushed begin now.
  int kept = 0;
  for (int i = 0; i < pending_count; i++) {
    if (pending[i].depth == call_index + 1)
      open_file_frame(pending[i].source, pending[i].file, frame_include, now);
    else
      pending[kept++] = pending[i];
  }
  pending_count = kept;
  close_popped(now);
}

void profile_definition(const symbol *sym) {
  if (!running) return;
  uint32_t def = current_definition(sym);
  uint32_t entry = symbol_entry_of(sym);
  sym_entries.items[entry].def = def;
  cached_symbol &c = cache_slot(sym);
  c.sym = sym;
  c.def = def;
}

void profile_file_pushed(const void *source, const char *name) {
  if (!running) return;
  uint32_t file = file_id(name);
  // Pushed by a call (include): read once the call has ended.
  if (frames.count && frames.items[frames.count - 1].kind == frame_call) {
    if (pending_count < 64) pending[pending_count++] = {source, file, frames.count};
    return;
  }
  open_file_frame(source, file, frame_input, clock_now());
}

void profile_file_popped(const void *source) {
  if (!running) return;
  for (uint32_t i = frames.count; i-- > 0;) {
    frame &f = frames.items[i];
    if (f.kind == frame_call || f.source != source || f.popped) continue;
    if (i + 1 == frames.count) {
      uint64_t now = clock_now();
      close_top(now, nullptr);
      close_popped(now);
    } else {
      f.popped = true;
    }
    return;
  }
  for (int i = 0; i < pending_count; i++) {
    if (pending[i].source != source) continue;
    pending[i] = pending[--pending_count];
    return;
  }
}

void profile_frozen_begin(const char *name, bool writing) {
  if (!running) return;
  open_file_frame(nullptr, file_id(name), writing ? frame_freeze : frame_reload, clock_now());
}

void profile_frozen_end() {
  if (!running || !frames.count) return;
  close_top(clock_now(), nullptr);
}

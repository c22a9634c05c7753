// The input stack (files, expansion strings, builtin references, wrapped
// text) with the current location, and the token scanner that reads from
// it under the current quote and comment delimiters.
#include "input.h"

#include "../lib/error.h"
#include "../lib/obstack.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "output.h"
#include "debug.h"
#include "forward.h"

#include "fast_paths.h"
#include "scan.h"
#include "profile.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

delimiter lquote, rquote, bcomm, ecomm;
unsigned delimiter_generation;
const char *current_file = "";
int current_line;
input_source *isp;
bool input_change;
bool start_of_input_line;
bool word_char[256];

namespace {

constexpr size_t file_buffer_size = 1 << 16;
// The buffer of the last file read to its end, kept for the next file:
// files are pushed and popped last-in first-out, and an include in a loop
// then reuses one buffer instead of asking the allocator for 64 KiB each
// time (which some allocators serve with a fresh mapping every time).
unsigned char *spare_file_buffer;

obstack *current_input;  // records and texts of the input stack
obstack *wrapup_stack;   // records and texts of wrapped text
obstack file_names;      // every file name seen; lives for the whole run
obstack token_stack;     // text of the current token
// Where a quoted string being read goes: the token stack, or the argument
// that read_quoted_string reads it into, whose growing object held
// `sink_start` bytes before the string.
obstack *string_sink = &token_stack;
size_t sink_start;
char *token_bottom;
input_source *next;  // string source under construction
input_source *wsp;   // top of the wrap-up stack
bool token_raw_nul;  // the current token's text holds a NUL byte read as input

// Characters that may start a word.
bool word_start[256];

void init_char_tables() {
  for (int c = 0; c < 256; c++) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    word_start[c] = alpha;
    word_char[c] = alpha || (c >= '0' && c <= '9');
  }
}

void cancel_next() {
  if (next) {
    obstack_free(current_input, next);
    next = nullptr;
  }
}

input_source *new_source(source_kind kind) {
  auto *s = static_cast<input_source *>(obstack_alloc(current_input, sizeof(input_source)));
  *s = input_source{};
  s->kind = kind;
  return s;
}

// Reads the next block of a file source; false at end of file or error.
bool refill(input_source *s) {
  if (s->at_end) return false;
  ssize_t n;
  do n = read(fileno(s->stream), s->buffer, file_buffer_size);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0) s->read_error = true;
    s->at_end = true;
    s->text_pos = s->text_end = s->buffer;
    s->buffer[0] = '\0';
    return false;
  }
  s->text_pos = s->buffer;
  s->text_end = s->buffer + n;
  s->buffer[n] = '\0';  // a sentinel that ends every scan of the buffer
  return true;
}

// Gives unread bytes of a buffered standard input back to the descriptor,
// so that its position matches what was consumed.
bool sync_stdin() {
  for (input_source *s = isp; s; s = s->below) {
    if (s->kind != file_source || s->stream != stdin) continue;
    off_t unread = s->text_end - s->text_pos;
    if (unread == 0) return true;
    if (lseek(STDIN_FILENO, 0, SEEK_CUR) < 0) return true;  // not seekable
    if (lseek(STDIN_FILENO, -unread, SEEK_CUR) < 0) return false;
    s->text_end = s->text_pos;
    return true;
  }
  return true;
}

void pop_input() {
  input_source *s = isp;
  if (s->kind == file_source) {
    if (debug_level & debug_profile) profile_file_popped(s);
    if ((debug_level & debug_trace_input) && debug) {
      debug_message_prefix();
      if (s->below)
        xfprintf(debug, "input reverted to %s, line %d\n", s->below->file_name, s->below->line);
      else
        xfprintf(debug, "input exhausted\n");
    }
    if (s->read_error) {
      qx_error(warning_status, 0, "%s", "read error");
      if (s->close_at_end) fclose(s->stream);
      retcode = 1;
    } else if (s->close_at_end && fclose(s->stream) == EOF) {
      qx_error(warning_status, errno, "%s", "error reading file");
      retcode = 1;
    }
    if (spare_file_buffer)
      free(s->buffer);
    else
      spare_file_buffer = s->buffer;
    start_of_input_line = s->line_start_on_push;
    output_current_line = -1;
  } else if (s->kind != string_source && s->kind != builtin_source) {
    qx_internal_error("INTERNAL ERROR: input stack botch in pop_input ()");
  }
  input_source *below = s->below;
  if (s->heap) {
    // The text of a marker, outside the arena: what lies above it in the
    // arena stays.
    free(s);
    isp = below;
    input_change = true;
    return;
  }
  if (s->marked) marked_sources--;
  obstack_free(current_input, s);
  next = nullptr;
  isp = below;
  input_change = true;
}

bool string_exhausted(const input_source *s) {
  return s->text_pos >= s->text_end || (*s->text_pos == '\0' && !s->marked);
}

// Replaces the marker at the read position of the top source by its text.
void expand_marker(input_source *s) {
  const forward_ref *ref = marker_ref(s->text_pos);
  s->text_pos += forward_marker_len;
  forward_push_text(ref, 0, forward_count(ref));
}

}  // namespace

void input_init() {
  current_file = "";
  current_line = 0;
  current_input = static_cast<obstack *>(xmalloc(sizeof(obstack)));
  obstack_init(current_input);
  wrapup_stack = static_cast<obstack *>(xmalloc(sizeof(obstack)));
  obstack_init(wrapup_stack);
  obstack_init(&file_names);
  obstack_init(&token_stack);
  obstack_alloc(&token_stack, 1);
  token_bottom = static_cast<char *>(obstack_finish(&token_stack));
  isp = wsp = next = nullptr;
  start_of_input_line = false;
  init_char_tables();
  close_stdin_sync = sync_stdin;
  set_quotes(nullptr, nullptr);
  set_comment("#", "\n");
}

void push_file(FILE *stream, const char *name, bool close_at_end) {
  cancel_next();
  if ((debug_level & debug_trace_input) && debug) {
    debug_message_prefix();
    xfprintf(debug, "input read from %s\n", name);
  }
  input_source *s = new_source(file_source);
  s->file_name = obstack_copy0(&file_names, name, strlen(name));
  s->line = 1;
  s->stream = stream;
  s->close_at_end = close_at_end;
  s->line_start_on_push = start_of_input_line;
  s->buffer = spare_file_buffer ? spare_file_buffer
                                : static_cast<unsigned char *>(xmalloc(file_buffer_size + 1));
  spare_file_buffer = nullptr;
  s->text_pos = s->text_end = s->buffer;
  input_change = true;
  output_current_line = -1;
  s->below = isp;
  isp = s;
  if (debug_level & debug_profile) profile_file_pushed(s, s->file_name);
}

void push_macro(builtin_handler *handler) {
  cancel_next();
  input_source *s = new_source(builtin_source);
  s->file_name = current_file;
  s->line = current_line;
  s->handler = handler;
  input_change = true;
  s->below = isp;
  isp = s;
}

obstack *push_string_init() {
  if (next) qx_internal_error("INTERNAL ERROR: recursive push_string!");
  // An exhausted string on top can go now: nothing above it is in use, and
  // dropping it keeps memory bounded by the live text in tail recursion.
  pop_exhausted_strings();
  next = new_source(string_source);
  next->file_name = current_file;
  next->line = current_line;
  return current_input;
}

void push_string_cancel() {
  cancel_next();
}

bool push_string_marked() {
  return next && next->marked;
}

void note_marked_expansion() {
  if (next) next->marked = true;
}

void pop_exhausted_strings() {
  while (isp && isp->kind == string_source && string_exhausted(isp)) {
    input_source *s = isp;
    if (s->heap) {
      pop_input();
      continue;
    }
    // An expansion in the arena, as pop_input drops it.
    if (s->marked) marked_sources--;
    isp = s->below;
    obstack_free(current_input, s);
    next = nullptr;
    input_change = true;
  }
}

const char *push_string_finish() {
  if (!next) return nullptr;
  size_t len = obstack_object_size(current_input);
  if (len == 0) {
    obstack_free(current_input, next);
    next = nullptr;
    return nullptr;
  }
  obstack_1grow(current_input, '\0');
  auto *text = static_cast<unsigned char *>(obstack_finish(current_input));
  next->text_pos = text;
  next->text_end = text + len;
  if (next->marked) marked_sources++;
  next->below = isp;
  isp = next;
  input_change = true;
  next = nullptr;
  return reinterpret_cast<const char *>(text);
}

void push_wrapup(const char *text) {
  auto *s = static_cast<input_source *>(obstack_alloc(wrapup_stack, sizeof(input_source)));
  memset(static_cast<void *>(s), 0, sizeof *s);
  s->kind = string_source;
  s->file_name = current_file;
  s->line = current_line;
  size_t len = strlen(text);
  auto *copy = reinterpret_cast<unsigned char *>(obstack_copy0(wrapup_stack, text, len));
  s->text_pos = copy;
  s->text_end = copy + len;
  s->below = wsp;
  wsp = s;
}

bool pop_wrapup() {
  next = nullptr;
  obstack_free(current_input, nullptr);
  free(current_input);
  if (wsp) {
    current_input = wrapup_stack;
    wrapup_stack = static_cast<obstack *>(xmalloc(sizeof(obstack)));
    obstack_init(wrapup_stack);
    isp = wsp;
    wsp = nullptr;
    input_change = true;
    return true;
  }
  current_input = nullptr;
  obstack_free(&token_stack, nullptr);
  obstack_free(&file_names, nullptr);
  obstack_free(wrapup_stack, nullptr);
  free(wrapup_stack);
  wrapup_stack = nullptr;
  free(spare_file_buffer);
  spare_file_buffer = nullptr;
  close_stdin_sync = nullptr;
  return false;
}

int peek_input() {
  for (input_source *s = isp; s; s = s->below) {
    switch (s->kind) {
      case string_source:
        if (!string_exhausted(s))
          return *s->text_pos ? *s->text_pos : forward_first_byte(s->text_pos);
        break;
      case file_source:
        if (s->text_pos < s->text_end || refill(s)) return *s->text_pos;
        break;
      case builtin_source:
        return char_builtin;
      default:
        qx_internal_error("INTERNAL ERROR: input stack botch in peek_input ()");
    }
  }
  return char_end_of_input;
}

int next_char_1() {
  while (isp) {
    input_source *s = isp;
    if (input_change) {
      current_file = s->file_name;
      current_line = s->line;
      input_change = false;
    }
    switch (s->kind) {
      case string_source:
        if (s->text_pos < s->text_end) {
          if (*s->text_pos == 0 && s->marked) {
            expand_marker(s);
            continue;
          }
          unsigned char c = *s->text_pos++;
          if (c) return c;
        }
        pop_input();
        continue;
      case file_source: {
        if (start_of_input_line) {
          start_of_input_line = false;
          current_line = ++s->line;
        }
        if (s->text_pos >= s->text_end && !refill(s)) {
          pop_input();
          continue;
        }
        unsigned char c = *s->text_pos++;
        if (c == '\n') start_of_input_line = true;
        return c;
      }
      case builtin_source:
        pop_input();
        return char_builtin;
      default:
        qx_internal_error("INTERNAL ERROR: input stack botch in next_char ()");
    }
  }
  current_file = "";
  current_line = 0;
  return char_end_of_input;
}

void init_macro_token(token_value *value) {
  if (!isp || isp->kind != builtin_source)
    qx_internal_error("INTERNAL ERROR: bad call to init_macro_token ()");
  value->kind = value_builtin;
  value->handler = isp->handler;
  value->text = nullptr;
  value->len = 0;
}

// ---------------------------------------------------------------- scanner

namespace {

void set_delimiter(delimiter *d, const char *s) {
  delimiter_generation++;
  free(d->string);
  d->length = strlen(s);
  d->string = xmemdup0(s, d->length);
}

// Whether the character `c`, just consumed, starts delimiter `d`; the rest
// of a longer delimiter is consumed on success.
inline bool starts(int c, const delimiter &d) {
  if (d.length == 0 || c != static_cast<unsigned char>(d.string[0]) || c == 0) return false;
  return d.length == 1 || match_input(d.string + 1, d.length - 1, true);
}

// Whether the next input holds delimiter `d`; nothing is consumed.
inline bool peeks(int c, const delimiter &d) {
  if (d.length == 0 || c != static_cast<unsigned char>(d.string[0]) || c == 0) return false;
  return match_input(d.string, d.length, false);
}

// The kind of a one-character token.
inline token_kind char_token_kind(int ch) {
  switch (ch) {
    case '(':
      return token_open;
    case ',':
      return token_comma;
    case ')':
      return token_close;
    default:
      return token_simple;
  }
}

// Copies the marker at `q`, the read position of the marked source `s`,
// into the quoted string being read, when its text would read back the same
// inside the string.
bool keep_marker(input_source *s, const unsigned char *q) {
  if (!s->marked || q >= s->text_end || *q || token_raw_nul || !forward_keep_in_string(q))
    return false;
  obstack_grow(string_sink, q, forward_marker_len);
  s->text_pos = q + forward_marker_len;
  token_marked = true;
  return true;
}

// Appends a byte read as input to the quoted string being read.  A NUL
// byte in a string that keeps markers turns the markers so far into text,
// so that the NUL can be told from them.
void grow_string_byte(int c) {
  if (c == 0 && token_marked) {
    size_t len = obstack_object_size(string_sink) - sink_start;
    char *copy = static_cast<char *>(xmalloc(len + 1));
    memcpy(copy, obstack_base(string_sink) + sink_start, len);
    obstack_shrink(string_sink, len);
    forward_grow_flat(string_sink, copy, len);
    free(copy);
    token_marked = false;
  }
  if (c == 0) token_raw_nul = true;
  obstack_1grow(string_sink, c);
}

// The bytes that stop a run of quoted text or of a comment: NUL and two
// delimiter bytes, as a table and as the bytes themselves, rebuilt when the
// delimiters change.
struct run_stops {
  bool stop[256];
  unsigned char b1, b2;
  unsigned generation;
  bool built;
};
run_stops quote_stops, comment_stops;
run_stops line_stops;  // NUL and newline, for skip_line_run

const run_stops &current_stops(run_stops *st, const delimiter &d1, const delimiter &d2) {
  if (!st->built || st->generation != delimiter_generation) {
    memset(st->stop, 0, sizeof st->stop);
    st->b1 = static_cast<unsigned char>(d1.string[0]);
    st->b2 = static_cast<unsigned char>(d2.string[0]);
    st->stop[0] = st->stop[st->b1] = st->stop[st->b2] = true;
    st->generation = delimiter_generation;
    st->built = true;
  }
  return *st;
}

// The first byte in [q, end) that stops a run, or `end`.
inline const unsigned char *find_stop(const unsigned char *q, const unsigned char *end,
                                      const run_stops &st) {
  return scan_find3(q, end, st.b1, st.b2);
}

// What scan_quoted_run and scan_comment_run return besides a byte.
enum { run_continues = -1, run_complete = -2 };

// Ends a run of quoted text of `s` begun at `p` at the stop `x` (the end
// of the text for run_continues): copies the text before it and consumes
// it, and the closing quote too when the string is complete.
int finish_quoted_run(input_source *s, const unsigned char *p, const unsigned char *x, int r) {
  obstack_grow(string_sink, p, x - p);
  consume_bytes(s, r == run_complete ? x + 1 : x);
  return r;
}

// The end of a run of quoted text under one-byte quotes from `q`, `*depth`
// adjusted for the quotes on the way: the right quote that brings the
// depth to zero, a NUL byte, or `end`.
inline const unsigned char *quote_run_end(const unsigned char *q, const unsigned char *end,
                                          int *depth, const run_stops &st) {
  return scan_quote_end(q, end, st.b1, st.b2, depth);
}

// Copies quoted text of the top source `s`, a file or a string with text
// left, in one piece: with one-byte quotes up to the quote that closes the
// string, adjusting `*depth`; with longer quotes up to the next byte that
// may start one.  Returns run_complete when the string is complete,
// run_continues when the text ran out or a NUL byte comes next (left to
// the byte-wise path), and otherwise the byte that ends the run, consumed,
// for the quote tests.
int scan_quoted_run(input_source *s, int *depth, bool single) {
  const run_stops &st = current_stops(&quote_stops, lquote, rquote);
  const unsigned char *p = s->text_pos, *end = s->text_end, *q = p;
  if (!single) {
    q = find_stop(q, end, st);
    obstack_grow(string_sink, p, q - p);
    if (q == end || *q == 0) {
      consume_bytes(s, q);
      return run_continues;
    }
    int c = *q;
    consume_bytes(s, q + 1);
    return c;
  }
  const unsigned char *x = quote_run_end(q, end, depth, st);
  if (x == end) return finish_quoted_run(s, p, end, run_continues);
  return finish_quoted_run(s, p, x, *x ? run_complete : run_continues);
}

// Copies the run of a comment from the top source `s`, a file or a string
// with text left, up to the next byte that may start the end of the comment
// in one piece.  Returns run_continues when the text ran out or a NUL byte
// comes next, and otherwise that byte, consumed, for the delimiter test.
__attribute__((noinline)) int scan_comment_run(input_source *s) {
  const unsigned char ec0 = static_cast<unsigned char>(ecomm.string[0]);
  const unsigned char *p = s->text_pos, *end = s->text_end;
  // A NUL byte is left to the byte-wise path, which notes it in
  // token_raw_nul.
  const unsigned char *q = find_stop(p, end, current_stops(&comment_stops, ecomm, ecomm));
  obstack_grow(&token_stack, p, q - p);
  // With a newline for the end of comment, the run holds no newline but
  // the one that may end it.
  int newlines = ec0 == '\n' ? 0 : -1;
  if (q == end || *q != ec0) {
    consume_bytes(s, q, newlines);
    return run_continues;
  }
  consume_bytes(s, q + 1, newlines < 0 ? -1 : 1);
  return ec0;
}

// Skips the bytes of the top source `s`, a file or a string with text
// left, up to and including the next newline.  Returns true when the
// newline was consumed; false when the text ran out or a NUL byte comes
// next (left to the byte-wise path).
bool skip_line_run(input_source *s) {
  if (!line_stops.built) {
    line_stops.stop[0] = line_stops.stop[static_cast<unsigned char>('\n')] = true;
    line_stops.b1 = line_stops.b2 = '\n';
    line_stops.built = true;
  }
  const unsigned char *q = find_stop(s->text_pos, s->text_end, line_stops);
  bool newline = q < s->text_end && *q == '\n';
  if (newline) q++;
  consume_bytes(s, q, newline ? 1 : 0);
  return newline;
}

// Reads the rest of a quoted string whose opening quote has been consumed.
void scan_string(const char *file, int line) {
  int depth = 1;
  const bool single = lquote.length == 1 && rquote.length == 1;
  while (true) {
    input_source *s = isp;
    if (fast_paths && s && s->marked && !input_change && keep_marker(s, s->text_pos)) continue;
    int c;
    if (fast_paths && s && !input_change && s->kind != builtin_source &&
        s->text_pos < s->text_end && *s->text_pos) {
      c = scan_quoted_run(s, &depth, single);
      if (c == run_complete) return;
      if (c == run_continues) continue;
    } else {
      c = next_char();
    }
    if (c == char_end_of_input)
      qx_error_at_line(1, 0, file, line, "%s", "ERROR: end of file in string");
    if (c == char_builtin) continue;
    if (starts(c, rquote)) {
      if (--depth == 0) return;
      obstack_grow(string_sink, rquote.string, rquote.length);
    } else if (starts(c, lquote)) {
      depth++;
      obstack_grow(string_sink, lquote.string, lquote.length);
    } else {
      grow_string_byte(c);
    }
  }
}

}  // namespace

bool match_input(const char *s, size_t len, bool consume) {
  int ch = peek_char();
  if (ch != static_cast<unsigned char>(s[0])) return false;
  if (len == 1) {
    if (consume) next_char();
    return true;
  }
  next_char();
  size_t n = 1;
  while (n < len && peek_input() == static_cast<unsigned char>(s[n])) {
    next_char();
    n++;
  }
  if (n == len && consume) return true;
  obstack *o = push_string_init();
  obstack_grow(o, s, n);
  push_string_finish();
  return n == len;
}

namespace {

// The length of the part of a string's text before its first NUL byte: a
// NUL byte read from a file ends the usable text.
size_t usable_length(const char *text, size_t len) {
  const char *z = scan_find_char(text, len, '\0');
  return z ? static_cast<size_t>(z - text) : len;
}

}  // namespace

namespace {

// Whether the scanner takes `c` for a one-byte left quote: it would take
// the byte for a word or a comment first.
inline bool plain_left_quote(unsigned char c) {
  return c && lquote.length == 1 && c == static_cast<unsigned char>(lquote.string[0]) &&
         !word_start[c] && !(bcomm.length && c == static_cast<unsigned char>(bcomm.string[0]));
}

}  // namespace

int plain_lquote() {
  if (lquote.length != 1 || rquote.length != 1) return -1;
  auto c = static_cast<unsigned char>(lquote.string[0]);
  return plain_left_quote(c) ? c : -1;
}

const unsigned char *closing_quote(const unsigned char *q, const unsigned char *end) {
  return scan_closing_quote(q, end, static_cast<unsigned char>(lquote.string[0]),
                            static_cast<unsigned char>(rquote.string[0]));
}

namespace {

// closing_quote for the text of a marked source: each NUL byte on the way
// must start a marker that the string keeps, which sets token_marked.
__attribute__((noinline)) const unsigned char *closing_quote_keeping_markers(
    const unsigned char *q, const unsigned char *end) {
  const auto lq = static_cast<unsigned char>(lquote.string[0]);
  const auto rq = static_cast<unsigned char>(rquote.string[0]);
  int depth = 1;
  const unsigned char *x = scan_quote_end(q, end, lq, rq, &depth);
  bool kept = false;
  while (x < end && *x == 0 && static_cast<size_t>(end - x) >= forward_marker_len &&
         forward_keep_in_string(x)) {
    kept = true;
    x = scan_quote_end(x + forward_marker_len, end, lq, rq, &depth);
  }
  if (x >= end || !*x) return nullptr;
  token_marked = kept;
  return x;
}

}  // namespace

const unsigned char *find_byte_before_nul(const unsigned char *q, const unsigned char *end,
                                          unsigned char c) {
  q = scan_find3(q, end, c, c);
  return q < end && *q == c ? q : nullptr;
}

bool read_quoted_string(obstack *obs, bool *marked) {
  input_source *s = isp;
  if (!fast_paths || !s || input_change || s->kind == builtin_source || s->text_pos >= s->text_end)
    return false;
  if (!plain_left_quote(*s->text_pos)) return false;
  token_marked = false;
  token_raw_nul = false;
  forward_release_idle();
  if (rquote.length == 1) {
    // A string that ends inside the buffer is copied in one piece, the
    // markers it keeps (as the byte-wise scan would keep them) included.
    const unsigned char *from = s->text_pos + 1;
    if (!s->marked) {
      const unsigned char *close = closing_quote(from, s->text_end);
      if (close) {
        obstack_grow(obs, from, close - from);
        consume_bytes(s, close + 1);
        *marked = false;
        return true;
      }
    } else if (const unsigned char *close = closing_quote_keeping_markers(from, s->text_end)) {
      obstack_grow(obs, from, close - from);
      consume_bytes(s, close + 1);
      *marked = token_marked;
      return true;
    }
  }
  next_char();
  const char *file = current_file;
  int line = current_line;
  size_t start = obstack_object_size(obs);
  string_sink = obs;
  sink_start = start;
  scan_string(file, line);
  string_sink = &token_stack;
  sink_start = 0;
  *marked = token_marked;
  if (!token_marked && token_raw_nul) {
    size_t len = obstack_object_size(obs) - start;
    obstack_shrink(obs, len - usable_length(obstack_base(obs) + start, len));
  }
  return true;
}

void release_token_text() {
  obstack_free(&token_stack, token_bottom);
}

token_kind next_token(token_value *value, int *line) {
  obstack_free(&token_stack, token_bottom);
  token_marked = false;
  token_raw_nul = false;
  forward_release_idle();
  value->marked = false;
  int ch;
  input_source *top = isp;
  if (fast_paths && top && !input_change && top->text_pos < top->text_end &&
      (top->kind == file_source || (top->kind == string_source && *top->text_pos))) {
    // The first byte straight from the top source, a new line of a file
    // counted as next_char_1 would.
    if (top->kind == file_source) {
      if (start_of_input_line) {
        start_of_input_line = false;
        current_line = ++top->line;
      }
      if (*top->text_pos == '\n') start_of_input_line = true;
    }
    ch = *top->text_pos++;
  } else {
    ch = peek_char();
    if (ch == char_end_of_input) {
      next_char();
      return token_eof;
    }
    if (ch == char_builtin) {
      init_macro_token(value);
      next_char();
      return token_macdef;
    }
    ch = next_char();
  }
  const char *file = current_file;
  int start_line = current_line;
  if (line) *line = start_line;
  token_kind kind;
  value->kind = value_text;
  value->handler = nullptr;
  if (starts(ch, bcomm)) {
    obstack_grow(&token_stack, bcomm.string, bcomm.length);
    while (true) {
      input_source *s = isp;
      if (fast_paths && s && !input_change && s->kind != builtin_source &&
          s->text_pos < s->text_end && *s->text_pos) {
        ch = scan_comment_run(s);
        if (ch == run_continues) continue;
      } else {
        ch = next_char();
      }
      if (ch == char_end_of_input)
        qx_error_at_line(1, 0, file, start_line, "%s", "ERROR: end of file in comment");
      if (ch == char_builtin) continue;
      if (starts(ch, ecomm)) break;
      if (ch == 0) token_raw_nul = true;
      obstack_1grow(&token_stack, ch);
    }
    obstack_grow(&token_stack, ecomm.string, ecomm.length);
    kind = token_string;
  } else if (word_start[ch]) {
    obstack_1grow(&token_stack, ch);
    // Copy the rest of the word straight from the buffer when possible.
    while (true) {
      input_source *s = isp;
      if (fast_paths && s && !input_change && (s->kind == string_source || !start_of_input_line)) {
        const unsigned char *p = s->text_pos, *q = p;
        while (q < s->text_end && word_char[*q]) q++;
        obstack_grow(&token_stack, p, q - p);
        s->text_pos = q;
        if (q < s->text_end) break;
      }
      ch = peek_char();
      if (ch >= 256 || !word_char[ch]) break;
      obstack_1grow(&token_stack, next_char());
    }
    value->len = obstack_object_size(&token_stack);
    obstack_1grow(&token_stack, '\0');
    value->text = obstack_base(&token_stack);
    return token_word;
  } else if (!starts(ch, lquote)) {
    char *t = obstack_base(&token_stack);
    if (obstack_room(&token_stack) < 2) {
      obstack_newchunk(&token_stack, 2);
      t = obstack_base(&token_stack);
    }
    t[0] = static_cast<char>(ch);
    t[1] = '\0';
    obstack_blank_fast(&token_stack, 2);
    value->text = t;
    value->len = ch != 0;
    return char_token_kind(ch);
  } else {
    scan_string(file, start_line);
    kind = token_string;
  }
  size_t len = obstack_object_size(&token_stack);
  obstack_1grow(&token_stack, '\0');
  value->text = obstack_base(&token_stack);
  if (token_marked) {
    // Markers only: no NUL byte read as input.
    value->marked = true;
    value->len = len;
    return kind;
  }
  // A NUL byte read from a file ends the usable text.  Every NUL byte that
  // reaches the text is noted on the way.
  value->len = fast_paths && !token_raw_nul ? len : usable_length(value->text, len);
  return kind;
}

token_kind peek_token() {
  int ch = peek_char();
  if (ch == char_end_of_input) return token_eof;
  if (ch == char_builtin) return token_macdef;
  if (peeks(ch, bcomm)) return token_string;
  if (word_start[ch]) return token_word;
  if (peeks(ch, lquote)) return token_string;
  return char_token_kind(ch);
}

void set_quotes(const char *left, const char *right) {
  if (!left) {
    left = "`";
    right = "'";
  } else if (!right || (*left && !*right)) {
    right = "'";
  }
  set_delimiter(&lquote, left);
  set_delimiter(&rquote, right);
}

void set_comment(const char *begin, const char *end) {
  if (!begin) {
    begin = "";
    end = "";
  } else if (!end || (*begin && !*end)) {
    end = "\n";
  }
  set_delimiter(&bcomm, begin);
  set_delimiter(&ecomm, end);
}

void skip_line() {
  const char *file = current_file;
  int line = current_line;
  int ch;
  while (true) {
    input_source *s = isp;
    if (fast_paths && s && !input_change && s->kind != builtin_source &&
        s->text_pos < s->text_end && *s->text_pos) {
      if (skip_line_run(s)) {
        ch = '\n';
        break;
      }
      continue;
    }
    ch = next_char();
    if (ch == char_end_of_input || ch == '\n') break;
  }
  if (ch == char_end_of_input)
    qx_error_at_line(warning_status, 0, file, line, "%s",
                     "Warning: end of file treated as newline");
  if (file != current_file || line != current_line) input_change = true;
}

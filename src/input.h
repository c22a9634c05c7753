// The input stack and the scanner.  Characters come from the top of a stack
// of sources (files, expansion strings, builtin references, wrapped text);
// the scanner turns them into tokens under the current quote and comment
// delimiters.  The readers of one character stay inline here because the
// expansion loop calls them for every byte.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "scan.h"

struct obstack;

// Input characters: bytes 0..255, and two markers.
constexpr int char_end_of_input = 256;
constexpr int char_builtin = 257;

enum token_kind {
  token_eof = 0,
  token_string = 1,
  token_word = 2,
  token_open = 3,
  token_comma = 4,
  token_close = 5,
  token_simple = 6,
  token_macdef = 7,
};

enum source_kind : unsigned char { string_source = 0, file_source = 1, builtin_source = 2 };

struct input_source {
  input_source *below;
  source_kind kind;
  bool at_end;              // file: a look-ahead met the end of file
  bool close_at_end;        // file: close the stream when popped
  bool line_start_on_push;  // file: start_of_input_line when pushed
  bool read_error;          // file: a read failed
  bool marked;              // string: its text may hold forwarded-argument markers
  bool heap;                // string: record and text in one allocation of their own
  const char *file_name;
  int line;
  // string: the text; file: the read buffer
  const unsigned char *text_pos;
  const unsigned char *text_end;
  FILE *stream;              // file
  unsigned char *buffer;     // file: start of the read buffer
  builtin_handler *handler;  // builtin
};

// Delimiters of the scanner, each an owned NUL-terminated string.
struct delimiter {
  char *string;
  size_t length;
};
extern delimiter lquote, rquote, bcomm, ecomm;
// Counts changes of the delimiters, so that tables built from them can
// tell when they are stale.
extern unsigned delimiter_generation;

extern input_source *isp;  // top of the input stack
extern bool input_change;  // the top changed since the location was read
extern bool start_of_input_line;
// Bytes that may continue a word (letters, digits, "_"), for the scanner
// and the plain-text scans of the expansion loop; set by input_init.
extern bool word_char[256];

// Whether a text starts with a blank byte (space, tab, newline, vertical
// tab, form feed, carriage return).
inline bool is_space(const char *text) {
  switch (text[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

// The newlines in [p, q).
inline int count_newlines(const unsigned char *p, const unsigned char *q) {
#if !QX_HAVE_GLIBC
  // Where memchr is slow (musl: bytes, then a word at a time), the
  // scanner counts long texts; glibc's memchr finds each newline faster.
  if (q - p >= 64) return static_cast<int>(scan_count_newlines(p, q));
#endif
  int n = 0;
  while ((p = static_cast<const unsigned char *>(memchr(p, '\n', q - p)))) {
    n++;
    p++;
  }
  return n;
}

// Marks the bytes of the top source `s` up to `q` as read, as reading them
// one at a time would: in a file the line count goes up when the byte after
// a newline is read, and the location moves only when a line starts.
// `newlines` is the number of newlines among the bytes, or -1 to count them.
inline void consume_bytes(input_source *s, const unsigned char *q, int newlines = -1) {
  if (s->kind == file_source && q > s->text_pos) {
    if (start_of_input_line) {
      start_of_input_line = false;
      current_line = ++s->line;
    }
    if (newlines < 0) newlines = count_newlines(s->text_pos, q);
    if (newlines && q[-1] == '\n') {
      newlines--;
      start_of_input_line = true;
    }
    if (newlines) {
      s->line += newlines;
      current_line = s->line;
    }
  }
  s->text_pos = q;
}

void input_init();
void push_file(FILE *stream, const char *name, bool close_at_end);
void push_macro(builtin_handler *handler);
obstack *push_string_init();
const char *push_string_finish();
// Drops the string source under construction and its text.
void push_string_cancel();
// Whether the text of the string source under construction holds
// forwarded-argument markers.
bool push_string_marked();
// Reads the quoted string that the input holds next, as next_token reads a
// string token, straight onto the growing object of `obs`; `*marked` tells
// whether its text holds forwarded-argument markers.  False, with nothing
// read, when the next token is not a quoted string that can be read so.
bool read_quoted_string(obstack *obs, bool *marked);
// The left quote when it is one byte, as is the right quote, and starts
// neither a word nor a comment: then a quoted string that lies in a buffer
// can be found there by closing_quote.  Otherwise -1.
int plain_lquote();
// The right quote that closes a string whose text (after its left quote)
// starts at `q`, under one-byte quotes, when it lies before `end` with no
// NUL byte on the way; otherwise null.
const unsigned char *closing_quote(const unsigned char *q, const unsigned char *end);
// The first byte `c` in [q, end) when no NUL byte comes before it;
// otherwise null.
const unsigned char *find_byte_before_nul(const unsigned char *q, const unsigned char *end,
                                          unsigned char c);
void push_wrapup(const char *text);
bool pop_wrapup();
int peek_input();
int next_char_1();

// Reads one character; the string and buffered-file cases stay inline.
inline int next_char() {
  input_source *s = isp;
  if (s && !input_change && s->text_pos < s->text_end) {
    if (s->kind == string_source) {
      unsigned char c = *s->text_pos;
      if (c) {
        s->text_pos++;
        return c;
      }
    } else if (s->kind == file_source && !start_of_input_line) {
      unsigned char c = *s->text_pos++;
      if (c == '\n') start_of_input_line = true;
      return c;
    }
  }
  return next_char_1();
}

// peek_input with the common cases inline.
inline int peek_char() {
  input_source *s = isp;
  if (s && s->text_pos < s->text_end &&
      (s->kind == file_source || (s->kind == string_source && *s->text_pos)))
    return *s->text_pos;
  return peek_input();
}

// Pops the exhausted string sources at the top of the stack.
void pop_exhausted_strings();

token_kind next_token(token_value *value, int *line);
// Frees the text of the last token read, which its reader no longer needs.
void release_token_text();
token_kind peek_token();
bool match_input(const char *s, size_t len, bool consume);
void set_quotes(const char *left, const char *right);
void set_comment(const char *begin, const char *end);
void skip_line();

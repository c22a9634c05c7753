// The fast paths of the expansion loop: plain text at top level shipped
// straight from the buffer of the top input source, plain arguments and
// argument lists collected from there, text macros and numeric builtins
// called directly without the general machinery, expansions that go
// straight to the output, and the argument arenas that nested calls reuse.
// Each gives byte for byte what the token-by-token engine of macro.cpp
// gives.  Under -s the runs go out in whole lines, with the sync lines that
// the tokens would get.
#include "fast_scan.h"

#include "../lib/obstack.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "input.h"
#include "symtab.h"
#include "macro.h"
#include "macro_body.h"
#include "output.h"
#include "debug.h"
#include "forward.h"
#include "fast_paths.h"
#include "scan.h"
#include "profile.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Argument arenas for calls that begin while an enclosing call's argument
// is still being collected in an arena: one arena for each such level of
// nesting, kept for the whole run and released back to its start when its
// call ends, so that nested calls allocate nothing once the arenas have
// grown to their working size.
obstack **nested_args;
int nested_args_size;  // arenas allocated
int nested_args_used;  // arenas held by running calls

obstack *grow_nested_args() {
  int size = nested_args_size ? 2 * nested_args_size : 16;
  nested_args = static_cast<obstack **>(xrealloc(nested_args, size * sizeof *nested_args));
  for (int i = nested_args_size; i < size; i++) {
    nested_args[i] = static_cast<obstack *>(xmalloc(sizeof(obstack)));
    obstack_init(nested_args[i]);
    nested_args[i]->reuse_chunks = true;
  }
  nested_args_size = size;
  return nested_args[nested_args_used++];
}

// Byte classes for the plain-text scans.
enum : unsigned char {
  class_text,     // any other byte
  class_blank,    // space, tab, vertical tab, form feed, carriage return
  class_open,     // "("
  class_close,    // ")"
  class_comma,    // ","
  class_newline,  // a newline: counted, and blank at an argument's start
  class_word,     // may start a word
  class_stop,     // needs the scanner: NUL, first byte of the quote or comment
};
// At top level the classes up to class_comma are plain text.
constexpr unsigned char class_top_plain = class_comma;
unsigned char byte_class[256];
bool top_plain[256];  // byte_class up to class_top_plain
int plain_quote;      // plain_lquote(), or -1
unsigned class_generation = ~0u;
bool plain_pair[65536];
unsigned char pair_nibbles[32];  // the pair filter of scan_top_tables
// What the scan of plain text at top level reads: the stop bytes of
// byte_class, the pair filter and the symbol table's trigram and name
// filters.
scan_top_tables top_tables = {plain_pair, pair_nibbles, symtab_trigrams, symtab_name_filter, 0, 0,
                              {}};

// Run when the delimiters change: kept out of line, away from the loops
// that test for that.
__attribute__((noinline)) void build_classes() {
  int lq = lquote.length ? static_cast<unsigned char>(lquote.string[0]) : -1;
  int bc = bcomm.length ? static_cast<unsigned char>(bcomm.string[0]) : -1;
  for (int c = 0; c < 256; c++) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    unsigned char k = alpha ? class_word : class_text;
    switch (c) {
      case '\n':
        k = class_newline;
        break;
      case ' ':
      case '\t':
      case '\v':
      case '\f':
      case '\r':
        k = class_blank;
        break;
      case '(':
        k = class_open;
        break;
      case ')':
        k = class_close;
        break;
      case ',':
        k = class_comma;
        break;
      default:
        break;
    }
    byte_class[c] = k;
  }
  byte_class[0] = class_stop;
  plain_quote = plain_lquote();
  if (lq >= 0) byte_class[lq] = class_stop;
  if (bc >= 0) byte_class[bc] = class_stop;
  for (int c = 0; c < 256; c++) top_plain[c] = byte_class[c] <= class_top_plain;
  scan_top_set_stops(&top_tables, static_cast<unsigned char>(lq >= 0 ? lq : 0),
                     static_cast<unsigned char>(bc >= 0 ? bc : 0));
  class_generation = delimiter_generation;
}

// For the first two bytes of a word, read as one 16-bit value: true when
// both are word bytes and no name starts with them, so that the word is
// plain text however it goes on.  Follows symtab_prefixes, which only ever
// gains bits.
uint64_t pair_prefixes[1024];  // symtab_prefixes as plain_pair has it
unsigned pair_generation = ~0u;

inline unsigned pair_index(unsigned char c0, unsigned char c1) {
  const unsigned char b[2] = {c0, c1};
  uint16_t v;
  memcpy(&v, b, 2);
  return v;
}

// Lets the pair filter through the names that start with c0, c1 (c1 is 0
// for a name of one byte, which any byte may follow).
void add_pair_nibbles(unsigned char c0, unsigned char c1) {
  unsigned row = c0 & 15u;
  if (!c1) {
    pair_nibbles[row] = pair_nibbles[row + 16] = 0xff;
    return;
  }
  pair_nibbles[(c1 & 8u) * 2 + row] |= static_cast<unsigned char>(1u << (c1 & 7u));
}

void update_pairs() {
  if (pair_generation == ~0u) {
    // First use: only pairs of word bytes are set.
    unsigned char words[256];
    int n = 0;
    for (int c = 0; c < 256; c++)
      if (word_char[c]) words[n++] = static_cast<unsigned char>(c);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) plain_pair[pair_index(words[i], words[j])] = true;
    memcpy(pair_prefixes, symtab_prefixes, sizeof pair_prefixes);
    // Then the prefixes that start with a word byte (the four words of
    // bits of each such first byte) clear their pairs and pass the pair
    // filter.
    for (int i = 0; i < n; i++) {
      for (unsigned k = 0; k < 4; k++) {
        unsigned w = words[i] * 4u + k;
        for (uint64_t todo = symtab_prefixes[w]; todo; todo &= todo - 1) {
          unsigned bit = w * 64 + static_cast<unsigned>(std::countr_zero(todo));
          auto c0 = static_cast<unsigned char>(bit >> 8), c1 = static_cast<unsigned char>(bit);
          if (word_char[c1]) plain_pair[pair_index(c0, c1)] = false;
          add_pair_nibbles(c0, c1);
        }
      }
    }
  } else {
    // Since then, a name may have started with a pair of word bytes.
    for (unsigned i = 0; i < 1024; i++) {
      uint64_t fresh = symtab_prefixes[i] & ~pair_prefixes[i];
      if (!fresh) continue;
      pair_prefixes[i] = symtab_prefixes[i];
      for (unsigned b = 0; b < 64; b++) {
        if (!((fresh >> b) & 1)) continue;
        unsigned bit = i * 64 + b;
        auto c0 = static_cast<unsigned char>(bit >> 8), c1 = static_cast<unsigned char>(bit);
        plain_pair[pair_index(c0, c1)] = false;
        add_pair_nibbles(c0, c1);
      }
    }
  }
  pair_generation = symtab_prefix_generation;
}

inline void update_classes() {
  if (class_generation != delimiter_generation) {
    build_classes();
    if (pair_generation == ~0u) update_pairs();
  }
}

// The symbol a word calls here, or null when the word is plain text.
// `next` is the byte after the word, or -1 when it is not at hand.
inline symbol *callable(symbol *sym, int next) {
  if (!sym || sym->value.kind == value_void) return nullptr;
  if (sym->value.kind == value_builtin && sym->needs_parens) {
    if (next == '(' && byte_class[static_cast<unsigned char>('(')] == class_open) return sym;
    if (next >= 0 && byte_class[next] != class_stop) return nullptr;
    if (peek_token() != token_open) return nullptr;
  }
  return sym;
}

// Whether a plain-text scan must leave the word of `sym` to the scanner:
// whether the word calls depends on the token after it, which `callable`
// cannot see from a scan that has not consumed the word (the byte after it,
// `next`, may start a quote or a comment, or is a NUL).
inline bool needs_scanner(symbol *sym, int next) {
  return sym && sym->value.kind == value_builtin && sym->needs_parens &&
         byte_class[next] == class_stop;
}

// The top source, when its bytes can be scanned directly: a string with
// text left or a file with buffered bytes, its location made current.
inline input_source *scannable_source() {
  input_source *s = isp;
  if (!s) return nullptr;
  if (s->kind == string_source && (s->text_pos >= s->text_end || !*s->text_pos)) {
    pop_exhausted_strings();
    s = isp;
    if (!s) return nullptr;
  }
  if (s->text_pos >= s->text_end || s->kind == builtin_source) return nullptr;
  if (input_change) {
    current_file = s->file_name;
    current_line = s->line;
    input_change = false;
  }
  return s;
}

// Scans the word at `q`; returns its end (null when the word runs to the
// end of the buffer) and its symbol.  Both kinds of source end their text
// with a NUL, which stops the scan.
inline const unsigned char *scan_word(const unsigned char *q, const unsigned char *end,
                                      symbol **sym) {
  const unsigned char *w = q + 1;
  if (!symtab_prefix_possible(q[0], word_char[q[1]] ? q[1] : 0)) {
    while (word_char[*w]) w++;
    if (w >= end) return nullptr;
    *sym = nullptr;
    return w;
  }
  uint32_t h = static_cast<uint32_t>(static_cast<signed char>(*q));
  while (word_char[*w]) {
    h = (h << 7) + (h >> 25) + static_cast<uint32_t>(static_cast<signed char>(*w));
    w++;
  }
  if (w >= end) return nullptr;
  *sym = lookup_find_word(reinterpret_cast<const char *>(q), w - q, h);
  return w;
}

// Whether the word [q, w) names a symbol that is defined (or is a
// placeholder of one).
inline bool names_something(const unsigned char *q, const unsigned char *w) {
  if (!symtab_prefix_possible(q[0], w - q > 1 ? q[1] : 0) ||
      !name_filter_has(symtab_name_filter, q, w - q))
    return false;
  uint32_t h = static_cast<uint32_t>(static_cast<signed char>(*q));
  for (const unsigned char *x = q + 1; x < w; x++)
    h = (h << 7) + (h >> 25) + static_cast<uint32_t>(static_cast<signed char>(*x));
  return lookup_find_word(reinterpret_cast<const char *>(q), w - q, h) != nullptr;
}

// The byte the input goes on with, when it is at hand in the top source;
// otherwise -1.
inline int next_input_byte() {
  const input_source *s = isp;
  if (!s || s->kind == builtin_source || input_change || s->text_pos >= s->text_end ||
      !*s->text_pos)
    return -1;
  return *s->text_pos;
}

// Writes the plain run [p, q) of the top source `s`, not yet consumed, to
// the current diversion.  What fits where it goes is copied in blocks that
// end on token boundaries; the token that would make a memory diversion
// grow or spill, or a stream flush, is written alone with the line it was
// read on, so that growth, spilling and write errors happen exactly as
// when the scanner delivers the tokens one at a time.
void ship_run(input_source *s, const unsigned char *p, const unsigned char *q) {
  bool file = s->kind == file_source;
  int saved_line = current_line;
  int line = s->line + (file && start_of_input_line ? 1 : 0);
  const unsigned char *x = p;
  while (x < q && output_diversion) {
    size_t room = output_room();
    if (static_cast<size_t>(q - x) <= room) {
      output_text(reinterpret_cast<const char *>(x), q - x);
      break;
    }
    // Split at y unless that is inside a word.  In a run of word bytes
    // the bytes before the first one that can start a word (digits) are
    // tokens of their own; from that byte on, the run is one word.
    const unsigned char *y = x + room;
    if (y > x && word_char[y[-1]] && word_char[*y]) {
      const unsigned char *run = y;
      while (run > x && word_char[run[-1]]) run--;
      while (run < y && byte_class[*run] != class_word) run++;
      if (run < y) y = run;
    }
    if (y > x) {
      output_text(reinterpret_cast<const char *>(x), y - x);
      if (file) line += count_newlines(x, y);
      x = y;
    }
    const unsigned char *t = x++;
    if (byte_class[*t] == class_word)
      while (x < q && word_char[*x]) x++;
    if (file) current_line = line;
    shipout_text(nullptr, reinterpret_cast<const char *>(t), x - t, current_line);
    if (*t == '\n') line++;
  }
  current_line = saved_line;
}

// ship_run with sync lines on: whole lines go out in blocks with the sync
// lines that shipping their tokens would write; a line that does not fit
// in the room of the current diversion is shipped token by token.
void ship_run_sync(input_source *s, const unsigned char *p, const unsigned char *q) {
  bool file = s->kind == file_source;
  int saved_line = current_line;
  int line = file ? s->line + (start_of_input_line ? 1 : 0) : current_line;
  const unsigned char *x = p;
  while (x < q && output_diversion) {
    x += shipout_sync_lines(reinterpret_cast<const char *>(x), q - x, &line, file);
    if (x == q) break;
    const unsigned char *e = scan_find_byte(x, q, '\n');
    e = e < q ? e + 1 : q;
    while (x < e) {
      const unsigned char *t = x++;
      if (byte_class[*t] == class_word)
        while (x < e && word_char[*x]) x++;
      if (file) current_line = line;
      shipout_text(nullptr, reinterpret_cast<const char *>(t), x - t, line);
    }
    if (file && e[-1] == '\n') line++;
  }
  current_line = saved_line;
}

// A long plain run, or one that does not fit the room of the current
// diversion: straight from the input buffer to standard output where it
// can, otherwise copied or shipped by ship_run.
__attribute__((noinline)) void ship_long_run(input_source *s, const unsigned char *p,
                                             const unsigned char *q) {
  size_t n = q - p;
  if (!n || !output_diversion) return;  // nothing, or nowhere, to write
  if (output_write_through(reinterpret_cast<const char *>(p), n)) return;
  if (output_fits(n))
    output_copy_fitting(reinterpret_cast<const char *>(p), n);
  else
    ship_run(s, p, q);
}

// Ships the plain run [p, q) of `s`: inline when it fits the room of a
// diversion in memory, the usual case.
__attribute__((always_inline)) inline void ship_plain(input_source *s, const unsigned char *p,
                                                      const unsigned char *q) {
  size_t n = q - p;
  if (sync_output) {
    ship_run_sync(s, p, q);
  } else if (output_fits(n)) {
    output_copy_fitting(reinterpret_cast<const char *>(p), n);
  } else {
    ship_long_run(s, p, q);
  }
}

// Skips plain text at top level from `q`, counting its newlines: bytes
// that make tokens of their own, and words that name nothing by their first
// bytes or by the name filter.  Stops at a word that may name a macro, a
// byte that needs the scanner or the end of the text.  plain_pair must be
// current.
inline const unsigned char *skip_plain(const unsigned char *q, const unsigned char *end,
                                       int *newlines) {
  // Short texts and the short runs between calls (a newline, the next
  // call) are read here a byte at a time.
  for (int k = 0; k < 8; k++) {
    unsigned c = byte_class[*q];
    if (c <= class_newline) {
      *newlines += c == class_newline;
      q++;
      continue;
    }
    if (c != class_word) return q;
    uint16_t pair;
    memcpy(&pair, q, 2);
    if (!plain_pair[pair]) return q;
    const unsigned char *w = q + 2;
    while (word_char[*w]) w++;
    if (w >= end) return q;  // the word may go on in the next block
    q = w;
  }
  while (true) {
    q = scan_top_plain(q, end, top_tables, newlines);
    // Digits are tokens of their own: a word may start after them.
    if (*q < '0' || *q > '9' || byte_class[*q] == class_stop) return q;
    do q++;
    while (*q >= '0' && *q <= '9' && byte_class[*q] != class_stop);
  }
}

// Whether the text [p, end), followed by a NUL, reads as plain text at top
// level whatever input follows it: bytes that make tokens of their own and
// words that call nothing, the last of them not a word byte, so that no
// word can run on into the input after it.  When the byte that follows
// the text in the input is known, `follow`, and is no word byte, the text
// may end in a word too, one that names nothing: it ends there.
bool plain_at_top(const unsigned char *p, const unsigned char *end, int follow = -1) {
  if (pair_generation != symtab_prefix_generation) update_pairs();
  int newlines = 0;
  const unsigned char *q = p;
  while (true) {
    q = skip_plain(q, end, &newlines);
    if (byte_class[*q] != class_word) return q == end;
    // A word that some name starts like.  One followed by an opening
    // parenthesis is most likely a call: that expansion is left to the
    // reader without looking the word up.
    const unsigned char *w = q + 1;
    while (word_char[*w]) w++;
    if (w >= end) return follow >= 0 && !word_char[follow] && !names_something(q, w);
    if (*w == '(') return false;
    symbol *sym = nullptr;
    w = scan_word(q, end, &sym);
    if (!w || needs_scanner(sym, *w) || callable(sym, *w)) return false;
    q = w;
  }
}

// Whether the text [p, end) starts with a word and an opening parenthesis.
inline bool word_start_call(const unsigned char *p, const unsigned char *end) {
  if (byte_class[*p] != class_word) return false;
  const unsigned char *w = p + 1;
  while (w < end && word_char[*w]) w++;
  return w < end && *w == '(';
}

// Whether an expansion of `len` bytes may go straight to the output: sync
// lines are off and it fits the room of the current diversion, or goes
// nowhere.
inline bool expansion_fits(size_t len) {
  return !sync_output && !output_file &&
         (!output_diversion || len <= static_cast<size_t>(output_unused));
}

// Writes the expansion under construction in `expansion` straight to the
// output and drops it, when reading it back at top level would ship it as
// it is: plain text there that fits the room of the current diversion (or
// goes nowhere), with sync lines off.
}  // namespace

__attribute__((noinline)) bool ship_expansion(obstack *expansion) {
  size_t len = obstack_object_size(expansion);
  if (!len || !expansion_fits(len)) return false;
  // An expansion that starts with a call, as a loop's does, is read back.
  auto *first = reinterpret_cast<const unsigned char *>(obstack_base(expansion));
  if (word_start_call(first, first + len)) return false;
  obstack_1grow(expansion, '\0');
  auto *p = reinterpret_cast<const unsigned char *>(obstack_base(expansion));
  update_classes();
  if (!plain_at_top(p, p + len, next_input_byte())) {
    obstack_shrink(expansion, 1);
    return false;
  }
  if (output_diversion) output_copy_fitting(reinterpret_cast<const char *>(p), len);
  push_string_cancel();
  input_change = true;
  return true;
}

namespace {

// The end of a comment that starts at `q` and ends inside the text, when
// the output goes nowhere: the comment is then dropped like the plain text
// around it, its newlines counted in `*newlines`.  Null when the comment
// needs the scanner (longer delimiters, a NUL byte, its end not at hand).
inline const unsigned char *discarded_comment(const unsigned char *q, const unsigned char *end,
                                              int *newlines) {
  if (bcomm.length != 1 || ecomm.length != 1 || *q != static_cast<unsigned char>(bcomm.string[0]))
    return nullptr;
  const unsigned char *e =
      find_byte_before_nul(q + 1, end, static_cast<unsigned char>(ecomm.string[0]));
  if (!e) return nullptr;
  // Ended by a newline, the comment holds no other.
  *newlines += *e == '\n' ? 1 : count_newlines(q, e + 1);
  return e + 1;
}

// The closing quote of a quoted string at `q` that is a whole argument: one
// that ends in the buffer, with no NUL byte, right before the comma or
// parenthesis that ends the argument.  Null otherwise.  `*newlines` gains
// the newlines of a file's string.
inline const unsigned char *quoted_argument(const input_source *s, const unsigned char *q,
                                            int *newlines) {
  const unsigned char *close = closing_quote(q + 1, s->text_end);
  if (!close || byte_class[close[1]] < class_close || byte_class[close[1]] > class_comma)
    return nullptr;
  if (s->kind == file_source) *newlines += count_newlines(q, close + 1);
  return close;
}

// Why a plain pass over an argument list stopped.
enum list_stop : unsigned char {
  list_complete,  // after the closing parenthesis
  list_full,      // at the start of an argument beyond the most it takes
  list_scanner,   // at a byte or a word that needs the scanner, or the end of the text
  list_call,      // at a word that calls a macro
};

constexpr int list_max_args = 16;

// What a plain pass over an argument list found, besides the arguments
// before the place where it stopped (spans of the buffer, a quoted one
// without its quotes), and how the argument where it stopped goes on.
struct list_scan {
  int count;  // whole arguments
  list_stop stop;
  // Some word of the arguments names a symbol, or some argument is a
  // quoted string, whose text the pass does not read.
  bool named_words;
  int newlines;              // before `end`
  size_t total;              // the bytes of the whole arguments
  const unsigned char *end;  // after the list, or where the pass stopped
  // Unless the list is complete: where the argument after the last whole
  // one starts (after the delimiter before it), with the newlines before
  // that; unless it is also full, where the text of that argument starts
  // (after its leading blanks) and the parenthesis depth where it stopped.
  const unsigned char *arg_start;
  int start_newlines;
  const unsigned char *text;
  int depth;
  symbol *call;                   // list_call: the macro, whose name starts at `end`
  const unsigned char *call_end;  // and ends here
};

// Reads the argument list at `q`, just after its opening parenthesis in
// the top source `s`, while its arguments are plain text (no byte that
// needs the scanner, no macro call, the delimiter inside the buffer) or
// one quoted string right before the delimiter (under one-byte quotes,
// the string ending inside the buffer with no NUL byte), at most
// `max_args` of them (up to list_max_args): arguments 1 to r->count go to
// the text and length of values[1..].  Where an incomplete list stopped is
// told (arg_start, start_newlines, text, depth) only when `partial`.
// Nothing is consumed.
__attribute__((always_inline)) inline void scan_list(const input_source *s, const unsigned char *q,
                                                     int max_args, bool partial,
                                                     token_value *values, list_scan *r) {
  const unsigned char *end = s->text_end;
  int n = 0, newlines = 0, start_newlines = 0, depth = 0;
  size_t total = 0;
  bool named = false;
  const unsigned char *arg_start = q, *text = q;
  list_stop stop;
  while (true) {
    if (n == max_args) {
      stop = list_full;
      break;
    }
    unsigned k;
    // Leading blanks are dropped.
    while ((k = byte_class[*q]) == class_blank || k == class_newline) {
      newlines += k == class_newline;
      q++;
    }
    text = q;
    depth = 0;
    if (*q == plain_quote) {
      const unsigned char *close = quoted_argument(s, q, &newlines);
      if (!close) {
        stop = list_scanner;
        break;
      }
      named = true;
      n++;
      values[n].text = reinterpret_cast<const char *>(q + 1);
      values[n].len = close - q - 1;
      total += close - q - 1;
      q = close + 2;
      if (close[1] == ')') {
        stop = list_complete;
        break;
      }
      if (partial) {
        arg_start = q;
        start_newlines = newlines;
      }
      continue;
    }
    stop = list_complete;  // the argument ends at a delimiter
    while (true) {
      k = byte_class[*q];
      if (k <= class_blank) {
        q++;
        continue;
      }
      if (k == class_word) {
        // A word whose first two bytes start no name is plain text.
        uint16_t pair;
        memcpy(&pair, q, 2);
        const unsigned char *w = q + 1;
        if (plain_pair[pair]) {
          while (word_char[*w]) w++;
          if (w >= end) {
            stop = list_scanner;
            break;
          }
        } else {
          symbol *sym = nullptr;
          w = scan_word(q, end, &sym);
          if (!w || needs_scanner(sym, *w)) {
            stop = list_scanner;
            break;
          }
          if (callable(sym, *w)) {
            stop = list_call;
            r->call = sym;
            r->call_end = w;
            break;
          }
          named |= sym != nullptr;
        }
        q = w;
        continue;
      }
      if (k == class_newline) {
        newlines++;
      } else if (k == class_open) {
        depth++;
      } else if (k == class_close || k == class_comma) {
        if (depth == 0) break;
        if (k == class_close) depth--;
      } else {
        stop = list_scanner;  // a byte for the scanner, or the end of the text
        break;
      }
      q++;
    }
    if (stop != list_complete) break;
    n++;
    values[n].text = reinterpret_cast<const char *>(text);
    values[n].len = q - text;
    total += q - text;
    if (*q++ == ')') break;
    if (partial) {
      arg_start = q;
      start_newlines = newlines;
    }
  }
  r->count = n;
  r->stop = stop;
  r->named_words = named;
  r->newlines = newlines;
  r->total = total;
  r->end = q;
  if (partial) {
    r->arg_start = arg_start;
    r->start_newlines = start_newlines;
    r->text = text;
    r->depth = depth;
  }
}

// What a direct call did: nothing (the general path must make the call), the
// call, or the call with its expansion written to the output in place, the
// top source still the one it was found in and its location current.
enum direct_result { call_not_made = 0, call_made, call_in_place };

// The expansion and the argument vector of a direct call, reused: the body
// expansion calls nothing, so no two direct calls overlap.
constexpr int direct_max_args = 7;  // more could start a forwarded-argument block
obstack direct_expansion;
obstack direct_texts;  // the arguments of a direct builtin call, as strings
token_value direct_values[direct_max_args + 1];
token_value *direct_argv[direct_max_args + 1];
bool direct_ready;

void direct_init() {
  obstack_init(&direct_expansion);
  obstack_init(&direct_texts);
  for (int i = 0; i <= direct_max_args; i++) {
    direct_values[i].kind = value_text;
    direct_argv[i] = &direct_values[i];
  }
  direct_ready = true;
}

// Whether the body of `sym` expands to plain text at top level whenever its
// arguments hold no word that names a macro and nothing for the scanner:
// the body holds no letter, underscore or byte for the scanner, and only
// references to arguments 1 and up, each followed by a byte that can
// neither go on with a word nor start another reference.  Then no word of
// an argument can run on into a longer word, and the expansion does not
// end in a word that could run on into the input after it.
bool body_shape(const symbol *sym) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(sym->value.text);
  const unsigned char *end = p + sym->value.len;
  while (p < end) {
    unsigned k = byte_class[*p];
    if (k == class_word || k == class_stop) return false;
    if (*p++ != '$' || p == end) continue;
    if (*p == '*' || *p == '@' || *p == '0') return false;
    if (*p < '1' || *p > '9') continue;
    // The digits of the index, as the body expansion reads them.
    p++;
    if (!no_vek_extensions)
      while (p < end && *p >= '0' && *p <= '9') p++;
    if (p == end || *p == '$' || word_char[*p]) return false;
  }
  return true;
}

// body_shape, kept with the symbol while the delimiters stay as they were
// (for the first 65536 generations of them, which the record can tell
// apart).
inline bool plain_shaped_body(symbol *sym) {
  if (sym->shape_known && sym->shape_generation == delimiter_generation) return sym->shape_plain;
  bool plain = body_shape(sym);
  if (delimiter_generation <= UINT16_MAX) {
    sym->shape_known = true;
    sym->shape_plain = plain;
    sym->shape_generation = static_cast<uint16_t>(delimiter_generation);
  }
  return plain;
}

}  // namespace

// Keeps the expansion that a numeric builtin wrote at `start` of the
// argument in `obs` there when it reads back as plain text inside the
// argument (digits and signs); otherwise moves it into input pushed as
// expand_macro pushes an expansion, the location being the call's.
void keep_in_argument(obstack *obs, size_t start) {
  size_t n = obstack_object_size(obs) - start;
  const unsigned char *text = reinterpret_cast<const unsigned char *>(obstack_base(obs)) + start;
  size_t i = 0;
  while (i < n && byte_class[text[i]] <= class_blank) i++;
  if (i == n) return;
  obstack_grow(push_string_init(), text, n);
  push_string_finish();
  obstack_shrink(obs, n);
}

namespace {

// Notes that the direct path could not take the argument list of a call
// of `sym`; returns null.
inline const unsigned char *missed_list(symbol *sym) {
  if (sym->direct_misses < 5) sym->direct_misses++;
  return nullptr;
}

// Whether direct_call should try the call of `sym` now.  A macro whose
// lists it keeps failing to take (they hold calls, as a loop passing on
// incr($2) does) is tried at one call in 2^n after n failures in a row, up
// to one in 32, so that the failed attempts cost next to nothing.
inline bool direct_worth_trying(const symbol *sym) {
  return (static_cast<unsigned>(macro_call_id) & ((1u << sym->direct_misses) - 1)) == 0;
}

// Reads the argument list of a call of `sym` from the top source `s`, at
// `q` just after its opening parenthesis, into direct_values[1..*count]:
// spans of the buffer, while it lies there as plain text or quoted strings
// that scan_list takes whole (at most seven arguments).  `*newlines` gains
// the newlines of the list and `*named_words` tells whether some word of
// the arguments names a macro.  Returns the byte after the closing
// parenthesis; null, with a miss noted against `sym`, when the general
// path must read the list.
__attribute__((always_inline)) inline const unsigned char *direct_list(input_source *s, symbol *sym,
                                                                       const unsigned char *q,
                                                                       int *count,
                                                                       int *newlines_out,
                                                                       bool *named_words_out) {
  if (pair_generation != symtab_prefix_generation) update_pairs();
  list_scan r;
  scan_list(s, q, direct_max_args, false, direct_values, &r);
  if (r.stop != list_complete) return missed_list(sym);
  *count = r.count;
  *newlines_out = r.newlines;
  *named_words_out = r.named_words;
  return r.end;
}

// Whether the `len` bytes at `text` are all bytes that make tokens of
// their own and need no scanner, as the digits and signs of a number are
// (no word can start among them, nor run on from them).
inline bool plain_bytes(const unsigned char *text, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (byte_class[text[i]] > class_blank) return false;
  return true;
}

// Ends a direct call made at `file`:`line`, its list consumed, whose
// expansion is in `x`: at top level (`top`) the expansion goes straight to
// the output when it is plain text there, by the shape of the body of
// `shaped` (when not null) or by plain_at_top; otherwise it is pushed as
// input with the location of the call, as expand_macro pushes it; the
// expansion of a `number` is looked at byte by byte first.  Returns
// whether it was pushed.
__attribute__((always_inline)) inline bool finish_direct_expansion(obstack *x, bool top,
                                                                   symbol *shaped, const char *file,
                                                                   int line, bool number = false) {
  bool pushed = false;
  // As the general path does before pushing an expansion.
  pop_exhausted_strings();
  size_t len = obstack_object_size(x);
  if (len) {
    obstack_1grow(x, '\0');
    auto *text = reinterpret_cast<const unsigned char *>(obstack_base(x));
    if (top && expansion_fits(len) &&
        ((number && plain_bytes(text, len)) || (shaped && plain_shaped_body(shaped)) ||
         plain_at_top(text, text + len, next_input_byte()))) {
      if (output_diversion) output_copy_fitting(reinterpret_cast<const char *>(text), len);
      input_change = true;
    } else {
      const char *end_file = current_file;
      int end_line = current_line;
      current_file = file;
      current_line = line;
      obstack_grow(push_string_init(), text, len);
      push_string_finish();
      current_file = end_file;
      current_line = end_line;
      pushed = true;
    }
  }
  obstack_free(x, obstack_base(x));
  forward_release_idle();
  return pushed;
}

// Whether the scan of plain text at top level can go on in the top source
// `s` after a direct call that pushed nothing: `s` is still the top source
// and has text left, its location made current.
inline bool still_scannable(input_source *s) {
  if (isp != s || s->text_pos >= s->text_end || (!*s->text_pos && !s->marked)) return false;
  current_file = s->file_name;
  current_line = s->line;
  input_change = false;
  return true;
}

// Calls the numeric builtin `sym` (eval, incr, decr, len, index), whose
// name was just read from the top source `s`, without the general
// machinery when the call is not traced and its argument list lies in the
// buffer as direct_list reads it.  The call is made as expand_macro makes
// it: the handler gets copies of the arguments as strings, with the
// location of the name current.  Inside the argument `arg` the expansion
// goes there when it reads back as plain text there, and otherwise into
// pushed input; at top level (`top`) it goes straight to the output when
// it is plain text there, and is pushed otherwise.  False, with nothing
// consumed, when the general path must make the call.
__attribute__((always_inline)) inline direct_result direct_numeric_1(input_source *s, symbol *sym,
                                                                     bool top, obstack *arg,
                                                                     profile_call *prof) {
  if (nesting_limit > 0 && expansion_level >= nesting_limit) return call_not_made;
  const unsigned char *q = s->text_pos;
  if (*q != '(' || byte_class[*q] != class_open) return call_not_made;
  if (!direct_ready) direct_init();
  int n = 0, newlines = 0;
  bool named_words = false;  // not needed: the expansion is looked over
  q = direct_list(s, sym, q + 1, &n, &newlines, &named_words);
  if (!q) return call_not_made;
  sym->direct_misses = 0;
  token_value *values = direct_values;
  values[0].text = sym->name;
  values[0].len = sym->name_len;
  size_t total = 1;
  for (int i = 1; i <= n; i++) total += values[i].len + 1;
  char *texts = static_cast<char *>(obstack_alloc(&direct_texts, total));
  char *t = texts;
  for (int i = 1; i <= n; i++) {
    size_t len = values[i].len;
    copy_bytes(t, values[i].text, len);
    t[len] = '\0';
    values[i].text = t;
    t += len + 1;
  }
  const char *file = current_file;
  int line = current_line;
  ++macro_call_id;
  call_args_marked = false;
  consume_bytes(s, q, newlines);
  const char *end_file = current_file;
  int end_line = current_line;
  current_file = file;
  current_line = line;
  sym->active_calls++;
  if (prof) profile_call_begin(sym);
  expansion_level++;
  obstack *x = arg ? arg : &direct_expansion;
  size_t start = obstack_object_size(x);
  sym->value.handler(x, n + 1, direct_argv);
  if (prof) {
    prof->argc = n + 1;
    prof->argv = direct_argv;
    prof->expansion = obstack_object_size(x) - start;
    profile_call_end(*prof);
  }
  expansion_level--;
  sym->active_calls--;
  obstack_free(&direct_texts, texts);
  if (arg) {
    // Pushed input keeps the location of the name, as the general path
    // gives it.
    keep_in_argument(arg, start);
    current_file = end_file;
    current_line = end_line;
    forward_release_idle();
    return call_made;
  }
  current_file = end_file;
  current_line = end_line;
  if (!finish_direct_expansion(x, top, nullptr, file, line, true) && top && still_scannable(s))
    return call_in_place;
  return call_made;
}

// Whether the literal pieces of the body of `sym`, cut by `plan`, read as
// plain text at top level: no byte for the scanner, and no word that a name
// may start like (by its first two bytes).  A word that runs on into an
// argument is checked where the two join.  Kept in the plan while the
// delimiters and the names' first bytes stay as they were.
bool plain_literals(const symbol *sym, body_plan *plan) {
  if (plan->literals_checked && plan->checked_delimiters == delimiter_generation &&
      plan->checked_prefixes == symtab_prefix_generation)
    return plan->literals_plain;
  const char *text = sym->value.text;
  if (!plan->literals_ready) {
    bool joinless = true;
    for (uint32_t i = 0; i < plan->count; i++) {
      body_op &op = plan->ops[i];
      op.short_text = 0;
      if (op.len <= 8) memcpy(&op.short_text, text + op.start, op.len);
      if (op.ref == ref_none) break;
      // The literal before the reference ends in a byte that is no word
      // byte, and the one after it starts with one.
      const body_op &next = plan->ops[i + 1];
      joinless &= op.len && !word_char[static_cast<unsigned char>(text[op.start + op.len - 1])] &&
                  next.len && !word_char[static_cast<unsigned char>(text[next.start])];
    }
    plan->joinless = joinless;
    plan->literals_ready = true;
  }
  bool plain = true;
  for (uint32_t i = 0; i < plan->count && plain; i++) {
    auto *lit = reinterpret_cast<const unsigned char *>(sym->value.text) + plan->ops[i].start;
    uint32_t len = plan->ops[i].len;
    for (uint32_t k = 0; k < len && plain; k++) {
      unsigned c = byte_class[lit[k]];
      if (c == class_stop) plain = false;
      if (c != class_word || (k > 0 && word_char[lit[k - 1]])) continue;
      unsigned char c1 = k + 1 < len && word_char[lit[k + 1]] ? lit[k + 1] : 0;
      if (symtab_prefix_possible(lit[k], c1)) plain = false;
    }
  }
  plan->literals_checked = true;
  plan->literals_plain = plain;
  plan->checked_delimiters = delimiter_generation;
  plan->checked_prefixes = symtab_prefix_generation;
  return plain;
}

// Whether the words made where two pieces of the expansion `text` join
// (`joins`, the offsets where a piece begins inside a run of word bytes)
// name nothing.
bool joins_name_nothing(const unsigned char *text, size_t total, const uint32_t *joins, int count) {
  size_t checked = 0;  // the end of the last word checked
  for (int i = 0; i < count; i++) {
    size_t j = joins[i];
    if (j < checked) continue;
    // The word runs from the first byte that can start one in the run of
    // word bytes (digits before it are tokens of their own).
    size_t r = j;
    while (r && word_char[text[r - 1]]) r--;
    while (r < j && byte_class[text[r]] != class_word) r++;
    if (r == j) continue;  // the piece's own word, checked with the piece
    size_t e = j;
    while (e < total && word_char[text[e]]) e++;
    if (names_something(text + r, text + e)) return call_not_made;
    checked = e;
  }
  return true;
}

// plain_literals with the answer kept in the plan at hand inline.
inline bool literals_plain(const symbol *sym, body_plan *plan) {
  if (plan->literals_checked && plan->checked_delimiters == delimiter_generation &&
      plan->checked_prefixes == symtab_prefix_generation)
    return plan->literals_plain;
  return plain_literals(sym, plan);
}

// Writes the expansion of the body of `sym` by `plan`, whose references
// are all to arguments, with the arguments `a` (1 to `n`, spans of the
// buffer that ends at `end`) at `out`, where 16 bytes more than it fit.
// Returns its end; `*plain` turns false when a word made where two pieces
// join may name something.
inline char *write_planned(char *out, const symbol *sym, const body_plan *plan,
                           const token_value *args, int n, const unsigned char *end, bool *plain) {
  char *o = out;
  const char *body = sym->value.text;
  if (plan->joinless) {
    for (const body_op *op = plan->ops;; op++) {
      if (op->len <= 8)
        memcpy(o, &op->short_text, 8);
      else
        memcpy(o, body + op->start, op->len);
      o += op->len;
      if (op->ref == ref_none) return o;
      if (op->ref > n) continue;
      size_t len = args[op->ref].len;
      auto *from = reinterpret_cast<const unsigned char *>(args[op->ref].text);
      if (len <= 16 && from + 16 <= end)
        memcpy(o, from, 16);
      else
        copy_bytes(o, from, len);
      o += len;
    }
  }
  // Where a piece begins inside a run of word bytes.
  constexpr int max_joins = 2 * direct_max_args + 2;
  uint32_t joins[max_joins];
  int join_count = 0;
  for (const body_op *op = plan->ops;; op++) {
    if (op->len) {
      if (o > out && word_char[static_cast<unsigned char>(o[-1])] &&
          word_char[static_cast<unsigned char>(body[op->start])]) {
        if (join_count == max_joins)
          *plain = false;
        else
          joins[join_count++] = static_cast<uint32_t>(o - out);
      }
      memcpy(o, body + op->start, op->len);
      o += op->len;
    }
    if (op->ref == ref_none) break;
    if (op->ref > n) continue;
    size_t len = args[op->ref].len;
    if (!len) continue;
    auto *from = reinterpret_cast<const unsigned char *>(args[op->ref].text);
    if (o > out && word_char[static_cast<unsigned char>(o[-1])] && word_char[*from]) {
      if (join_count == max_joins)
        *plain = false;
      else
        joins[join_count++] = static_cast<uint32_t>(o - out);
    }
    if (len <= 16 && from + 16 <= end)
      memcpy(o, from, 16);
    else
      copy_bytes(o, from, len);
    o += len;
  }
  if (join_count && *plain &&
      !joins_name_nothing(reinterpret_cast<const unsigned char *>(out), o - out, joins, join_count))
    *plain = false;
  return o;
}

// Marks the bytes of `s` up to `q`, `newlines` of them newlines, as read.
inline void consume_plain(input_source *s, const unsigned char *q, int newlines) {
  if (newlines || start_of_input_line)
    consume_bytes(s, q, newlines);
  else
    s->text_pos = q;
}

// Tells the profiler that a call of `sym` by top_call begins, its name
// ending at `name_end` (read, unless `first`, up to there with the
// `*pending` and `*run_newlines` newlines before it).
__attribute__((noinline)) void profile_begin(input_source *s, const symbol *sym, bool first,
                                             const unsigned char *name_end, int *pending,
                                             int *run_newlines) {
  if (!first) {
    consume_plain(s, name_end, *pending + *run_newlines);
    *pending = *run_newlines = 0;
  }
  profile_call_begin(sym);
}

// Tells the profiler that a call made by top_call with `n` arguments ended,
// its expansion `len` bytes.
inline void end_profiled(profile_call *prof, const symbol *sym, int n, size_t len) {
  direct_values[0].text = sym->name;
  direct_values[0].len = sym->name_len;
  prof->argc = n + 1;
  prof->argv = direct_argv;
  prof->expansion = len;
  profile_call_end(*prof);
}

// Calls the text macro `sym`, whose name was just read at top level from
// the top source `s`, when its argument list lies in the buffer as plain
// text whose words name nothing and its body has a plan whose references
// are all to arguments and whose literal text is plain: the expansion is
// written once, into the room of the current diversion in memory, and
// kept there when it reads back at top level as it is (each word made
// where two pieces join names nothing, and a word at its end cannot run
// on into the input); otherwise it is pushed as input, as the general
// path pushes it.  Further calls of `sym` that follow after plain bytes
// without words are made the same way, the bytes between shipped.  The
// call is not traced; with `prof`, each call is profiled.  Returns what it
// did: call_not_made with nothing consumed or written.
__attribute__((noinline)) direct_result top_call(input_source *s, symbol *sym, profile_call *prof) {
  body_plan *plan = sym->plan;
  const unsigned char *q = s->text_pos;
  if (*q != '(' || byte_class[*q] != class_open || !output_diversion || output_file ||
      sync_output || (nesting_limit > 0 && expansion_level >= nesting_limit))
    return call_not_made;
  const unsigned char *end = s->text_end;
  if (pair_generation != symtab_prefix_generation) update_pairs();
  // The call: the plain bytes before its name [run, name), not yet
  // shipped, with `run_newlines` newlines, and its list after `name_end`.
  // The calls made before it are read up to `q`, `pending` newlines of
  // which are not yet counted: the source is told at the end.
  const unsigned char *run = q, *name = q, *name_end = q;
  int run_newlines = 0, pending = 0;
  const char *sym_name = sym->name;
  size_t name_len = sym->name_len;
  bool first = true;
  while (true) {
    list_scan a;
    scan_list(s, name_end + 1, direct_max_args, false, direct_values, &a);
    if (a.stop != list_complete || a.named_words) break;
    int n = a.count, newlines = a.newlines;
    const unsigned char *after = a.end;
    if (first) {
      // The body is looked at once its list is known to be taken.
      if (!literals_plain(sym, plan)) break;
      sym->direct_misses = 0;
    }
    size_t run_len = name - run;
    // Room for the bytes before the call, the expansion and for copies
    // that write up to 16 bytes past it: the list's length bounds each
    // argument.
    size_t room = static_cast<size_t>(output_unused);
    if (run_len + plan->literal_len + (plan->count - 1) * static_cast<size_t>(after - name_end) +
            16 >
        room) {
      size_t total = run_len + plan->literal_len;
      for (uint32_t i = 0; i + 1 < plan->count; i++)
        if (plan->ops[i].ref <= n) total += direct_values[plan->ops[i].ref].len;
      if (total + 16 > room) break;
    }
    ++macro_call_id;
    if (prof) profile_begin(s, sym, first, name_end, &pending, &run_newlines);
    char *out = output_cursor + run_len;
    if (run_len) copy_bytes(output_cursor, run, run_len);
    bool plain = true;
    char *o = write_planned(out, sym, plan, direct_values, n, end, &plain);
    // A word at the end may run on into the input.
    if (o > out && word_char[static_cast<unsigned char>(o[-1])] &&
        (after >= end || !*after || word_char[*after]))
      plain = false;
    if (!plain) {
      // Read back as the general path reads it: the bytes before the call
      // shipped, the expansion pushed as input with the location of the
      // call.
      output_cursor = out;
      output_unused -= static_cast<int>(run_len);
      consume_plain(s, name_end, pending + run_newlines);
      const char *file = current_file;
      int line = current_line;
      consume_bytes(s, after, newlines);
      pop_exhausted_strings();
      const char *end_file = current_file;
      int end_line = current_line;
      current_file = file;
      current_line = line;
      // The expansion, which nothing has written over.
      obstack_grow(push_string_init(), out, o - out);
      push_string_finish();
      current_file = end_file;
      current_line = end_line;
      if (prof) end_profiled(prof, sym, n, o - out);
      forward_release_idle();
      return call_made;
    }
    if (prof) end_profiled(prof, sym, n, o - out);
    output_unused -= static_cast<int>(o - output_cursor);
    output_cursor = o;
    pending += run_newlines + newlines;
    first = false;
    q = after;
    if (q >= end || (!*q && !s->marked)) {
      consume_plain(s, q, pending);
      forward_release_idle();
      pop_exhausted_strings();
      return call_made;
    }
    // Another call of the same macro after plain bytes without words?
    run = q;
    run_newlines = 0;
    const unsigned char *p = q;
    unsigned k;
    while ((k = byte_class[*p]) <= class_newline) {
      run_newlines += k == class_newline;
      p++;
    }
    // The word at `p` is the name when its bytes follow and "(" comes
    // right after them.
    if (k != class_word || static_cast<size_t>(end - p) <= name_len || p[name_len] != '(') break;
    size_t i = 0;
    while (i < name_len && p[i] == static_cast<unsigned char>(sym_name[i])) i++;
    if (i < name_len) break;
    name = p;
    name_end = p + name_len;
  }
  if (first) return call_not_made;
  consume_plain(s, q, pending);
  forward_release_idle();
  return call_in_place;
}

// Calls the text macro `sym`, whose name was just read from the top source
// `s`, without the general machinery when the call is not traced and its
// argument list, if any, lies in the buffer as plain text or quoted strings
// that scan_list takes whole (at most seven arguments).  The
// arguments are read in place and the body is expanded into a block of its
// own; at top level (`top`) the expansion goes straight to the output when
// it is plain text there (by the shape of the body or by plain_at_top),
// and otherwise it is pushed as input as expand_macro would push it.  The arguments are spans of
// the buffer, not NUL-terminated: the body expansion reads them by length only.  False, with
// nothing consumed, when the general path must make the call.
__attribute__((always_inline)) inline direct_result direct_call_1(input_source *s, symbol *sym,
                                                                  bool top, obstack *arg,
                                                                  profile_call *prof) {
  if (nesting_limit > 0 && expansion_level >= nesting_limit) return call_not_made;
  const unsigned char *q = s->text_pos;
  if (!direct_ready) direct_init();
  token_value *values = direct_values;
  int n = 0, newlines = 0;
  bool named_words = false;  // some word of the arguments names a macro
  bool list = *q == '(';
  if (!list) {
    // Whether a list follows is up to the scanner after a quote, a comment
    // or a NUL byte.
    if (byte_class[*q] == class_stop) return call_not_made;
  } else {
    if (byte_class[*q] != class_open) return call_not_made;
    q = direct_list(s, sym, q + 1, &n, &newlines, &named_words);
    if (!q) return call_not_made;
  }
  sym->direct_misses = 0;
  values[0].text = sym->name;
  values[0].len = sym->name_len;

  const char *file = current_file;
  int line = current_line;
  ++macro_call_id;
  call_args_marked = false;
  if (prof) {
    profile_call_begin(sym);
    prof->argc = n + 1;
    prof->argv = direct_argv;
  }
  if (!list && !top) {
    // Nothing refers to the buffer: the body goes straight into the
    // argument the call was found in, when it reads back as plain text
    // there, or into the expansion pushed as input.  A short body without
    // `$` is its own expansion.
    const char *body = sym->value.text;
    size_t body_len = sym->value.len;
    if (body_len <= 16) {
      bool in_argument = arg != nullptr, dollar = false;
      for (size_t i = 0; i < body_len && !dollar; i++) {
        auto c = static_cast<unsigned char>(body[i]);
        dollar = c == '$';
        in_argument &= byte_class[c] <= class_blank;
      }
      if (!dollar) {
        if (in_argument) {
          obstack_grow(arg, body, body_len);
        } else {
          obstack_grow(push_string_init(), body, body_len);
          push_string_finish();
        }
        if (prof) {
          prof->expansion = body_len;
          profile_call_end(*prof);
        }
        forward_release_idle();
        return call_made;
      }
    }
    if (arg) {
      size_t start = obstack_object_size(arg);
      expand_user_macro(arg, sym, 1, direct_argv);
      if (prof) prof->expansion = obstack_object_size(arg) - start;
      keep_in_argument(arg, start);
    } else {
      obstack *e = push_string_init();
      expand_user_macro(e, sym, 1, direct_argv);
      if (prof) prof->expansion = obstack_object_size(e);
      push_string_finish();
    }
    if (prof) profile_call_end(*prof);
    forward_release_idle();
    return call_made;
  }
  obstack *x = &direct_expansion;
  expand_user_macro(x, sym, n + 1, direct_argv);
  if (prof) prof->expansion = obstack_object_size(x);
  consume_bytes(s, q, newlines);
  bool pushed = finish_direct_expansion(x, top, named_words ? nullptr : sym, file, line);
  if (prof) profile_call_end(*prof);
  if (!pushed && top && still_scannable(s)) return call_in_place;
  return call_made;
}

// The paths of a call made directly, for calls that are not traced.  A
// profiled call (flag debug_profile, tested with the flags of tracing) goes
// through copies of them with the profiler's hooks.
__attribute__((noinline, cold)) direct_result direct_profiled(input_source *s, symbol *sym,
                                                              bool top, obstack *arg) {
  if (sym->traced || (debug_level & debug_trace_all)) return call_not_made;
  profile_call prof;
  if (sym->value.kind == value_text) return direct_call_1(s, sym, top, arg, &prof);
  return direct_numeric_1(s, sym, top, arg, &prof);
}

__attribute__((noinline)) direct_result direct_numeric(input_source *s, symbol *sym, bool top,
                                                       obstack *arg) {
  if (sym->traced || (debug_level & (debug_trace_all | debug_profile)))
    return direct_profiled(s, sym, top, arg);
  return direct_numeric_1(s, sym, top, arg, nullptr);
}

__attribute__((noinline)) direct_result direct_call(input_source *s, symbol *sym, bool top,
                                                    obstack *arg) {
  if (sym->traced || (debug_level & (debug_trace_all | debug_profile)))
    return direct_profiled(s, sym, top, arg);
  return direct_call_1(s, sym, top, arg, nullptr);
}

// Makes the call of `sym`, found in the top source `s`: direct_call for a
// text macro where it can, expand_macro otherwise.  `obs`, when not null, is
// the argument the call was found in, where a numeric builtin's expansion
// can go at once.  True when the expansion went to the output in place and
// the scan of `s` can go on after the call.
inline bool call_found(input_source *s, symbol *sym, bool top, obstack *obs = nullptr) {
  if (sym->value.kind == value_text) {
    if (direct_worth_trying(sym)) {
      direct_result r = call_not_made;
      // top_call for a list that does not start with a byte for the
      // scanner (a quoted argument, which it does not take).
      if (top && sym->plan && sym->plan->args_only && !sym->traced && *s->text_pos == '(' &&
          byte_class[s->text_pos[1]] != class_stop) {
        if (!(debug_level & (debug_trace_all | debug_profile))) {
          r = top_call(s, sym, nullptr);
        } else if (!(debug_level & debug_trace_all)) {
          profile_call prof;
          r = top_call(s, sym, &prof);
        }
      }
      if (r == call_not_made) r = direct_call(s, sym, top, obs);
      if (r != call_not_made) return r == call_in_place;
    }
  } else if (sym->numeric) {
    if (direct_worth_trying(sym)) {
      direct_result r = direct_numeric(s, sym, top, obs);
      if (r != call_not_made) return r == call_in_place;
    }
    expand_macro(sym, obs);
    return false;
  }
  expand_macro(sym, nullptr);
  return false;
}

// Ships plain text at top level straight from the top source, and calls
// the first macro it meets.  Returns false when the scanner is needed.
bool ship_plain_run_1() {
  if (!fast_paths) return false;
  input_source *s = scannable_source();
  if (!s) return false;
  update_classes();
  const unsigned char *p = s->text_pos, *end = s->text_end, *q = p;
  int newlines = 0;
  if (pair_generation != symtab_prefix_generation) update_pairs();
  while (true) {
    q = skip_plain(q, end, &newlines);
    unsigned k = byte_class[*q];
    if (k != class_word) {
      if (k != class_stop) break;
      if (*q == plain_quote && !sync_output) {
        // A quoted string that ends in the buffer: its text goes out as the
        // string token would, and the scan goes on after it.
        const unsigned char *close = closing_quote(q + 1, end);
        if (!close) break;
        ship_plain(s, p, q);
        if (s->kind == file_source) newlines += count_newlines(q, close + 1);
        consume_bytes(s, close + 1, newlines);
        newlines = 0;
        size_t len = close - q - 1;
        if (output_fits(len))
          output_copy_fitting(reinterpret_cast<const char *>(q + 1), len);
        else
          shipout_text(nullptr, reinterpret_cast<const char *>(q + 1), len, current_line);
        p = q = close + 1;
        continue;
      }
      const unsigned char *c = output_diversion ? nullptr : discarded_comment(q, end, &newlines);
      if (!c) break;
      q = c;
      continue;
    }
    symbol *sym = nullptr;
    const unsigned char *w = scan_word(q, end, &sym);
    if (!w || needs_scanner(sym, *w)) break;
    sym = callable(sym, *w);
    if (sym) {
      ship_plain(s, p, q);
      consume_bytes(s, w, newlines);
      if (!call_found(s, sym, true)) return true;
      // The expansion is out and nothing else changed: the scan goes on.
      p = q = s->text_pos;
      newlines = 0;
      continue;
    }
    q = w;
  }
  if (q == p) return false;
  // A run that ends where the buffer does may be most of the buffer.
  if (q - p >= 32768 && !sync_output)
    ship_long_run(s, p, q);
  else
    ship_plain(s, p, q);
  consume_bytes(s, q, newlines);
  return true;
}

}  // namespace

void ship_plain_runs() {
  while (ship_plain_run_1()) {
  }
}

namespace {

// Where and how the collection of an argument begins: its location (for
// the message at the end of the input), the parenthesis depth and whether
// leading blanks are still dropped.  Part of the argument may already be
// in the arena when the plain pass of the list stopped inside it.
struct argument_start {
  const char *file;
  int line;
  int depth;
  bool skipping;
};

// Collects plain argument text straight from the top source into `obs`,
// tracking the parenthesis depth and dropping leading blanks while
// `*skipping`.  Returns token_comma or token_close when the argument ended
// (the delimiter consumed), token_word after calling a macro, and token_eof
// when the scanner is needed.
token_kind collect_plain(obstack *obs, int *depth, bool *skipping) {
  if (!fast_paths) return token_eof;
  input_source *s = scannable_source();
  if (!s) return token_eof;
  update_classes();
  const unsigned char *p = s->text_pos, *end = s->text_end, *q = p;
  int newlines = 0;
  if (*skipping) {
    for (unsigned k; q < end && ((k = byte_class[*q]) == class_blank || k == class_newline); q++)
      newlines += k == class_newline;
    if (q == end) {
      consume_bytes(s, q, newlines);
      return token_word;
    }
    // A blank that starts a quote or a comment delimiter stops the scan;
    // if the scanner finds no delimiter there, the blank is still skipped.
    if (byte_class[*q] == class_stop && is_space(reinterpret_cast<const char *>(q))) {
      consume_bytes(s, q, newlines);
      return token_eof;
    }
    *skipping = false;
    p = q;
  }
  token_kind result = token_eof;
  while (q < end) {
    unsigned k = byte_class[*q];
    if (k <= class_blank) {  // plain text, the most common
      q++;
      continue;
    }
    if (k == class_stop) break;
    if (k == class_word) {
      symbol *sym = nullptr;
      const unsigned char *w = scan_word(q, end, &sym);
      if (!w || needs_scanner(sym, *w)) break;
      sym = callable(sym, *w);
      if (sym) {
        obstack_grow(obs, p, q - p);
        consume_bytes(s, w, newlines);
        call_found(s, sym, false, obs);
        return token_word;
      }
      q = w;
      continue;
    }
    if (k == class_newline) {
      newlines++;
    } else if (k == class_open) {
      ++*depth;
    } else if (k == class_close || k == class_comma) {
      if (*depth == 0) {
        result = k == class_close ? token_close : token_comma;
        break;
      }
      if (k == class_close) --*depth;
    }
    q++;
  }
  obstack_grow(obs, p, q - p);
  if (result != token_eof) {
    consume_bytes(s, q + 1, newlines);
    return result;
  }
  consume_bytes(s, q, newlines);
  return q == p ? token_eof : token_word;
}

// The forwarded-argument reference that the next input holds, when it can
// be taken as whole arguments here.
forward_ref *takeable_marker() {
  pop_exhausted_strings();
  input_source *s = isp;
  if (!s || s->kind != string_source || !s->marked || s->text_pos >= s->text_end || *s->text_pos)
    return nullptr;
  forward_ref *ref = marker_ref(s->text_pos);
  if (!forward_takeable(ref)) return nullptr;
  // Where reading the marker's text would leave the location.
  current_file = s->file_name;
  current_line = s->line;
  input_change = false;
  return ref;
}

// The arguments that scan_list found for collect_plain_list, until it has
// copied them.
token_value list_values[list_max_args + 1];

// Collects the leading arguments of a list straight from the top source
// while scan_list takes them, copied into one block of `obs` and pushed.
// Returns true when the whole list was collected, its closing parenthesis
// consumed; otherwise `*at` (set by the caller for an argument that starts
// here) tells how the argument where the pass stopped goes on, `*count`
// (zero on entry) how many went before it, and the plain text of that
// argument read so far is the growing object of `obs` (when the pass
// stopped at a macro call, that call has been expanded).
bool collect_plain_list(obstack *obs, obstack *argv_stack, argument_start *at, int *count) {
  input_source *s = scannable_source();
  if (!s) return false;
  if (pair_generation != symtab_prefix_generation) update_pairs();
  list_scan r;
  scan_list(s, s->text_pos, list_max_args, true, list_values, &r);
  int n = r.count;
  if (n) {
    // One block: the values, then their texts.
    size_t total = r.total + n;
    auto *values = static_cast<token_value *>(obstack_alloc(obs, n * sizeof(token_value) + total));
    char *text = reinterpret_cast<char *>(values + n);
    if (obstack_room(argv_stack) < n * sizeof(token_value *))
      obstack_newchunk(argv_stack, n * sizeof(token_value *));
    auto **slot = reinterpret_cast<token_value **>(obstack_next_free(argv_stack));
    for (int i = 0; i < n; i++) {
      size_t len = list_values[i + 1].len;
      copy_bytes(text, list_values[i + 1].text, len);
      text[len] = '\0';
      token_value &v = values[i];
      v.kind = value_text;
      v.marked = false;
      v.len = len;
      v.text = text;
      v.handler = nullptr;
      slot[i] = &v;
      text += len + 1;
    }
    obstack_blank_fast(argv_stack, n * sizeof(token_value *));
  }
  *count = n;
  if (r.stop == list_complete) {
    consume_bytes(s, r.end, r.newlines);
    return true;
  }
  if (r.stop == list_full) {
    consume_bytes(s, r.arg_start, r.start_newlines);
    at->file = current_file;
    at->line = current_line;
    return false;
  }
  // The argument where the pass stopped starts at `arg_start`; its plain
  // text so far runs from `text` to `end`.
  if (n) {
    consume_bytes(s, r.arg_start, r.start_newlines);
    at->file = current_file;
    at->line = current_line;
  }
  int rest = r.newlines - (n ? r.start_newlines : 0);
  obstack_grow(obs, r.text, r.end - r.text);
  at->depth = r.depth;
  at->skipping = r.end == r.text;
  if (r.stop == list_call) {
    consume_bytes(s, r.call_end, rest);
    at->skipping = false;
    call_found(s, r.call, false, obs);
  } else {
    consume_bytes(s, r.end, rest);
  }
  return false;
}

// Reads a quoted string into the argument in `obs` (`*marked` telling
// whether it holds markers): token_eof when there is none to read here,
// token_comma or token_close when the delimiter right after it ended the
// argument at depth `depth` 0 (consumed), token_string otherwise.
token_kind quoted_in_argument(obstack *obs, bool *marked, int depth) {
  if (!read_quoted_string(obs, marked)) return token_eof;
  if (depth == 0) {
    input_source *s = isp;
    if (s && !input_change && s->text_pos < s->text_end) {
      unsigned k = byte_class[*s->text_pos];
      if (k == class_comma || k == class_close) {
        consume_bytes(s, s->text_pos + 1, 0);
        return k == class_comma ? token_comma : token_close;
      }
    }
  }
  return token_string;
}

// Takes the arguments of `ref`, a marker consumed at the start of an
// argument (the first of the list when `first`), onto `argv_stack`.
// Returns the argument vector instead when the list is the marker alone: a
// slice of the block, the name in the slot before it (the slot's value left
// in `*saved` for the caller to put back, the count in `*argc`).
// Otherwise `*more` tells whether an argument follows.
token_value **take_forwarded(forward_ref *ref, obstack *argv_stack, bool first, bool *more,
                             token_value **saved, int *argc) {
  // The marker reads as the quoted arguments joined by commas: each but
  // the last ends at its comma; the last ends here when a comma or a
  // closing parenthesis follows, and is read as text otherwise.
  int n = forward_count(ref);
  int c = peek_char();
  int k = c < 256 ? byte_class[c] : static_cast<unsigned char>(class_text);
  if (k == class_close && first) {
    next_char();
    token_value **argv = forward_vector(ref);
    token_value *name_value =
        *reinterpret_cast<token_value **>(obstack_next_free(argv_stack) - sizeof name_value);
    obstack_shrink(argv_stack, sizeof name_value);
    *saved = argv[0];
    argv[0] = name_value;
    *argc = n + 1;
    return argv;
  }
  bool whole = k == class_close || k == class_comma;
  for (int i = 0; i < (whole ? n : n - 1); i++) push_arg_pointer(argv_stack, forward_arg(ref, i));
  if (whole) {
    next_char();
    *more = k == class_comma;
  } else {
    forward_push_text(ref, n - 1, 1);
    *more = true;
  }
  return nullptr;
}

// Consumes the "(" that opens an argument list when it is the next byte
// and no delimiter starts with it.
bool take_open_paren() {
  update_classes();
  if (peek_char() != '(' || byte_class[static_cast<unsigned char>('(')] != class_open) return false;
  next_char();
  return true;
}

// Collects one argument: plain text straight from the buffer where it can,
// token by token otherwise.  When the argument starts with a marker that
// can be taken as whole arguments, the marker is consumed and its
// reference stored in `*ref` instead.  Returns whether an argument follows.
bool expand_argument(obstack *obs, token_value *argp, forward_ref **ref, const argument_start &at) {
  argp->kind = value_void;
  argp->marked = false;
  int depth = at.depth;
  bool skipping = at.skipping;
  while (true) {
    token_kind kind = collect_plain(obs, &depth, &skipping);
    if (kind == token_comma || kind == token_close) {
      finish_argument(obs, argp);
      return kind == token_comma;
    }
    if (kind == token_word) continue;
    if (marked_sources && argp->kind == value_void && !argp->marked &&
        obstack_object_size(obs) == 0) {
      if ((*ref = takeable_marker())) {
        isp->text_pos += forward_marker_len;
        return false;
      }
    }
    // A quoted string goes into the argument without a token of its own;
    // the comma or parenthesis that most often follows ends it there.
    bool string_marked = false;
    kind = quoted_in_argument(obs, &string_marked, depth);
    if (kind != token_eof) {
      skipping = false;
      argp->marked |= string_marked;
      if (kind == token_string) continue;
      finish_argument(obs, argp);
      return kind == token_comma;
    }
    bool more;
    if (argument_token(obs, argp, &depth, &skipping, at.file, at.line, &more)) return more;
  }
}

}  // namespace

token_value **fast_collect_arguments(symbol *sym, obstack *obs, obstack *argv_stack, int *argc,
                                     token_value **saved, bool *marked) {
  push_name(obs, argv_stack, sym);
  *marked = false;
  if (!take_open_paren()) {
    if (peek_token() != token_open) return nullptr;
    token_value td;
    next_token(&td, nullptr);
  }
  bool more;
  bool first = true;
  bool any_marked = false;
  do {
    // The plain pass goes as far as it can from the start of each
    // argument; the argument where it stops goes on from its state.
    argument_start at = {current_file, current_line, 0, true};
    int plain_count = 0;
    // A complete list still reports the markers of the arguments before.
    if (collect_plain_list(obs, argv_stack, &at, &plain_count)) break;
    if (plain_count) first = false;
    token_value arg;
    forward_ref *ref = nullptr;
    more = expand_argument(obs, &arg, &ref, at);
    if (ref) {
      // A forwarded reference stands for whole arguments.
      token_value **argv = take_forwarded(ref, argv_stack, first, &more, saved, argc);
      if (argv) return argv;
      first = false;
      continue;
    }
    first = false;
    any_marked |= arg.marked;
    push_argument(obs, argv_stack, sym, arg);
  } while (more);
  *marked = any_marked;
  return nullptr;
}

obstack *acquire_nested_args() {
  if (nested_args_used < nested_args_size) return nested_args[nested_args_used++];
  return grow_nested_args();
}

void release_nested_args(obstack *obs, void *mark) {
  obstack_end_round(obs, mark);
  nested_args_used--;
}

void free_nested_args() {
  for (int i = 0; i < nested_args_size; i++) obstack_free(nested_args[i], nullptr);
}

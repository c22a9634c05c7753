// The shared header of qx: the run-wide settings, the types every unit
// passes around (token values, symbols, diversions) and the entry points
// that one unit offers to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../lib/error.h"
#include "../lib/obstack.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"

// ---------------------------------------------------------------- input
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

void input_init();
void push_file(FILE *stream, const char *name, bool close_at_end);
void push_macro(builtin_handler *handler);
obstack *push_string_init();
const char *push_string_finish();
void push_wrapup(const char *text);
bool pop_wrapup();
int peek_input();
int next_char_1();
void init_macro_token(token_value *value);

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
token_kind peek_token();
bool match_input(const char *s, size_t len, bool consume);
void set_quotes(const char *left, const char *right);
void set_comment(const char *begin, const char *end);
void skip_line();

// ---------------------------------------------------------------- symbols
enum symbol_lookup { lookup_find, lookup_insert, lookup_delete, lookup_push, lookup_pop };

struct symbol {
  symbol *next;
  bool traced : 1;
  bool hidden : 1;
  bool builtin_args : 1;
  bool needs_parens : 1;
  bool doomed : 1;
  int32_t active_calls;
  char *name;
  size_t name_len;
  token_value value;  // text owned by the record
};

extern symbol **symtab;

void symtab_init();
uint32_t hash(const char *name);
symbol *lookup_symbol(const char *name, symbol_lookup mode);
symbol *lookup_chain(symbol *s, const char *name, size_t len);
// lookup_find of a name given by pointer and length, with its hash.
inline symbol *lookup_find_word(const char *name, size_t len, uint32_t h) {
  symbol *s = symtab[h % hash_table_size];
  return s ? lookup_chain(s, name, len) : nullptr;
}
// Whether some name ever entered in the table starts with the bytes c0, c1
// (c1 is 0 for a name of one byte).  A cheap test that most plain words fail.
extern uint64_t symtab_prefixes[1024];
inline bool symtab_prefix_possible(unsigned char c0, unsigned char c1) {
  unsigned bit = (static_cast<unsigned>(c0) << 8) | c1;
  return (symtab_prefixes[bit >> 6] >> (bit & 63)) & 1;
}
void free_symbol(symbol *sym);
void hack_all_symbols(void (*func)(symbol *, void *), void *data);

// ---------------------------------------------------------------- expansion
extern int expansion_level;
extern int macro_call_id;

void expand_input();
void call_macro(symbol *sym, int argc, token_value **argv, obstack *expansion);

// ---------------------------------------------------------------- builtins
struct builtin {
  const char *name;
  bool is_extension;
  bool builtin_args;
  bool needs_parens;
  builtin_handler *handler;
};

void builtin_init();
const builtin *find_builtin_by_name(const char *name);
const builtin *find_builtin_by_addr(builtin_handler *handler);
void define_builtin(const char *name, const builtin *bp, symbol_lookup mode);
void define_user_macro(const char *name, const char *text, symbol_lookup mode);
void set_macro_sequence(const char *regex);
void free_macro_sequence();
bool bad_argc(token_value *name, int argc, int min, int max);
bool numeric_arg(token_value *name, const char *text, int *result);
const char *ntoa(int32_t value, int radix);
void shipout_int(obstack *obs, int value);
void dump_args(obstack *obs, int argc, token_value **argv, const char *sep, bool quoted);
void expand_user_macro(obstack *obs, symbol *sym, int argc, token_value **argv);
void qx_placeholder(obstack *obs, int argc, token_value **argv);

// The evaluator and the format engine, each in a unit of its own.
bool evaluate(const char *expr, int32_t *value);
void expand_format(obstack *obs, int argc, token_value **argv);

// ---------------------------------------------------------------- output
struct diversion {
  // spill stream, memory buffer, or next free record
  union {
    FILE *file;
    char *buffer;
    diversion *next;
  } u;
  int number;
  int capacity;
  int used;
};

extern diversion *output_diversion;
extern FILE *output_file;
extern char *output_cursor;
extern int output_unused;
extern int output_current_line;
extern int current_diversion;
extern diversion div0;

// How many bytes the current diversion takes without growing, spilling or
// flushing its stream.
inline size_t output_room() {
  if (output_file)
    return static_cast<size_t>(output_file->_IO_write_end - output_file->_IO_write_ptr);
  return static_cast<size_t>(output_unused);
}

void output_init();
void output_exit();
void output_text(const char *text, size_t length);
void output_character_helper(int c);
void shipout_text(obstack *obs, const char *text, size_t length, int line);
void make_diversion(int n);
void make_room_for(size_t length);
void insert_diversion(int n);
void insert_file(FILE *stream);
void undivert_all();
void freeze_diversions(FILE *stream);

// ---------------------------------------------------------------- paths
void include_init();
void include_env_init();
void add_include_directory(const char *dir);
FILE *qx_fopen(const char *name);
FILE *qx_path_search(const char *name, char **found);

// ---------------------------------------------------------------- debug
enum debug_flag {
  debug_trace_args = 0x001,       // a
  debug_trace_expansion = 0x002,  // e
  debug_trace_quote = 0x004,      // q
  debug_trace_all = 0x008,        // t
  debug_trace_line = 0x010,       // l
  debug_trace_file = 0x020,       // f
  debug_trace_path = 0x040,       // p
  debug_trace_call = 0x080,       // c
  debug_trace_input = 0x100,      // i
  debug_trace_callid = 0x200,     // x
  debug_trace_verbose = 0x3ff,    // V
  debug_trace_default = 0x007,    // aeq
};

extern FILE *debug;

void debug_init();
int debug_decode(const char *text);
bool debug_set_output(const char *name);
void debug_flush_files();
void debug_message_prefix();
void trace_prepre(const char *name, int id);
void trace_pre(const char *name, int id, int argc, token_value **argv);
void trace_post(const char *name, int id, int argc, const char *expansion);
void set_trace(symbol *sym, void *data);

// ---------------------------------------------------------------- freeze
void produce_frozen_state(const char *name);
void reload_frozen_state(const char *name);

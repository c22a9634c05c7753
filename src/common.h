// What many units share: the run-wide settings taken from the command
// line, the token value that scanner tokens, macro arguments and
// definitions all carry, and the current input location.
#pragma once

#include <cstddef>

// ---------------------------------------------------------------- settings
// Set from the command line by the driver; read everywhere.
extern int nesting_limit;              // -L; 0 or less: none
extern unsigned hash_table_size;       // -H
extern int no_vek_extensions;          // -G
extern int prefix_all_builtins;        // -P
extern int suppress_warnings;          // -Q
extern int debug_level;                // -d, debugmode
extern int max_debug_argument_length;  // -l
extern int sync_output;                // -s

// ---------------------------------------------------------------- location
// The place being read, kept by the input unit: the file name and the line
// (0 when no input is being read).  While a macro runs they hold the place
// where its name was read.
extern const char *current_file;
extern int current_line;

// ---------------------------------------------------------------- values
struct obstack;
struct token_value;
typedef void builtin_handler(obstack *obs, int argc, token_value **argv);

enum value_kind : unsigned char { value_void, value_text, value_builtin };

struct token_value {
  value_kind kind = value_void;
  bool marked = false;                 // text holding forwarded-argument markers
  size_t len = 0;                      // byte length of text
  const char *text = nullptr;          // NUL-terminated, for value_text
  builtin_handler *handler = nullptr;  // for value_builtin
};

inline const char *arg_text(token_value **argv, int i) {
  return argv[i]->kind == value_text ? argv[i]->text : "";
}
inline size_t arg_len(token_value **argv, int i) {
  return argv[i]->kind == value_text ? argv[i]->len : 0;
}

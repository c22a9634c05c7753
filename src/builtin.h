// The builtin registry (the table of builtins and the predefined macros,
// their installation) and the services that builtin handlers share: the
// argument-count check and numeric arguments.  The handlers themselves are
// in the theme files under builtins/; numbers are written by number_text.h
// and argument lists by macro_body.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common.h"
#include "symtab.h"

struct obstack;

struct builtin {
  const char *name;
  bool is_extension;
  bool builtin_args;
  bool needs_parens;
  builtin_handler *handler;
  // Its expansion is a number, or nothing, and it reads no input: called
  // inside an argument it may write straight into the argument.
  bool numeric = false;
};

void builtin_init();
const builtin *find_builtin_by_name(const char *name);
const builtin *find_builtin_by_addr(builtin_handler *handler);
void define_builtin(const char *name, const builtin *bp, symbol_lookup mode);
// Defines `name` as the text macro of the `len` bytes at `text`, up to a
// NUL byte among them; a null `text` is the empty text and skips the check
// of --warn-macro-sequence.
void define_user_macro(const char *name, const char *text, size_t len, symbol_lookup mode);
void set_macro_sequence(const char *regex);
void free_macro_sequence();
bool bad_argc_1(token_value *name, int argc, int min, int max);
// Whether a builtin got too few arguments (warning about too few or too
// many, as the limits that are positive say).
inline bool bad_argc(token_value *name, int argc, int min, int max) {
  if ((min > 0 && argc < min) || (max > 0 && argc > max)) return bad_argc_1(name, argc, min, max);
  return false;
}
bool numeric_arg(token_value *name, const char *text, int *result);

// The handler and record of a builtin that a frozen file names but this
// build lacks: it reports the name when called.
void qx_placeholder(obstack *obs, int argc, token_value **argv);
extern const builtin *const placeholder_record;

// Whether a symbol has a definition.
inline bool is_defined(symbol *s) {
  return s && s->value.kind != value_void;
}

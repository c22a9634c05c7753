// The expansion of a text macro's body: its references to the arguments
// ($0 to $N, $#, $* and $@) replaced by what they stand for, and the
// writing of argument lists that $* and $@ share with builtins.
#pragma once

#include <cstdint>

#include "common.h"

struct obstack;
struct symbol;

// References of a body that are not an argument index.
constexpr int32_t ref_count = -1;  // $#
constexpr int32_t ref_star = -2;   // $*
constexpr int32_t ref_at = -3;     // $@
constexpr int32_t ref_none = -4;   // the text after the last reference

// One piece of a body: the literal text [start, start + len), then a
// reference (an argument index, or one of the ref_ kinds).  A literal of
// up to 8 bytes may also be in `short_text`, padded with NULs, so that it
// can be copied as one word (see literals_ready).
struct body_op {
  uint32_t start, len;
  int32_t ref;
  uint64_t short_text;
};

// The body of a text macro cut at its references, made once for the
// definition (at its second call) and dropped with it.
struct body_plan {
  uint32_t count;        // of ops, the last one of ref_none
  uint32_t literal_len;  // the bytes of all the literal pieces
  bool args_only;        // every reference is to an argument, $1 and up
  // What the direct calls of the expansion loop add to the plan once they
  // use it: `short_text` of the ops, and `joinless`, whether every
  // reference lies between literal bytes that are no word bytes, so that
  // no two pieces can join into one word.
  bool literals_ready;
  bool joinless;
  // Whether the literal pieces read as plain text at top level, as the
  // direct calls of the expansion loop found under the delimiters and the
  // names' first bytes of the generations below.
  bool literals_checked;
  bool literals_plain;
  unsigned checked_delimiters;
  unsigned checked_prefixes;
  body_op ops[1];  // `count` of them
};

// Appends the expansion of the body of the text macro `sym` called with
// `argc` arguments (the name counted) in `argv`.
void expand_user_macro(obstack *obs, symbol *sym, int argc, token_value **argv);
// Appends arguments 1 to argc - 1, joined by `sep`, each in the current
// quotes when `quoted`; a builtin reference is empty text.
void dump_args(obstack *obs, int argc, token_value **argv, const char *sep, bool quoted);

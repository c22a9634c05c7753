// The expansion loop: reads tokens, ships plain text, recognises macro
// calls, collects and expands their arguments, calls the macro and pushes
// its expansion back as input.
//
// This is the token-by-token engine.  Where the loop can, it first tries
// the fast paths of fast_scan.cpp, which scan runs of plain text, argument
// lists and quoted strings straight from the buffer of the top input
// source and make some calls directly; each gives the same result as the
// tokens read here one by one.
#include "macro.h"

#include "../lib/obstack.h"
#include "common.h"
#include "messages.h"
#include "input.h"
#include "symtab.h"
#include "macro_body.h"
#include "output.h"
#include "debug.h"
#include "forward.h"
#include "fast_paths.h"
#include "fast_scan.h"
#include "profile.h"

int expansion_level;
uint64_t macro_call_id;

namespace {

obstack argc_stack;  // argument token values and texts, used as a stack
obstack argv_stack;  // one growing object: a stack of token_value pointers

// The symbol a word calls, or null when the word is plain text: a builtin
// that needs its arguments calls only when "(" follows.
inline symbol *callable(symbol *sym) {
  if (!sym || sym->value.kind == value_void) return nullptr;
  if (sym->value.kind == value_builtin && sym->needs_parens && peek_token() != token_open)
    return nullptr;
  return sym;
}

void expand_token(obstack *obs, token_kind kind, token_value *td, int line) {
  switch (kind) {
    case token_eof:
    case token_macdef:
      break;
    case token_word: {
      symbol *sym = callable(lookup_find_word(td->text, td->len, hash(td->text)));
      if (sym)
        expand_macro(sym, nullptr);
      else
        shipout_text(obs, td->text, td->len, line);
      break;
    }
    case token_string:
      if (td->marked && !obs) {
        // Output gets the text the markers stand for.
        obstack flat;
        obstack_init(&flat);
        forward_grow_flat(&flat, td->text, td->len);
        shipout_text(nullptr, obstack_base(&flat), obstack_object_size(&flat), line);
        obstack_free(&flat, nullptr);
        break;
      }
      shipout_text(obs, td->text, td->len, line);
      break;
    case token_open:
    case token_comma:
    case token_close:
    case token_simple:
      shipout_text(obs, td->text, td->len, line);
      break;
    default:
      qx_internal_error("INTERNAL ERROR: bad token type in expand_token ()");
  }
}

}  // namespace

// Reads the next token of the argument being collected in `obs` (begun at
// `file`:`line`, at parenthesis depth `*depth`, its leading blanks dropped
// while `*skipping`) and appends its expansion.  True when the token ended
// the argument, which is then finished in `*argp`; `*more` then tells
// whether an argument follows.
bool argument_token(obstack *obs, token_value *argp, int *depth, bool *skipping, const char *file,
                    int line, bool *more) {
  token_value td;
  token_kind kind = next_token(&td, nullptr);
  if (*skipping) {
    if (kind == token_simple && is_space(td.text)) return false;
    *skipping = false;
  }
  switch (kind) {
    case token_comma:
    case token_close:
      if (*depth == 0) {
        finish_argument(obs, argp);
        *more = kind == token_comma;
        return true;
      }
      if (kind == token_close) --*depth;
      expand_token(obs, kind, &td, line);
      break;
    case token_open:
      ++*depth;
      expand_token(obs, kind, &td, line);
      break;
    case token_string:
      argp->marked |= td.marked;
      expand_token(obs, kind, &td, line);
      break;
    case token_simple:
    case token_word:
      expand_token(obs, kind, &td, line);
      // A long word is in the argument now: its token's text goes before
      // the call makes its expansion.
      if (td.len > (1u << 16)) release_token_text();
      break;
    case token_macdef:
      if (obstack_object_size(obs) == 0) {
        argp->kind = value_builtin;
        argp->handler = td.handler;
      }
      break;
    case token_eof:
      qx_error_at_line(1, 0, file, line, "%s", "ERROR: end of file in argument list");
      break;
    default:
      qx_internal_error("INTERNAL ERROR: bad token type in expand_argument ()");
  }
  return false;
}

namespace {

// Collects one argument, token by token.  Returns whether an argument
// follows.
bool expand_argument(obstack *obs, token_value *argp) {
  const char *file = current_file;
  int line = current_line;
  argp->kind = value_void;
  argp->marked = false;
  int depth = 0;
  bool skipping = true;
  bool more;
  while (!argument_token(obs, argp, &depth, &skipping, file, line, &more)) {
  }
  return more;
}

// Collects the arguments of a call onto the argv stack.  `*marked` tells
// whether some argument holds markers.
void collect_arguments(symbol *sym, obstack *obs, bool *marked) {
  push_name(obs, &argv_stack, sym);
  *marked = false;
  if (peek_token() != token_open) return;
  token_value td;
  next_token(&td, nullptr);
  bool more;
  do {
    token_value arg;
    more = expand_argument(obs, &arg);
    *marked |= arg.marked;
    push_argument(obs, &argv_stack, sym, arg);
  } while (more);
}

// Replaces each marked argument from `from` on by a copy holding the text
// its markers stand for; with `compared`, only those that ifelse compares.
void flatten_arguments(obstack *obs, int argc, token_value **argv, bool compared) {
  int n = argc - 1;
  for (int i = 1; i < argc; i++) {
    if (!argv[i]->marked) continue;
    if (compared && (i - 1) % 3 == 2) continue;
    if (compared && (i - 1) % 3 == 0 && i >= n - 1) continue;  // the default
    forward_grow_flat(obs, argv[i]->text, argv[i]->len);
    token_value v;
    v.kind = value_text;
    v.len = obstack_object_size(obs);
    obstack_1grow(obs, '\0');
    v.text = static_cast<char *>(obstack_finish(obs));
    auto *p = static_cast<token_value *>(obstack_alloc(obs, sizeof v));
    *p = v;
    argv[i] = p;
  }
}

}  // namespace

namespace {

// One complete call of `sym`, as expand_macro makes it; with `prof` (a
// profiled call), what the profiler records of it is left there, and the
// call ends for the profiler before its arguments are released.
__attribute__((always_inline)) inline void expand_macro_1(symbol *sym, obstack *sink,
                                                          profile_call *prof) {
  const char *file = current_file;
  int line = current_line;
  sym->active_calls++;
  expansion_level++;
  if (nesting_limit > 0 && expansion_level > nesting_limit)
    qx_error(1, 0, "recursion limit of %d exceeded, use -L<N> to change it", nesting_limit);
  uint64_t id = ++macro_call_id;
  bool traced = (debug_level & debug_trace_all) || sym->traced;
  if (traced) sink = nullptr;

  size_t argv_base = obstack_object_size(&argv_stack);
  obstack private_args;
  obstack *obs = &argc_stack;
  if (obstack_object_size(&argc_stack) != 0 || sink == &argc_stack) {
    if (fast_paths) {
      obs = acquire_nested_args();
    } else {
      obstack_init(&private_args);
      obs = &private_args;
    }
  }
  if (traced && (debug_level & debug_trace_call)) trace_prepre(sym->name, id);

  int argc = 0;
  token_value *saved_slot = nullptr;
  bool marked = false;
  token_value **argv = nullptr;
  if (fast_paths)
    argv = fast_collect_arguments(sym, obs, &argv_stack, &argc, &saved_slot, &marked);
  else
    collect_arguments(sym, obs, &marked);
  token_value **borrowed = argv;
  if (!argv) {
    argc = static_cast<int>((obstack_object_size(&argv_stack) - argv_base) / sizeof(token_value *));
    argv = reinterpret_cast<token_value **>(obstack_base(&argv_stack) + argv_base);
  }
  if (marked) {
    // Only the bodies of text macros and ifelse pass markers on; every
    // other reader of an argument, a trace among them, gets its text.
    if (traced || (sym->value.kind == value_builtin && sym->value.handler != qx_ifelse))
      flatten_arguments(obs, argc, argv, false);
    else if (sym->value.kind == value_builtin)
      flatten_arguments(obs, argc, argv, true);
  }

  const char *end_file = current_file;
  int end_line = current_line;
  current_file = file;
  current_line = line;
  if (traced) trace_pre(sym->name, id, argc, argv);

  size_t sink_start = sink ? obstack_object_size(sink) : 0;
  obstack *expansion = sink ? sink : push_string_init();
  // No call starts while this one runs: the flag needs no saving.
  call_args_marked = marked;
  if (traced) {
    bool saved_allowed = forwarding_allowed;
    forwarding_allowed = false;
    call_macro(sym, argc, argv, expansion);
    forwarding_allowed = saved_allowed;
  } else {
    call_macro(sym, argc, argv, expansion);
  }
  if (prof) {
    prof->argc = argc;
    prof->argv = argv;
    prof->expansion = obstack_object_size(expansion) - sink_start;
    if (!sink && push_string_marked()) prof->expansion_text = obstack_base(expansion);
  }
  // The expansion of a text macro or a numeric builtin called at top level
  // may go straight to the output.
  bool shipped = fast_paths && expansion_level == 1 && !traced &&
                 (sym->value.kind == value_text || sym->numeric) && ship_expansion(expansion);
  if (sink) {
    keep_in_argument(sink, sink_start);
  } else if (!shipped) {
    const char *text = push_string_finish();
    if (traced) trace_post(sym->name, id, argc, text);
  }

  current_file = end_file;
  current_line = end_line;
  if (prof) profile_call_end(*prof);
  expansion_level--;
  sym->active_calls--;
  if (sym->doomed) free_symbol(sym);

  // The arguments start with the name's token value.
  token_value *first_value = argv[0];
  if (borrowed) {
    argv[0] = saved_slot;
    argc = 0;
  }
  if (obs == &argc_stack) {
    obstack_end_round(&argc_stack, first_value);
  } else if (fast_paths) {
    release_nested_args(obs, first_value);
  } else {
    obstack_free(&private_args, nullptr);
  }
  obstack_shrink(&argv_stack, argc * sizeof(token_value *));
  if (fast_paths) forward_release_idle();
}

__attribute__((noinline)) void expand_profiled_macro(symbol *sym, obstack *sink) {
  profile_call prof;
  profile_call_begin(sym);
  expand_macro_1(sym, sink, &prof);
}

}  // namespace

void expand_macro(symbol *sym, obstack *sink) {
  if (debug_level & debug_profile)
    expand_profiled_macro(sym, sink);
  else
    expand_macro_1(sym, sink, nullptr);
}

void call_macro(symbol *sym, int argc, token_value **argv, obstack *expansion) {
  switch (sym->value.kind) {
    case value_text:
      expand_user_macro(expansion, sym, argc, argv);
      break;
    case value_builtin:
      sym->value.handler(expansion, argc, argv);
      break;
    default:
      qx_internal_error("INTERNAL ERROR: bad symbol type in call_macro ()");
  }
}

void expand_input() {
  obstack_init(&argc_stack);
  // The fast engine's argument arenas reuse their chunks call after call.
  argc_stack.reuse_chunks = fast_paths;
  obstack_init(&argv_stack);
  token_value td;
  int line;
  while (true) {
    if (fast_paths) ship_plain_runs();
    token_kind kind = next_token(&td, &line);
    if (kind == token_eof) break;
    expand_token(nullptr, kind, &td, line);
  }
  obstack_free(&argc_stack, nullptr);
  obstack_free(&argv_stack, nullptr);
  free_nested_args();
}

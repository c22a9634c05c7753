// The definition builtins: define, undefine, pushdef, popdef, defn,
// builtin, indir and dumpdef, which make, remove, stack, copy and show
// macro definitions.
#include "builtins.h"

#include "../../lib/error.h"
#include "../../lib/obstack.h"
#include "../common.h"
#include "../messages.h"
#include "../input.h"
#include "../symtab.h"
#include "../macro.h"
#include "../builtin.h"
#include "../debug.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Turns calls that make, remove, copy or show macros into symbol-table operations. define and
// pushdef share one path and differ only in the lookup mode, while undefine and popdef rely on
// what the lookup itself does in theirs. A builtin travels between macros as a token that holds
// its handler, and the registry maps the handler back to a record. argv[0] is the name of the
// called macro, so builtin and indir pass argv + 1 on to make their first argument the callee's
// name.
void define_macro(int argc, token_value **argv, symbol_lookup mode) {
  if (bad_argc(argv[0], argc, 2, 3)) return;
  if (argv[1]->kind != value_text) {
    qx_error(warning_status, 0, "Warning: %s: invalid macro name ignored", argv[0]->text);
    return;
  }
  if (argc == 2) {
    define_user_macro(argv[1]->text, "", 0, mode);
    return;
  }
  switch (argv[2]->kind) {
    case value_text:
      define_user_macro(argv[1]->text, argv[2]->text, argv[2]->len, mode);
      break;
    case value_builtin: {
      // The token holds only the handler; the record supplies the flags that define_builtin copies
      // into the symbol. A handler with no record leaves the name as it was.
      const builtin *bp = find_builtin_by_addr(argv[2]->handler);
      if (bp) define_builtin(argv[1]->text, bp, mode);
      break;
    }
    default:
      qx_internal_error("INTERNAL ERROR: bad token data type in define_macro ()");
  }
}

}  // namespace

void qx_define(obstack *, int argc, token_value **argv) {
  define_macro(argc, argv, lookup_insert);
}

void qx_pushdef(obstack *, int argc, token_value **argv) {
  define_macro(argc, argv, lookup_push);
}

void qx_undefine(obstack *, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  for (int i = 1; i < argc; i++) lookup_symbol(arg_text(argv, i), lookup_delete);
}

void qx_popdef(obstack *, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  for (int i = 1; i < argc; i++) lookup_symbol(arg_text(argv, i), lookup_pop);
}

// Text is appended between the current quotes, so rescanning strips them instead of expanding the
// text: with values x and y and the default quotes, two names give `x'`y'. A builtin has no text
// form and goes to the input through push_macro. Undefined names add nothing and give no warning.
void qx_defn(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  for (int i = 1; i < argc; i++) {
    const char *name = arg_text(argv, i);
    symbol *s = lookup_symbol(name, lookup_find);
    if (!is_defined(s)) continue;
    switch (s->value.kind) {
      case value_text:
        obstack_grow(obs, lquote.string, lquote.length);
        obstack_grow(obs, s->value.text, s->value.len);
        obstack_grow(obs, rquote.string, rquote.length);
        break;
      case value_builtin:
        // Tested before the push, since a placeholder is also of kind value_builtin. The argument
        // count then decides, not what the other names yield: with two names, a builtin is refused
        // even when the other is undefined.
        if (s->value.handler == qx_placeholder)
          qx_error(warning_status, 0, "builtin `%s' requested by frozen file is not supported",
                   name);
        else if (argc == 2)
          push_macro(s->value.handler);
        else
          qx_error(warning_status, 0, "Warning: cannot concatenate builtin `%s'", name);
        break;
      default:
        qx_internal_error("INTERNAL ERROR: bad symbol type in qx_defn ()");
    }
  }
}

namespace {

// Builtin references among the arguments from 2 on become empty text for a
// callee that does not take them.
void flatten_builtin_args(int argc, token_value **argv) {
  // Static because argv keeps pointing at it after the return. Only the pointers in argv change,
  // not the tokens they pointed to. The loop can start at 2, as both callers have already checked
  // that argument 1 is text.
  static token_value empty = {value_text, false, 0, "", nullptr};
  for (int i = 2; i < argc; i++)
    if (argv[i]->kind == value_builtin) argv[i] = &empty;
}

}  // namespace

// Searches the registry and not the symbol table, so a builtin is still reached by its table name
// after its macro was redefined or undefined, or was installed with the qx_ prefix.
void qx_builtin(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  if (argv[1]->kind != value_text) {
    qx_error(warning_status, 0, "Warning: %s: invalid macro name ignored", argv[0]->text);
    return;
  }
  const builtin *bp = find_builtin_by_name(argv[1]->text);
  // An unknown name yields the placeholder record and not null, hence the comparison of pointers.
  if (bp == placeholder_record) {
    qx_error(warning_status, 0, "undefined builtin `%s'", argv[1]->text);
    return;
  }
  if (!bp->builtin_args) flatten_builtin_args(argc, argv);
  // For the arguments incr and 5, argc is 3 here; the handler gets argc 2 with incr as argv[0] and
  // 5 as argv[1], and appends 6.
  if (bp->handler) bp->handler(obs, argc - 1, argv + 1);
}

void qx_indir(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  if (argv[1]->kind != value_text) {
    qx_error(warning_status, 0, "Warning: %s: invalid macro name ignored", argv[0]->text);
    return;
  }
  symbol *s = lookup_symbol(argv[1]->text, lookup_find);
  if (!is_defined(s)) {
    qx_error(warning_status, 0, "undefined macro `%s'", argv[1]->text);
    return;
  }
  if (!s->builtin_args) flatten_builtin_args(argc, argv);
  call_macro(s, argc - 1, argv + 1, obs);
}

namespace {

void gather_symbol(symbol *s, void *data) {
  // Hidden symbols are left out of the full dump only; qx_dumpdef does not test the flag for names
  // given as arguments.
  if (!s->hidden && s->value.kind != value_void)
    static_cast<std::vector<symbol *> *>(data)->push_back(s);
}

}  // namespace

void qx_dumpdef(obstack *, int argc, token_value **argv) {
  std::vector<symbol *> list;
  if (argc == 1) {
    hack_all_symbols(gather_symbol, &list);
  } else {
    for (int i = 1; i < argc; i++) {
      symbol *s = lookup_symbol(arg_text(argv, i), lookup_find);
      if (is_defined(s))
        list.push_back(s);
      else
        qx_error(warning_status, 0, "undefined macro `%s'", arg_text(argv, i));
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const symbol *a, const symbol *b) { return strcmp(a->name, b->name) < 0; });
  // Comes after the lookups, so undefined names are reported even when there is no debug stream.
  if (!debug) return;
  for (symbol *s : list) {
    xfprintf(debug, "%s:\t", s->name);
    switch (s->value.kind) {
      case value_text:
        if (debug_level & debug_trace_quote)
          xfprintf(debug, "%s%s%s\n", lquote.string, s->value.text, rquote.string);
        else
          xfprintf(debug, "%s\n", s->value.text);
        break;
      case value_builtin: {
        // Prints the name from the table, not the symbol's: a macro foo defined from eval shows as
        // <eval>.
        const builtin *bp = find_builtin_by_addr(s->value.handler);
        if (!bp) qx_internal_error("INTERNAL ERROR: builtin not found in builtin table");
        xfprintf(debug, "<%s>\n", bp->name);
        break;
      }
      default:
        qx_internal_error("INTERNAL ERROR: bad token data type in qx_dumpdef ()");
    }
  }
}

// name, extension, builtin args, needs parens, handler; a null name ends
// the part.
const builtin definition_builtins[] = {
    {"builtin", true, true, true, qx_builtin},  {"define", false, true, true, qx_define},
    {"defn", false, false, true, qx_defn},      {"dumpdef", false, false, false, qx_dumpdef},
    {"indir", true, true, true, qx_indir},      {"popdef", false, false, true, qx_popdef},
    {"pushdef", false, true, true, qx_pushdef}, {"undefine", false, false, true, qx_undefine},
    {nullptr, false, false, false, nullptr},
};

// The builtin table and its installation, the expansion of user macro
// bodies, the services shared by builtin handlers, and the handlers.
#include "builtin.h"

#include "../lib/error.h"
#include "../lib/obstack.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "input.h"
#include "symtab.h"
#include "macro.h"
#include "eval.h"
#include "format.h"
#include "output.h"
#include "path.h"
#include "debug.h"

#include "../lib/subprocess.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

// ---------------------------------------------------------------- handlers

void qx___file__(obstack *obs, int argc, token_value **argv);
void qx___line__(obstack *obs, int argc, token_value **argv);
void qx___program__(obstack *obs, int argc, token_value **argv);
void qx_builtin(obstack *obs, int argc, token_value **argv);
void qx_changecom(obstack *obs, int argc, token_value **argv);
void qx_changequote(obstack *obs, int argc, token_value **argv);
void qx_debugmode(obstack *obs, int argc, token_value **argv);
void qx_debugfile(obstack *obs, int argc, token_value **argv);
void qx_decr(obstack *obs, int argc, token_value **argv);
void qx_define(obstack *obs, int argc, token_value **argv);
void qx_defn(obstack *obs, int argc, token_value **argv);
void qx_divert(obstack *obs, int argc, token_value **argv);
void qx_divnum(obstack *obs, int argc, token_value **argv);
void qx_dnl(obstack *obs, int argc, token_value **argv);
void qx_dumpdef(obstack *obs, int argc, token_value **argv);
void qx_errprint(obstack *obs, int argc, token_value **argv);
void qx_esyscmd(obstack *obs, int argc, token_value **argv);
void qx_eval(obstack *obs, int argc, token_value **argv);
void qx_format(obstack *obs, int argc, token_value **argv);
void qx_ifdef(obstack *obs, int argc, token_value **argv);
void qx_ifelse(obstack *obs, int argc, token_value **argv);
void qx_include(obstack *obs, int argc, token_value **argv);
void qx_incr(obstack *obs, int argc, token_value **argv);
void qx_index(obstack *obs, int argc, token_value **argv);
void qx_indir(obstack *obs, int argc, token_value **argv);
void qx_len(obstack *obs, int argc, token_value **argv);
void qx_qxexit(obstack *obs, int argc, token_value **argv);
void qx_qxwrap(obstack *obs, int argc, token_value **argv);
void qx_maketemp(obstack *obs, int argc, token_value **argv);
void qx_mkstemp(obstack *obs, int argc, token_value **argv);
void qx_patsubst(obstack *obs, int argc, token_value **argv);
void qx_popdef(obstack *obs, int argc, token_value **argv);
void qx_pushdef(obstack *obs, int argc, token_value **argv);
void qx_regexp(obstack *obs, int argc, token_value **argv);
void qx_shift(obstack *obs, int argc, token_value **argv);
void qx_sinclude(obstack *obs, int argc, token_value **argv);
void qx_substr(obstack *obs, int argc, token_value **argv);
void qx_syscmd(obstack *obs, int argc, token_value **argv);
void qx_sysval(obstack *obs, int argc, token_value **argv);
void qx_traceoff(obstack *obs, int argc, token_value **argv);
void qx_traceon(obstack *obs, int argc, token_value **argv);
void qx_translit(obstack *obs, int argc, token_value **argv);
void qx_undefine(obstack *obs, int argc, token_value **argv);
void qx_undivert(obstack *obs, int argc, token_value **argv);

namespace {

// name, extension, builtin args, needs parens, handler.  A null handler
// marks a builtin this build does not install yet.
const builtin builtin_tab[] = {
    {"__file__", true, false, false, qx___file__},
    {"__line__", true, false, false, qx___line__},
    {"__program__", true, false, false, qx___program__},
    {"builtin", true, true, true, qx_builtin},
    {"changecom", false, false, false, qx_changecom},
    {"changequote", false, false, false, qx_changequote},
    {"debugmode", true, false, false, qx_debugmode},
    {"debugfile", true, false, false, qx_debugfile},
    {"decr", false, false, true, qx_decr},
    {"define", false, true, true, qx_define},
    {"defn", false, false, true, qx_defn},
    {"divert", false, false, false, qx_divert},
    {"divnum", false, false, false, qx_divnum},
    {"dnl", false, false, false, qx_dnl},
    {"dumpdef", false, false, false, qx_dumpdef},
    {"errprint", false, false, true, qx_errprint},
    {"esyscmd", true, false, true, qx_esyscmd},
    {"eval", false, false, true, qx_eval},
    {"format", true, false, true, qx_format},
    {"ifdef", false, false, true, qx_ifdef},
    {"ifelse", false, false, true, qx_ifelse},
    {"include", false, false, true, qx_include},
    {"incr", false, false, true, qx_incr},
    {"index", false, false, true, qx_index},
    {"indir", true, true, true, qx_indir},
    {"len", false, false, true, qx_len},
    {"qxexit", false, false, false, qx_qxexit},
    {"qxwrap", false, false, true, qx_qxwrap},
    {"maketemp", false, false, true, qx_maketemp},
    {"mkstemp", false, false, true, qx_mkstemp},
    {"patsubst", true, false, true, qx_patsubst},
    {"popdef", false, false, true, qx_popdef},
    {"pushdef", false, true, true, qx_pushdef},
    {"regexp", true, false, true, qx_regexp},
    {"shift", false, false, true, qx_shift},
    {"sinclude", false, false, true, qx_sinclude},
    {"substr", false, false, true, qx_substr},
    {"syscmd", false, false, true, qx_syscmd},
    {"sysval", false, false, false, qx_sysval},
    {"traceoff", false, false, false, qx_traceoff},
    {"traceon", false, false, false, qx_traceon},
    {"translit", false, false, true, qx_translit},
    {"undefine", false, false, true, qx_undefine},
    {"undivert", false, false, false, qx_undivert},
    {nullptr, false, false, false, nullptr},
    {"placeholder", true, false, false, qx_placeholder},
};
constexpr int builtin_count = 44;
const builtin *const placeholder_record = &builtin_tab[builtin_count + 1];

struct predefined {
  const char *unix_name;
  const char *vek_name;
  const char *value;
};
const predefined predefined_tab[] = {
    {"unix", "__unix__", ""},
    {nullptr, "__vek__", ""},
    {nullptr, nullptr, nullptr},
};

const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The regular-expression engine compiles each repetition operator by
// copying the expression it applies to, so a run of stacked operators
// ("a+++", "a?*+?") costs time exponential in its length.  A run matches the
// same strings as one operator: all "+" is "+", all "?" is "?", any other
// mix is "*".  This rewrites such runs before compiling; an operator that
// the engine takes literally (at the start, after "\\(", "\\|" or an anchor)
// is left alone, and so is everything inside brackets.
std::string collapse_repetitions(const char *p, size_t len) {
  std::string out;
  out.reserve(len);
  const char *end = p + len;
  bool after_atom = false;  // the last item can take a repetition
  bool at_start = true;     // at the start of the expression, a group or an alternative
  char run = 0;             // the merged operator of the current run
  while (p < end) {
    char c = *p;
    if (c == '*' || c == '+' || c == '?') {
      p++;
      if (run) {
        if (run != c) run = '*';
        out.back() = run;
        continue;
      }
      out += c;
      if (after_atom)
        run = c;
      else
        after_atom = true;  // taken literally, it is an atom itself
      at_start = false;
      continue;
    }
    run = 0;
    if (c == '\\' && p + 1 < end) {
      char e = p[1];
      out += c;
      out += e;
      p += 2;
      at_start = e == '(' || e == '|';
      after_atom =
          !(at_start || e == 'b' || e == 'B' || e == '<' || e == '>' || e == '`' || e == '\'');
      continue;
    }
    if (c == '[') {
      const char *q = p + 1;
      if (q < end && *q == '^') q++;
      if (q < end && *q == ']') q++;
      while (q < end && *q != ']') q++;
      if (q < end) q++;
      out.append(p, q - p);
      p = q;
      after_atom = true;
      at_start = false;
      continue;
    }
    out += c;
    p++;
    // "^" anchors only at a start; "$" anchors only at an end, where no
    // operator can follow it.
    after_atom = !(c == '^' && at_start);
    at_start = false;
  }
  return out;
}

bool macro_sequence_inuse;
re_pattern_buffer macro_sequence_buf;
re_registers macro_sequence_regs;

void check_macro_sequence(const char *name, const char *text) {
  regoff_t len = static_cast<regoff_t>(strlen(text));
  regoff_t offset = 0;
  while (offset < len) {
    regoff_t r =
        re_search(&macro_sequence_buf, text, len, offset, len - offset, &macro_sequence_regs);
    if (r == -1) break;
    if (r == -2) {
      qx_error(warning_status, 0, "error checking --warn-macro-sequence for macro `%s'", name);
      break;
    }
    regoff_t end = macro_sequence_regs.end[0];
    if (end == r) {
      offset = r + 1;
      continue;
    }
    qx_error(warning_status, 0, "Warning: definition of `%s' contains sequence `%.*s'", name,
             static_cast<int>(end - r), text + r);
    offset = end;
  }
}

}  // namespace

// ---------------------------------------------------------------- registry

const builtin *find_builtin_by_name(const char *name) {
  for (int i = 0; i < builtin_count; i++)
    if (strcmp(builtin_tab[i].name, name) == 0) return &builtin_tab[i];
  return placeholder_record;
}

const builtin *find_builtin_by_addr(builtin_handler *handler) {
  for (int i = 0; i < builtin_count; i++)
    if (builtin_tab[i].handler == handler && handler) return &builtin_tab[i];
  if (handler == qx_placeholder) return placeholder_record;
  return nullptr;
}

void define_builtin(const char *name, const builtin *bp, symbol_lookup mode) {
  symbol *sym = lookup_symbol(name, mode);
  if (sym->value.kind == value_text) free(const_cast<char *>(sym->value.text));
  sym->value = token_value();
  sym->value.kind = value_builtin;
  sym->value.handler = bp->handler;
  sym->builtin_args = bp->builtin_args;
  sym->needs_parens = bp->needs_parens;
}

void define_user_macro(const char *name, const char *text, symbol_lookup mode) {
  size_t len = text ? strlen(text) : 0;
  char *copy = xmemdup0(text ? text : "", len);
  symbol *sym = lookup_symbol(name, mode);
  if (sym->value.kind == value_text) free(const_cast<char *>(sym->value.text));
  sym->value = token_value();
  sym->value.kind = value_text;
  sym->value.text = copy;
  sym->value.len = len;
  if (text && macro_sequence_inuse) check_macro_sequence(name, copy);
}

void builtin_init() {
  for (int i = 0; i < builtin_count; i++) {
    const builtin *bp = &builtin_tab[i];
    if (!bp->handler) continue;
    if (no_vek_extensions && bp->is_extension) continue;
    if (prefix_all_builtins) {
      size_t n = strlen(bp->name);
      char *name = static_cast<char *>(xmalloc(n + 4));
      memcpy(name, "qx_", 3);
      memcpy(name + 3, bp->name, n + 1);
      define_builtin(name, bp, lookup_insert);
      free(name);
    } else {
      define_builtin(bp->name, bp, lookup_insert);
    }
  }
  for (const predefined *p = predefined_tab; p->value; p++) {
    const char *name = no_vek_extensions ? p->unix_name : p->vek_name;
    if (name) define_user_macro(name, p->value, lookup_insert);
  }
}

void set_macro_sequence(const char *regex) {
  if (regex && !*regex) {
    macro_sequence_inuse = false;
    return;
  }
  if (!regex) regex = "\\$\\({[^}]*}\\|[0-9][0-9]+\\)";
  memset(&macro_sequence_buf, 0, sizeof macro_sequence_buf);
  std::string pattern = collapse_repetitions(regex, strlen(regex));
  const char *msg = re_compile_pattern(pattern.data(), pattern.size(), &macro_sequence_buf);
  if (msg) error(1, 0, "--warn-macro-sequence: bad regular expression `%s': %s", regex, msg);
  re_set_registers(&macro_sequence_buf, &macro_sequence_regs, 0, nullptr, nullptr);
  macro_sequence_inuse = true;
}

void free_macro_sequence() {
  if (!macro_sequence_inuse) return;
  regfree(&macro_sequence_buf);
  free(macro_sequence_regs.start);
  free(macro_sequence_regs.end);
  macro_sequence_regs.start = macro_sequence_regs.end = nullptr;
  macro_sequence_inuse = false;
}

// ---------------------------------------------------------------- services

bool bad_argc(token_value *name, int argc, int min, int max) {
  if (min > 0 && argc < min) {
    if (!suppress_warnings)
      qx_error(warning_status, 0, "Warning: too few arguments to builtin `%s'", name->text);
    return true;
  }
  if (max > 0 && argc > max && !suppress_warnings)
    qx_error(warning_status, 0, "Warning: excess arguments to builtin `%s' ignored", name->text);
  return false;
}

bool numeric_arg(token_value *name, const char *text, int *result) {
  if (!*text) {
    *result = 0;
    qx_error(warning_status, 0, "empty string treated as 0 in builtin `%s'", name->text);
    return true;
  }
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (*end || end == text) {
    qx_error(warning_status, 0, "non-numeric argument to builtin `%s'", name->text);
    return false;
  }
  bool space = text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r');
  if (space) {
    qx_error(warning_status, 0, "leading whitespace ignored in builtin `%s'", name->text);
  } else if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
    qx_error(warning_status, 0, "numeric overflow detected in builtin `%s'", name->text);
  }
  *result = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  return true;
}

const char *ntoa(int32_t value, int radix) {
  static char buf[256];
  char *s = buf + sizeof buf - 1;
  *s = '\0';
  uint32_t u = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    *--s = digits[u % static_cast<uint32_t>(radix)];
    u /= static_cast<uint32_t>(radix);
  } while (u);
  if (value < 0) *--s = '-';
  return s;
}

void shipout_int(obstack *obs, int value) {
  obstack_str_grow(obs, ntoa(value, 10));
}

void dump_args(obstack *obs, int argc, token_value **argv, const char *sep, bool quoted) {
  size_t seplen = strlen(sep);
  for (int i = 1; i < argc; i++) {
    if (i > 1) obstack_grow(obs, sep, seplen);
    if (quoted) obstack_grow(obs, lquote.string, lquote.length);
    obstack_grow(obs, arg_text(argv, i), arg_len(argv, i));
    if (quoted) obstack_grow(obs, rquote.string, rquote.length);
  }
}

void expand_user_macro(obstack *obs, symbol *sym, int argc, token_value **argv) {
  const char *text = sym->value.text;
  const char *end = text + sym->value.len;
  const char *run = text;
  for (const char *p = text; p < end; p++) {
    if (*p != '$' || p + 1 == end) continue;
    const char *q = p + 1;
    if (*q >= '0' && *q <= '9') {
      long index = 0;
      if (no_vek_extensions) {
        index = *q++ - '0';
      } else {
        while (q < end && *q >= '0' && *q <= '9') {
          if (index <= INT_MAX) index = index * 10 + (*q - '0');
          q++;
        }
      }
      obstack_grow(obs, run, p - run);
      if (index < argc) obstack_grow(obs, arg_text(argv, index), arg_len(argv, index));
    } else if (*q == '#') {
      obstack_grow(obs, run, p - run);
      shipout_int(obs, argc - 1);
      q++;
    } else if (*q == '*' || *q == '@') {
      obstack_grow(obs, run, p - run);
      dump_args(obs, argc, argv, ",", *q == '@');
      q++;
    } else {
      continue;
    }
    run = q;
    p = q - 1;
  }
  obstack_grow(obs, run, end - run);
}

void qx_placeholder(obstack *, int, token_value **argv) {
  qx_error(warning_status, 0, "builtin `%s' requested by frozen file is not supported",
           argv[0]->text);
}

// ---------------------------------------------------------------- driver

void qx_qxexit(obstack *, int argc, token_value **argv) {
  bad_argc(argv[0], argc, 1, 2);
  int status = 0;
  if (argc >= 2 && !numeric_arg(argv[0], arg_text(argv, 1), &status)) status = 1;
  if (status < 0 || status > 255) {
    qx_error(warning_status, 0, "exit status out of range: `%d'", status);
    status = 1;
  }
  debug_set_output(nullptr);
  debug_flush_files();
  if (status == 0 && retcode) status = retcode;
  if (status) exit_failure = status;
  exit(status);
}

void qx_errprint(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  dump_args(obs, argc, argv, " ", false);
  size_t len = obstack_object_size(obs);
  obstack_1grow(obs, '\0');
  char *text = static_cast<char *>(obstack_finish(obs));
  debug_flush_files();
  fwrite(text, 1, len, stderr);
  fflush(stderr);
}

// ---------------------------------------------------------------- definitions

namespace {

void define_macro(int argc, token_value **argv, symbol_lookup mode) {
  if (bad_argc(argv[0], argc, 2, 3)) return;
  if (argv[1]->kind != value_text) {
    qx_error(warning_status, 0, "Warning: %s: invalid macro name ignored", argv[0]->text);
    return;
  }
  if (argc == 2) {
    define_user_macro(argv[1]->text, "", mode);
    return;
  }
  switch (argv[2]->kind) {
    case value_text:
      define_user_macro(argv[1]->text, argv[2]->text, mode);
      break;
    case value_builtin: {
      const builtin *bp = find_builtin_by_addr(argv[2]->handler);
      if (bp) define_builtin(argv[1]->text, bp, mode);
      break;
    }
    default:
      qx_internal_error("INTERNAL ERROR: bad token data type in define_macro ()");
  }
}

inline bool is_defined(symbol *s) {
  return s && s->value.kind != value_void;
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

void qx_ifdef(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) return;
  int pick;
  if (is_defined(lookup_symbol(arg_text(argv, 1), lookup_find)))
    pick = 2;
  else if (argc >= 4)
    pick = 3;
  else
    return;
  obstack_grow(obs, arg_text(argv, pick), arg_len(argv, pick));
}

void qx_ifelse(obstack *obs, int argc, token_value **argv) {
  if (argc == 2) return;
  if (bad_argc(argv[0], argc, 4, 0)) return;
  bad_argc(argv[0], (argc + 2) % 3, 0, 1);
  int n = argc - 1;
  token_value **a = argv + 1;
  while (true) {
    if (a[0]->len == a[1]->len && strcmp(arg_text(a, 0), arg_text(a, 1)) == 0) {
      obstack_grow(obs, arg_text(a, 2), arg_len(a, 2));
      return;
    }
    if (n == 3) return;
    if (n == 4 || n == 5) {
      obstack_grow(obs, arg_text(a, 3), arg_len(a, 3));
      return;
    }
    a += 3;
    n -= 3;
  }
}

void qx_shift(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  dump_args(obs, argc - 1, argv + 1, ",", true);
}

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
  static token_value empty = {value_text, 0, "", nullptr};
  for (int i = 2; i < argc; i++)
    if (argv[i]->kind == value_builtin) argv[i] = &empty;
}

}  // namespace

void qx_builtin(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  if (argv[1]->kind != value_text) {
    qx_error(warning_status, 0, "Warning: %s: invalid macro name ignored", argv[0]->text);
    return;
  }
  const builtin *bp = find_builtin_by_name(argv[1]->text);
  if (bp == placeholder_record) {
    qx_error(warning_status, 0, "undefined builtin `%s'", argv[1]->text);
    return;
  }
  if (!bp->builtin_args) flatten_builtin_args(argc, argv);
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

// ---------------------------------------------------------------- tracing

void qx_traceon(obstack *, int argc, token_value **argv) {
  if (argc == 1) {
    hack_all_symbols(set_trace, argv);
    return;
  }
  for (int i = 1; i < argc; i++) {
    const char *name = arg_text(argv, i);
    symbol *s = lookup_symbol(name, lookup_find);
    if (!s) s = lookup_symbol(name, lookup_insert);
    set_trace(s, argv);
  }
}

void qx_traceoff(obstack *, int argc, token_value **argv) {
  if (argc == 1) {
    hack_all_symbols(set_trace, nullptr);
    return;
  }
  for (int i = 1; i < argc; i++) {
    symbol *s = lookup_symbol(arg_text(argv, i), lookup_find);
    if (s) set_trace(s, nullptr);
  }
}

void qx_debugmode(obstack *, int argc, token_value **argv) {
  bad_argc(argv[0], argc, 1, 2);
  if (argc == 1) {
    debug_level = 0;
    return;
  }
  const char *text = arg_text(argv, 1);
  int level;
  if (text[0] == '+' || text[0] == '-') {
    level = debug_decode(text + 1);
    if (level >= 0) level = text[0] == '+' ? (debug_level | level) : (debug_level & ~level);
  } else {
    level = debug_decode(text);
  }
  if (level < 0)
    qx_error(warning_status, 0, "Debugmode: bad debug flags: `%s'", text);
  else
    debug_level = level;
}

void qx_debugfile(obstack *, int argc, token_value **argv) {
  bad_argc(argv[0], argc, 1, 2);
  if (argc == 1) {
    debug_set_output(nullptr);
  } else if (!debug_set_output(arg_text(argv, 1))) {
    qx_error(warning_status, errno, "cannot set debug file `%s'", arg_text(argv, 1));
  }
}

// ---------------------------------------------------------------- input control

void qx_dnl(obstack *, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  skip_line();
}

void qx_changequote(obstack *, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 3)) return;
  set_quotes(argc >= 2 ? arg_text(argv, 1) : nullptr, argc >= 3 ? arg_text(argv, 2) : nullptr);
}

void qx_changecom(obstack *, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 3)) return;
  set_comment(argc >= 2 ? arg_text(argv, 1) : nullptr, argc >= 3 ? arg_text(argv, 2) : nullptr);
}

void qx_qxwrap(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  if (no_vek_extensions)
    obstack_grow(obs, arg_text(argv, 1), arg_len(argv, 1));
  else
    dump_args(obs, argc, argv, " ", false);
  obstack_1grow(obs, '\0');
  push_wrapup(static_cast<char *>(obstack_finish(obs)));
}

namespace {

void shipout_quoted(obstack *obs, const char *text) {
  obstack_grow(obs, lquote.string, lquote.length);
  obstack_str_grow(obs, text);
  obstack_grow(obs, rquote.string, rquote.length);
}

}  // namespace

void qx___file__(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  shipout_quoted(obs, current_file);
}

void qx___line__(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  shipout_int(obs, current_line);
}

void qx___program__(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  shipout_quoted(obs, program_name);
}

// ---------------------------------------------------------------- files and diversions

namespace {

void include(int argc, token_value **argv, bool silent) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  char *found = nullptr;
  FILE *fp = qx_path_search(arg_text(argv, 1), &found);
  if (!fp) {
    if (!silent) {
      qx_error(warning_status, errno, "cannot open `%s'", arg_text(argv, 1));
      retcode = 1;
    }
    return;
  }
  push_file(fp, found, true);
  free(found);
}

}  // namespace

void qx_include(obstack *, int argc, token_value **argv) {
  include(argc, argv, false);
}

void qx_sinclude(obstack *, int argc, token_value **argv) {
  include(argc, argv, true);
}

void qx_divert(obstack *, int argc, token_value **argv) {
  bad_argc(argv[0], argc, 1, 2);
  int n = 0;
  if (argc >= 2 && !numeric_arg(argv[0], arg_text(argv, 1), &n)) return;
  make_diversion(n);
}

void qx_divnum(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  shipout_int(obs, current_diversion);
}

void qx_undivert(obstack *, int argc, token_value **argv) {
  if (argc == 1) {
    undivert_all();
    return;
  }
  for (int i = 1; i < argc; i++) {
    const char *text = arg_text(argv, i);
    char *end;
    errno = 0;
    long n = strtol(text, &end, 10);
    bool space = text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r');
    if (*end == '\0' && !space) {
      if (n >= INT_MIN && n <= INT_MAX) insert_diversion(static_cast<int>(n));
      continue;
    }
    if (no_vek_extensions) {
      qx_error(warning_status, 0, "non-numeric argument to builtin `%s'", argv[0]->text);
      continue;
    }
    FILE *fp = qx_path_search(text, nullptr);
    if (!fp) {
      qx_error(warning_status, errno, "cannot undivert `%s'", text);
      continue;
    }
    insert_file(fp);
    if (fclose(fp) == EOF) qx_error(warning_status, errno, "error undiverting `%s'", text);
  }
}

// ---------------------------------------------------------------- arithmetic

// The largest radix eval accepts: the number of characters in `digits`.
static const int eval_max_radix = 36;

// Appends `count` copies of `c` (a fill of any length in one step).
static void grow_repeated(obstack *obs, char c, size_t count) {
  if (count == 0) return;
  obstack_blank(obs, count);
  memset(obstack_next_free(obs) - count, c, count);
}

// eval(expression, [radix], [width]): the value of the expression in the
// radix, with leading zeros up to `width` digits.
void qx_eval(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 4)) return;

  int radix = 10;
  if (argc >= 3 && arg_len(argv, 2) != 0 && !numeric_arg(argv[0], arg_text(argv, 2), &radix))
    return;
  if (radix < 1 || radix > eval_max_radix) {
    qx_error(warning_status, 0, "radix %d in builtin `%s' out of range", radix, arg_text(argv, 0));
    return;
  }

  int width = 1;
  if (argc >= 4 && !numeric_arg(argv[0], arg_text(argv, 3), &width)) return;
  if (width < 0) {
    qx_error(warning_status, 0, "negative width to builtin `%s'", arg_text(argv, 0));
    return;
  }

  int32_t value;
  if (arg_len(argv, 1) == 0) {
    qx_error(warning_status, 0, "empty string treated as 0 in builtin `%s'", arg_text(argv, 0));
    value = 0;
  } else if (evaluate(arg_text(argv, 1), &value)) {
    return;
  }

  if (radix == 1) {
    // Unary: the magnitude as that many ones; the most negative value
    // stands for 2^31.
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
      obstack_1grow(obs, '-');
      magnitude = 0u - magnitude;
    }
    if (static_cast<uint32_t>(width) > magnitude) grow_repeated(obs, '0', width - magnitude);
    grow_repeated(obs, '1', magnitude);
    return;
  }

  const char *text = ntoa(value, radix);
  if (*text == '-') {
    obstack_1grow(obs, '-');
    text++;
  }
  size_t len = strlen(text);
  if (static_cast<size_t>(width) > len) grow_repeated(obs, '0', width - len);
  obstack_grow(obs, text, len);
}

// incr(number) and decr(number): the number plus or minus one, wrapping.
static void incr_decr(obstack *obs, int argc, token_value **argv, uint32_t step) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  int value;
  if (!numeric_arg(argv[0], arg_text(argv, 1), &value)) return;
  shipout_int(obs, static_cast<int32_t>(static_cast<uint32_t>(value) + step));
}

void qx_incr(obstack *obs, int argc, token_value **argv) {
  incr_decr(obs, argc, argv, 1u);
}

void qx_decr(obstack *obs, int argc, token_value **argv) {
  incr_decr(obs, argc, argv, 0u - 1u);
}

// ---------------------------------------------------------------- text

// ---------------------------------------------------------------- text builtins
// len, index, substr, translit, regexp and patsubst: computations on the
// bytes of their arguments.  Positions and lengths count bytes, and every
// argument is taken by its length, so a NUL inside one is an ordinary byte.
// Needs <climits> (INT_MAX), <cstdlib> (free), <cstring> (memchr, memmem,
// memset) and <regex.h>.

namespace {

// Set when "\0" in a replacement has been reported; the warning is given
// once per run.
bool substitute_warned;

// Appends to `obs` the bytes of `text` with each range "a-b" replaced by
// the run of bytes from a to b, and finishes them as an object of their
// own, so that the expansion text can be grown after it.  The end of a
// range starts the next one ("a-c-e" is a to e); a "-" first or last is
// literal.  Returns the object; its length goes to `*result_len`.
const char *expand_ranges(const char *text, size_t len, obstack *obs, size_t *result_len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  int before = -1;  // the byte a following "-" ranges from; none at first
  for (size_t i = 0; i < len; i++) {
    if (s[i] == '-' && before >= 0 && i + 1 < len) {
      int last = s[++i];
      if (before < last) {
        for (int c = before + 1; c <= last; c++) obstack_1grow(obs, c);
      } else {
        for (int c = before - 1; c >= last; c--) obstack_1grow(obs, c);
      }
      before = last;
    } else {
      obstack_1grow(obs, s[i]);
      before = s[i];
    }
  }
  *result_len = obstack_object_size(obs);
  return static_cast<const char *>(obstack_finish(obs));
}

// Appends `replacement` with "\&" (and the old spelling "\0") standing for
// the whole match in `victim` and \1 to \9 for its groups.  A backslash
// before any other byte quotes it.  The pattern buffer tells how many
// groups the expression has.
void substitute(obstack *obs, const char *victim, const char *replacement, size_t len,
                const re_pattern_buffer *buf, const re_registers *regs) {
  const char *p = replacement;
  const char *end = replacement + len;
  while (p < end) {
    const char *backslash = static_cast<const char *>(memchr(p, '\\', end - p));
    if (!backslash) {
      obstack_grow(obs, p, end - p);
      return;
    }
    obstack_grow(obs, p, backslash - p);
    p = backslash + 1;
    if (p == end) {
      qx_error(warning_status, 0, "Warning: trailing \\ ignored in replacement");
      return;
    }
    char c = *p++;
    unsigned group;
    if (c == '&') {
      group = 0;
    } else if (c == '0') {
      if (!substitute_warned) {
        qx_error(warning_status, 0, "Warning: \\0 will disappear, use \\& instead in replacements");
        substitute_warned = true;
      }
      group = 0;
    } else if (c >= '1' && c <= '9') {
      group = c - '0';
      if (group > buf->re_nsub) {
        qx_error(warning_status, 0, "Warning: sub-expression %d not present",
                 static_cast<int>(group));
        continue;
      }
    } else {
      obstack_1grow(obs, c);
      continue;
    }
    // A group that took no part in the match has the offsets -1.
    if (group < regs->num_regs && regs->start[group] >= 0 && regs->end[group] >= regs->start[group])
      obstack_grow(obs, victim + regs->start[group], regs->end[group] - regs->start[group]);
  }
}

// Prepares an empty pattern buffer (no fastmap, no translation table, so
// matching is case-sensitive) and empty registers that the engine
// allocates on the first search that asks for them.
void init_pattern_buffer(re_pattern_buffer *buf, re_registers *regs) {
  memset(buf, 0, sizeof *buf);
  memset(regs, 0, sizeof *regs);
  re_set_registers(buf, regs, 0, nullptr, nullptr);
}

// Releases the compiled pattern and the registers the engine allocated.
void free_pattern_buffer(re_pattern_buffer *buf, re_registers *regs) {
  regfree(buf);
  free(regs->start);
  free(regs->end);
  regs->start = regs->end = nullptr;
  regs->num_regs = 0;
}

// Compiles the expression argument into `buf`; on failure reports it with
// `format` (which takes the expression and the engine's message).
bool compile_pattern(re_pattern_buffer *buf, re_registers *regs, token_value **argv,
                     const char *format) {
  init_pattern_buffer(buf, regs);
  std::string pattern = collapse_repetitions(arg_text(argv, 2), arg_len(argv, 2));
  const char *msg = re_compile_pattern(pattern.data(), pattern.size(), buf);
  if (!msg) return true;
  qx_error(warning_status, 0, format, arg_text(argv, 2), msg);
  free_pattern_buffer(buf, regs);
  return false;
}

// The engine counts offsets in an int: a longer text cannot be searched.
bool searchable(token_value **argv) {
  if (arg_len(argv, 1) <= static_cast<size_t>(INT_MAX)) return true;
  qx_error(warning_status, 0, "error matching regular expression `%s'", arg_text(argv, 2));
  return false;
}

// translit when `from` has one or two bytes: scans for the next of them
// and copies the runs between in blocks.  A mapping of -1 deletes.
void translit_few(obstack *obs, const unsigned char *p, const unsigned char *end,
                  const unsigned char *from, size_t from_len, const unsigned char *to,
                  size_t to_len) {
  unsigned char c0 = from[0];
  unsigned char c1 = from_len == 2 ? from[1] : from[0];
  int m0 = to_len > 0 ? to[0] : -1;
  int m1 = c1 == c0 ? m0 : to_len > 1 ? to[1] : -1;
  while (p < end) {
    const unsigned char *q = p;
    while (q < end && *q != c0 && *q != c1) q++;
    obstack_grow(obs, p, q - p);
    if (q == end) return;
    int m = *q == c0 ? m0 : m1;
    if (m >= 0) obstack_1grow(obs, m);
    p = q + 1;
  }
}

}  // namespace

// len(string): the byte length of the string.
void qx_len(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  shipout_int(obs, static_cast<int>(arg_len(argv, 1)));
}

// index(string, substring): the offset of the first occurrence, or -1.
void qx_index(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 3)) {
    if (argc == 2) shipout_int(obs, 0);
    return;
  }
  const char *haystack = arg_text(argv, 1);
  const void *found = memmem(haystack, arg_len(argv, 1), arg_text(argv, 2), arg_len(argv, 2));
  shipout_int(obs, found ? static_cast<int>(static_cast<const char *>(found) - haystack) : -1);
}

// substr(string, from, [length]): the bytes from `from` on, at most
// `length` of them (all the rest without a length).
void qx_substr(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) {
    if (argc == 2) obstack_grow(obs, arg_text(argv, 1), arg_len(argv, 1));
    return;
  }
  size_t len = arg_len(argv, 1);
  int start;
  if (!numeric_arg(argv[0], arg_text(argv, 2), &start)) return;
  long long length = static_cast<long long>(len);
  if (argc >= 4) {
    int n;
    if (!numeric_arg(argv[0], arg_text(argv, 3), &n)) return;
    length = n;
  }
  if (start < 0 || length <= 0 || static_cast<size_t>(start) >= len) return;
  size_t rest = len - static_cast<size_t>(start);
  size_t count =
      static_cast<unsigned long long>(length) > rest ? rest : static_cast<size_t>(length);
  obstack_grow(obs, arg_text(argv, 1) + start, count);
}

// translit(string, from, [to]): each byte of `from` in the string becomes
// the byte of `to` at the same position, or is deleted when `to` is
// shorter; the first occurrence of a byte in `from` decides.  Ranges
// "a-b" are expanded in `to`, and in `from` when it has three bytes or more.
void qx_translit(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) {
    if (argc == 2) obstack_grow(obs, arg_text(argv, 1), arg_len(argv, 1));
    return;
  }
  const char *data = arg_text(argv, 1);
  size_t data_len = arg_len(argv, 1);
  const char *from = arg_text(argv, 2);
  size_t from_len = arg_len(argv, 2);
  if (data_len == 0 || from_len == 0) {
    obstack_grow(obs, data, data_len);
    return;
  }
  const char *to = "";
  size_t to_len = 0;
  if (argc >= 4) {
    to = arg_text(argv, 3);
    to_len = arg_len(argv, 3);
    if (memchr(to, '-', to_len)) to = expand_ranges(to, to_len, obs, &to_len);
  }
  if (from_len >= 3 && memchr(from, '-', from_len))
    from = expand_ranges(from, from_len, obs, &from_len);

  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  const unsigned char *end = p + data_len;
  const unsigned char *f = reinterpret_cast<const unsigned char *>(from);
  const unsigned char *t = reinterpret_cast<const unsigned char *>(to);
  if (from_len <= 2) {
    translit_few(obs, p, end, f, from_len, t, to_len);
    return;
  }

  bool seen[256] = {};
  short mapping[256];  // the byte to write, or -1 to delete
  for (int c = 0; c < 256; c++) mapping[c] = static_cast<short>(c);
  for (size_t i = 0; i < from_len; i++) {
    if (seen[f[i]]) continue;
    seen[f[i]] = true;
    mapping[f[i]] = i < to_len ? t[i] : -1;
  }
  for (; p < end; p++) {
    short m = mapping[*p];
    if (m >= 0) obstack_1grow(obs, m);
  }
}

// regexp(string, regex, [replacement]): the offset of the first match, or
// -1; with a replacement, the replacement for the first match instead (and
// nothing when there is none).
void qx_regexp(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) {
    if (argc == 2) shipout_int(obs, 0);
    return;
  }
  re_pattern_buffer buf;
  re_registers regs;
  if (!compile_pattern(&buf, &regs, argv, "bad regular expression: `%s': %s")) return;
  if (!searchable(argv)) {
    free_pattern_buffer(&buf, &regs);
    return;
  }
  const char *victim = arg_text(argv, 1);
  regoff_t len = static_cast<regoff_t>(arg_len(argv, 1));
  regoff_t r = re_search(&buf, victim, len, 0, len, argc >= 4 ? &regs : nullptr);
  if (r == -2)
    qx_error(warning_status, 0, "error matching regular expression `%s'", arg_text(argv, 2));
  else if (argc < 4)
    shipout_int(obs, r);
  else if (r >= 0)
    substitute(obs, victim, arg_text(argv, 3), arg_len(argv, 3), &buf, &regs);
  free_pattern_buffer(&buf, &regs);
}

// patsubst(string, regex, [replacement]): the string with every match
// replaced (deleted without a replacement).  Each search is given the
// whole string, so "^" matches only at its start or after a newline.
void qx_patsubst(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) {
    if (argc == 2) obstack_grow(obs, arg_text(argv, 1), arg_len(argv, 1));
    return;
  }
  re_pattern_buffer buf;
  re_registers regs;
  if (!compile_pattern(&buf, &regs, argv, "bad regular expression `%s': %s")) return;
  if (!searchable(argv)) {
    free_pattern_buffer(&buf, &regs);
    return;
  }
  const char *victim = arg_text(argv, 1);
  regoff_t len = static_cast<regoff_t>(arg_len(argv, 1));
  const char *replacement = argc >= 4 ? arg_text(argv, 3) : "";
  size_t replacement_len = argc >= 4 ? arg_len(argv, 3) : 0;
  regoff_t offset = 0;
  while (offset <= len) {
    regoff_t r = re_search(&buf, victim, len, offset, len - offset, &regs);
    if (r == -2) {
      qx_error(warning_status, 0, "error matching regular expression `%s'", arg_text(argv, 2));
      break;
    }
    if (r < 0) {
      obstack_grow(obs, victim + offset, len - offset);
      break;
    }
    obstack_grow(obs, victim + offset, r - offset);
    substitute(obs, victim, replacement, replacement_len, &buf, &regs);
    offset = regs.end[0];
    if (regs.end[0] == r) {
      // An empty match: keep the byte after it, so the next search starts
      // further on.
      if (offset < len) obstack_1grow(obs, victim[offset]);
      offset++;
    }
  }
  free_pattern_buffer(&buf, &regs);
}

// ---------------------------------------------------------------- format

// The handler of the builtin `format`: at least the format string, then any
// number of values; the engine is expand_format in format.cpp.
void qx_format(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  expand_format(obs, argc - 1, argv + 1);
}

// ---------------------------------------------------------------- shell commands

namespace {

int sysval;

// Sets sysval from a command's status and reports a shell that could not
// run it.
void record_status(const char *cmd, int status, int sig) {
  if (sig) {
    sysval = sig * 256;
    return;
  }
  if (status == 127 && errno != 0) qx_error(warning_status, errno, "cannot run command `%s'", cmd);
  sysval = status;
}

}  // namespace

void qx_syscmd(obstack *, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 2) || arg_len(argv, 1) == 0) {
    sysval = 0;
    return;
  }
  const char *cmd = arg_text(argv, 1);
  debug_flush_files();
  char *const args[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd),
                        nullptr};
  errno = 0;
  int sig = 0;
  int status =
      execute(argv[0]->text, QX_SHELL, args, false, false, false, false, true, false, &sig);
  record_status(cmd, status, sig);
}

void qx_esyscmd(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 2) || arg_len(argv, 1) == 0) {
    sysval = 0;
    return;
  }
  const char *cmd = arg_text(argv, 1);
  debug_flush_files();
  char *const args[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd),
                        nullptr};
  errno = 0;
  int fd[1];
  pid_t child = create_pipe_in(argv[0]->text, QX_SHELL, args, nullptr, false, true, false, fd);
  if (child == -1) {
    qx_error(warning_status, errno, "cannot run command `%s'", cmd);
    sysval = 127;
    return;
  }
  FILE *pipe = fdopen(fd[0], "r");
  if (!pipe) {
    qx_error(warning_status, errno, "cannot run command `%s'", cmd);
    sysval = 127;
    close(fd[0]);
    return;
  }
  while (true) {
    size_t room = obstack_room(obs);
    if (room) {
      size_t n = fread(obstack_next_free(obs), 1, room, pipe);
      obstack_blank_fast(obs, n);
      if (n < room) break;
    } else {
      int c = getc(pipe);
      if (c == EOF) break;
      obstack_1grow(obs, c);
    }
  }
  if (ferror(pipe) || fclose(pipe) != 0) qx_error(1, errno, "%s", "cannot read pipe");
  errno = 0;
  int sig = 0;
  int status = wait_subprocess(child, argv[0]->text, false, true, true, false, &sig);
  record_status(cmd, status, sig);
}

void qx_sysval(obstack *obs, int, token_value **) {
  shipout_int(obs, sysval);
}

namespace {

void mkstemp_helper(obstack *obs, const char *me, const char *templ, size_t len) {
  obstack_grow(obs, lquote.string, lquote.length);
  size_t start = obstack_object_size(obs);
  obstack_grow(obs, templ, len);
  size_t x = 0;
  while (x < 6 && x < len && templ[len - 1 - x] == 'X') x++;
  for (; x < 6; x++) obstack_1grow(obs, 'X');
  obstack_1grow(obs, '\0');
  errno = 0;
  char *name = obstack_base(obs) + start;
  int fd = mkstemp_safer(name);
  if (fd < 0) {
    qx_error(0, errno, "%s: cannot create tempfile `%s'", me, templ);
    obstack_shrink(obs, obstack_object_size(obs));
    return;
  }
  close(fd);
  obstack_shrink(obs, 1);
  obstack_grow(obs, rquote.string, rquote.length);
}

}  // namespace

void qx_mkstemp(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  mkstemp_helper(obs, argv[0]->text, arg_text(argv, 1), arg_len(argv, 1));
}

void qx_maketemp(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  if (!no_vek_extensions) {
    mkstemp_helper(obs, argv[0]->text, arg_text(argv, 1), arg_len(argv, 1));
    return;
  }
  qx_error(warning_status, 0, "%s", "recommend using mkstemp instead");
  const char *templ = arg_text(argv, 1);
  size_t n = arg_len(argv, 1);
  size_t i = n;
  while (i > 1 && templ[i - 1] == 'X') i--;
  obstack_grow(obs, templ, i);
  char pid[32];
  int len = snprintf(pid, sizeof pid, "%lu", static_cast<unsigned long>(getpid()));
  size_t want = n - i;
  size_t digits_len = static_cast<size_t>(len);
  if (digits_len > want) {
    obstack_grow(obs, pid + (digits_len - want), want);
  } else {
    for (size_t k = digits_len; k < want; k++) obstack_1grow(obs, '0');
    obstack_grow(obs, pid, digits_len);
  }
}

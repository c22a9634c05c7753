// The builtin registry: the table of builtins, put together from the parts
// that the theme files under builtins/ register, with the predefined macros
// and their installation; the expansion of user macro bodies; and the
// services shared by builtin handlers.
#include "builtin.h"

#include "builtins/builtins.h"

#include "../lib/error.h"
#include "../lib/obstack.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "input.h"
#include "symtab.h"
#include "forward.h"
#include "fast_paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>

namespace {

// The parts of the builtin table, one per theme file under builtins/,
// each ended by a record with a null name.
const builtin *const builtin_parts[] = {
    definition_builtins, conditional_builtins, arithmetic_builtins,    text_builtins,
    file_builtins,       shell_builtins,       input_control_builtins,
};
// The record of a builtin that a frozen file names but this build lacks.
const builtin placeholder_builtin = {"placeholder", true, false, false, qx_placeholder};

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

}  // namespace

const builtin *const placeholder_record = &placeholder_builtin;

const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

namespace {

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

// ---------------------------------------------------------------- registry

const builtin *find_builtin_by_name(const char *name) {
  for (const builtin *part : builtin_parts)
    for (const builtin *bp = part; bp->name; bp++)
      if (strcmp(bp->name, name) == 0) return bp;
  return placeholder_record;
}

const builtin *find_builtin_by_addr(builtin_handler *handler) {
  for (const builtin *part : builtin_parts)
    for (const builtin *bp = part; bp->name; bp++)
      if (bp->handler == handler && handler) return bp;
  if (handler == qx_placeholder) return placeholder_record;
  return nullptr;
}

void define_builtin(const char *name, const builtin *bp, symbol_lookup mode) {
  symbol *sym = lookup_symbol(name, mode);
  free_symbol_text(sym);
  sym->value = token_value();
  sym->value.kind = value_builtin;
  sym->value.handler = bp->handler;
  sym->builtin_args = bp->builtin_args;
  sym->needs_parens = bp->needs_parens;
  sym->numeric = bp->numeric;
}

namespace {

// Whether the text of `sym` can take a new one of `len` bytes in its place.
bool reusable_text(const symbol *sym, const char *body, size_t len) {
  if (sym->value.kind != value_text) return false;
  const char *old = sym->value.text;
  size_t room = sym->value.len;
  if (len > room || (!sym->text_in_block && room - len > 64)) return false;
  return body + len <= old || body > old + room;
}

}  // namespace

void define_user_macro(const char *name, const char *text, symbol_lookup mode) {
  // The name's place in the symbol table is fetched while the body is
  // measured.  A record made for this definition holds the body in its own
  // block; an existing one gets a copy of its own.
  size_t name_len;
  uint32_t h = hash_and_length(name, &name_len);
  symtab_prefetch(h);
  const char *body = text ? text : "";
  size_t len = strlen(body);
  symbol *sym = lookup_symbol_hashed(name, name_len, h, mode, len + 1);
  char *copy;
  bool in_block = sym->text_room;
  if (in_block) {
    sym->text_room = false;
    copy = symbol_room(sym);
    memcpy(copy, body, len);
    copy[len] = '\0';
  } else if (fast_paths && reusable_text(sym, body, len)) {
    // A redefinition, as a loop counter gets, writes over the text it
    // replaces when that is no shorter and not much longer.
    in_block = sym->text_in_block;
    copy = const_cast<char *>(sym->value.text);
    memcpy(copy, body, len);
    copy[len] = '\0';
    sym->text_in_block = true;  // kept by free_symbol_text below
  } else {
    copy = xmemdup0(body, len);
  }
  free_symbol_text(sym);
  sym->value = token_value();
  sym->value.kind = value_text;
  sym->value.text = copy;
  sym->value.len = len;
  sym->text_in_block = in_block;
  if (text && macro_sequence_inuse) check_macro_sequence(name, copy);
}

void builtin_init() {
  for (const builtin *part : builtin_parts) {
    for (const builtin *bp = part; bp->name; bp++) {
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

bool bad_argc_1(token_value *name, int argc, int min, int max) {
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
  if (fast_paths) {
    // Up to nine decimal digits, with or without a minus sign: the value
    // strtol gives, without calling it.
    const char *p = text + (*text == '-');
    int v = 0;
    int n = 0;
    while (n < 9 && p[n] >= '0' && p[n] <= '9') v = v * 10 + (p[n++] - '0');
    if (n > 0 && !p[n]) {
      *result = *text == '-' ? -v : v;
      return true;
    }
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
  if (value >= 0 && value <= 9) {
    obstack_1grow(obs, '0' + value);
    return;
  }
  // ntoa's text for radix 10, built here with a constant divisor.
  char buf[16];
  char *end = buf + sizeof buf;
  char *s = end;
  uint32_t u = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    *--s = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (value < 0) *--s = '-';
  obstack_grow(obs, s, end - s);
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

namespace {

// Whether the expansion of the running call may hold markers: not when the
// body has a NUL byte, which would read as one.
int markers_usable = -1;

bool body_takes_markers(const symbol *sym) {
  if (markers_usable < 0) markers_usable = !memchr(sym->value.text, '\0', sym->value.len);
  return markers_usable;
}

// Appends an argument to the expansion of a text macro.
void grow_arg(obstack *obs, const symbol *sym, const token_value *v) {
  if (!v->marked) {
    obstack_grow(obs, v->text, v->len);
  } else if (body_takes_markers(sym)) {
    obstack_grow(obs, v->text, v->len);
    note_marked_expansion();
  } else {
    forward_grow_flat(obs, v->text, v->len);
  }
}

void grow_all_args(obstack *obs, const symbol *sym, int argc, token_value **argv, bool quoted) {
  for (int i = 1; i < argc; i++) {
    if (i > 1) obstack_1grow(obs, ',');
    if (quoted) obstack_grow(obs, lquote.string, lquote.length);
    if (argv[i]->kind == value_text) grow_arg(obs, sym, argv[i]);
    if (quoted) obstack_grow(obs, rquote.string, rquote.length);
  }
}

// The first `$` in [p, end), or null.  Short spans (most bodies, and the
// text between their references) are looked through here, not by a call.
const char *find_dollar(const char *p, const char *end) {
  if (end - p > 16) return static_cast<const char *>(memchr(p, '$', end - p));
  for (; p < end; p++)
    if (*p == '$') return p;
  return nullptr;
}

// References that are not an argument index.
constexpr int32_t ref_count = -1;  // $#
constexpr int32_t ref_star = -2;   // $*
constexpr int32_t ref_at = -3;     // $@
constexpr int32_t ref_none = -4;   // the text after the last reference

// One piece of a body: the literal text [start, start + len), then a
// reference.
struct body_op {
  uint32_t start, len;
  int32_t ref;
};

}  // namespace

struct body_plan {
  uint32_t count;
  body_op ops[1];  // `count` of them, the last one of ref_none
};

namespace {

// The next reference to the arguments in [p, end): returns its `$`, or
// null when there is none, with its kind (an argument index, ref_count,
// ref_star or ref_at) in `*ref` and the byte after it in `*after`.  A `$`
// in the last byte, or before a character that makes no reference, is
// text.  The index has one digit under -G, any number of them otherwise.
const char *next_reference(const char *p, const char *end, int32_t *ref, const char **after) {
  while (p < end) {
    p = find_dollar(p, end);
    if (!p || p + 1 == end) return nullptr;
    const char *q = p + 1;
    if (*q >= '0' && *q <= '9') {
      long index = *q++ - '0';
      if (!no_vek_extensions) {
        while (q < end && *q >= '0' && *q <= '9') {
          if (index <= INT_MAX) index = index * 10 + (*q - '0');
          q++;
        }
      }
      *ref = index > INT_MAX ? INT_MAX : static_cast<int32_t>(index);
    } else if (*q == '#' || *q == '*' || *q == '@') {
      *ref = *q == '#' ? ref_count : *q == '*' ? ref_star : ref_at;
      q++;
    } else {
      p = q;
      continue;
    }
    *after = q;
    return p;
  }
  return nullptr;
}

// Cuts the body of `sym` at its references, as expand_body reads them.
// Null when the body has no `$`, or is too long for the plan's offsets.
body_plan *make_plan(const symbol *sym) {
  const char *text = sym->value.text;
  const char *end = text + sym->value.len;
  if (sym->value.len > UINT32_MAX) return nullptr;
  size_t dollars = 0;
  for (const char *p = text; (p = static_cast<const char *>(memchr(p, '$', end - p))); p++)
    dollars++;
  if (!dollars) return nullptr;
  auto *plan = static_cast<body_plan *>(xmalloc(sizeof(body_plan) + dollars * sizeof(body_op)));
  uint32_t n = 0;
  const char *run = text, *p, *q;
  int32_t ref;
  for (; (p = next_reference(run, end, &ref, &q)); run = q)
    plan->ops[n++] = {static_cast<uint32_t>(run - text), static_cast<uint32_t>(p - run), ref};
  plan->ops[n++] = {static_cast<uint32_t>(run - text), static_cast<uint32_t>(end - run), ref_none};
  plan->count = n;
  return plan;
}

// The body text [lit, lit + len) and then the text of `v` (none when null),
// with one check for room.
inline void grow_piece(obstack *obs, const char *lit, size_t len, const token_value *v) {
  size_t n = v ? v->len : 0;
  if (obstack_room(obs) < len + n) obstack_newchunk(obs, len + n);
  char *out = obstack_next_free(obs);
  copy_bytes(out, lit, len);
  if (n) copy_bytes(out + len, v->text, n);
  obstack_blank_fast(obs, len + n);
}

// $* and $@ into the expansion of `sym`.
void grow_all(obstack *obs, symbol *sym, int argc, token_value **argv, bool marked, bool at) {
  if (at && fast_paths && body_takes_markers(sym) && forward_args(obs, argc, argv)) {
    // written as a marker
  } else if (marked) {
    grow_all_args(obs, sym, argc, argv, at);
  } else {
    dump_args(obs, argc, argv, ",", at);
  }
}

// The expansion of a body by its plan, for arguments without markers.
void expand_planned(obstack *obs, symbol *sym, const body_plan *plan, int argc,
                    token_value **argv) {
  const char *text = sym->value.text;
  for (const body_op *op = plan->ops;; op++) {
    const char *lit = text + op->start;
    size_t before = op->len;
    if (op->ref >= 0) {
      const token_value *v = op->ref < argc ? argv[op->ref] : nullptr;
      grow_piece(obs, lit, before, v && v->kind == value_text ? v : nullptr);
      continue;
    }
    obstack_grow(obs, lit, before);
    if (op->ref == ref_none) return;
    if (op->ref == ref_count)
      shipout_int(obs, argc - 1);
    else
      grow_all(obs, sym, argc, argv, false, op->ref == ref_at);
  }
}

// The expansion of a body read reference by reference.
void expand_body(obstack *obs, symbol *sym, int argc, token_value **argv, bool marked) {
  const char *text = sym->value.text;
  const char *end = text + sym->value.len;
  // run is the start of the body text not yet copied.
  const char *run = text, *p, *q;
  int32_t ref;
  for (; (p = next_reference(run, end, &ref, &q)); run = q) {
    if (ref < 0) {
      obstack_grow(obs, run, p - run);
      if (ref == ref_count)
        shipout_int(obs, argc - 1);
      else
        grow_all(obs, sym, argc, argv, marked, ref == ref_at);
      continue;
    }
    const token_value *v = ref < argc ? argv[ref] : nullptr;
    if (v && v->kind != value_text) v = nullptr;  // a builtin reference expands to nothing
    if (marked && v) {
      obstack_grow(obs, run, p - run);
      grow_arg(obs, sym, v);
    } else {
      grow_piece(obs, run, p - run, v);
    }
  }
  obstack_grow(obs, run, end - run);
}

}  // namespace

// A body is read reference by reference at its first call after it was
// defined; from the second call on, without markers in the arguments, it
// is expanded by a plan that holds where its references are.  A body
// without `$` is copied as it is from the first call on.
void expand_user_macro(obstack *obs, symbol *sym, int argc, token_value **argv) {
  markers_usable = -1;
  bool marked = call_args_marked;
  if (fast_paths && !marked) {
    if (!sym->called) {
      // At the first call a text without `$` is known as such at once.
      sym->called = true;
      sym->text_plain = !memchr(sym->value.text, '$', sym->value.len);
      sym->plan_tried = sym->text_plain;
    } else if (!sym->plan_tried) {
      sym->plan = make_plan(sym);
      sym->plan_tried = true;
    }
    if (sym->text_plain) {
      obstack_grow(obs, sym->value.text, sym->value.len);
      return;
    }
    if (sym->plan) {
      expand_planned(obs, sym, sym->plan, argc, argv);
      return;
    }
  }
  expand_body(obs, sym, argc, argv, marked);
}

void qx_placeholder(obstack *, int, token_value **argv) {
  qx_error(warning_status, 0, "builtin `%s' requested by frozen file is not supported",
           argv[0]->text);
}

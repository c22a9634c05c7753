// The builtin registry: the table of builtins, put together from the parts
// that the theme files under builtins/ register, with the predefined macros
// and their installation; and the services shared by builtin handlers.
#include "builtin.h"

#include "builtins/builtins.h"

#include "../lib/error.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "scan.h"
#include "symtab.h"
#include "fast_paths.h"
#include "debug.h"
#include "profile.h"
#include "regex_engine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

namespace {

bool macro_sequence_inuse;
regex *macro_sequence;
regex_registers macro_sequence_regs;

void check_macro_sequence(const char *name, const char *text) {
  size_t len = strlen(text);
  size_t offset = 0;
  while (offset < len) {
    long r = regex_search(macro_sequence, text, len, offset, len - offset, &macro_sequence_regs);
    if (r == -1) break;
    if (r == -2) {
      qx_error(warning_status, 0, "error checking --warn-macro-sequence for macro `%s'", name);
      break;
    }
    size_t start = static_cast<size_t>(r);
    size_t end = static_cast<size_t>(macro_sequence_regs.end[0]);
    if (end == start) {
      offset = start + 1;
      continue;
    }
    qx_error(warning_status, 0, "Warning: definition of `%s' contains sequence `%.*s'", name,
             static_cast<int>(end - start), text + start);
    offset = end;
  }
}

}  // namespace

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
  if (debug_level & debug_profile) profile_definition(sym);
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

void define_user_macro(const char *name, const char *text, size_t len, symbol_lookup mode) {
  // The name's place in the symbol table is fetched while the body is
  // measured.  A record made for this definition holds the body in its own
  // block; an existing one gets a copy of its own.
  size_t name_len;
  uint32_t h = hash_and_length(name, &name_len);
  symtab_prefetch(h);
  const char *body = text ? text : "";
  if (!text) len = 0;
  // The text ends at a NUL byte.
  if (const char *nul = scan_find_char(body, len, '\0')) len = nul - body;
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
  if (debug_level & debug_profile) profile_definition(sym);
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
    if (name) define_user_macro(name, p->value, strlen(p->value), lookup_insert);
  }
}

void set_macro_sequence(const char *pattern) {
  if (pattern && !*pattern) {
    macro_sequence_inuse = false;
    return;
  }
  if (!pattern) pattern = "\\$\\({[^}]*}\\|[0-9][0-9]+\\)";
  const char *msg;
  macro_sequence = regex_compile(pattern, strlen(pattern), &msg);
  if (!macro_sequence)
    error(1, 0, "--warn-macro-sequence: bad regular expression `%s': %s", pattern, msg);
  macro_sequence_inuse = true;
}

void free_macro_sequence() {
  if (!macro_sequence_inuse) return;
  regex_free(macro_sequence);
  macro_sequence = nullptr;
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

void qx_placeholder(obstack *, int, token_value **argv) {
  qx_error(warning_status, 0, "builtin `%s' requested by frozen file is not supported",
           argv[0]->text);
}
